#pragma once
// The shared vocabulary of the run decisions: counts over the nozzles, the devices' sockets and
// the engine's media lists, the quotas of the open job, project and session, the serial
// numbers the device application has left, and where a finished chip goes. Free functions that
// leave the machine as it is (but for bnw_update_counters, f_device_ready and f_head_to_zero).
// Counts walk copies of the nozzle list and of the slot maps, so their results are snapshots.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/bnw.h"
#include "engine/bnw_lists.h"
#include "media/kio.h"

class CHolder;
class CParcel;
class CSlot;
class CSocket;

// Nozzles whose use flag is on; of those, the ones holding no chip.
int64_t f_count_active_nozzles();
int64_t f_count_inactive_nozzles();
// Nozzles holding a chip bound for a socket of this device.
int64_t f_count_nozzles_to_device(const std::shared_ptr<CKaDevice>& device);
// The nozzle holds a chip that f_sink_for_code sends to this very medium. An empty nozzle
// pointer raises BE_GENERIC "Invalid pointer".
bool f_nozzle_bound_to_sink(const std::shared_ptr<CKio>& sink, const std::shared_ptr<CKaNozzle>& nozzle);
// Nozzles bound to the medium that code goes to; the routing hook runs once for the code and
// once per nozzle holding a chip.
int64_t f_count_sink_bound_nozzles(int32_t code);

bool f_slot_occupied(const std::shared_ptr<CHolder>& holder);
bool f_slot_empty(const std::shared_ptr<CHolder>& holder);
int64_t f_count_loaded_sockets(const std::shared_ptr<CKaDevice>& device);
// Sockets holding a chip that has a result.
int64_t f_count_done_sockets(const std::shared_ptr<CKaDevice>& device);
bool f_device_none_done(const std::shared_ptr<CKaDevice>& device);
// The chips inside the devices of io_devices.
int64_t f_devices_remnant();
// The used empty sockets of a device in use, without a bad socket, neither bad nor running.
int64_t f_count_valid_sockets(const std::shared_ptr<CKaDevice>& device);
int64_t f_count_valid_sockets_all();
bool f_device_has_room(const std::shared_ptr<CKaDevice>& device);
// Idle or finished, with room.
bool f_device_placeable(const std::shared_ptr<CKaDevice>& device);
// Not running and holding a chip, whatever its result.
bool f_device_has_chips(const std::shared_ptr<CKaDevice>& device);
// Bit i: the i-th socket in name order holds a chip.
uint32_t f_socket_mask_loaded(const std::shared_ptr<CKaDevice>& device);
void f_device_ready(const std::shared_ptr<CKaDevice>& device);

int64_t f_count_used_inputs();
bnw_media_t f_used_sources();
bool f_source_empty_all();
bool f_source_empty_any();

// What the open job, project and session still need, by their counting control. No open
// record: "No job." / "No project." / "No session."; an unknown control "QTY LOGIC FAILURE.".
int64_t job_left();
int64_t project_left();
int64_t session_left();
bool f_job_done();
bool f_project_done();
bool f_session_done();
// The chips inside the devices cover what is still needed.
bool f_job_will_full();
bool f_project_will_full();
bool f_session_will_full();
// The chips inside the devices fill the output medium, when it knows its room (always in
// Tray-to-Tray); false without an output medium.
bool sink_will_full();

// Valid serial numbers the device application has left; BE_NETWORK when it cannot be asked.
int32_t f_device_valid_sn();
int64_t f_valid_qty_left();
bool f_valid_qty_will_reach();
// False, without asking, unless automatic_use_valid_sn_check is on.
bool f_valid_sn_exhausted();

// The medium a finished chip of that code goes to: the routing hook's 0 the output medium,
// 1..3 that NG place; anything naming no medium raises BE_GENERIC "Invalid ng/code".
std::shared_ptr<CKio> f_sink_for_code(int32_t code);
SLOT_COLOR_CODE bnw_result_state(int32_t code);
// One pass (code 0) or fail for the job, session, project and the six period counters.
void bnw_update_counters(int32_t code);

// The chip's destination socket "<site>_<model>_<socket>": its device (empty when the text
// has another shape or names no device), its fields, and the socket itself ("device == 0",
// "socket_pair == 0" when missing).
std::shared_ptr<CKaDevice> f_payload_device(const std::shared_ptr<CParcel>& chip);
std::string f_payload_device_name(const std::shared_ptr<CParcel>& chip);
std::string f_payload_socket_name(const std::shared_ptr<CParcel>& chip);
std::shared_ptr<CSocket> f_payload_device_socket(const std::shared_ptr<CParcel>& chip);

// "Tray..." the main tray, "TapeIn1..." the first tape input, by the text's first "_" field.
std::shared_ptr<CKio> f_io_by_name(const std::string& text);
// "<medium>_<cell>": that cell of that medium, or nothing.
std::shared_ptr<CSlot> f_cell_by_name(const std::string& text);

// The head's camera over its zero position.
void f_head_to_zero();

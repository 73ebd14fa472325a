/*
 * Answers questions about the state of a run from the live nozzles, devices, media and tallies.
 * Two counting templates walk the nozzles or one device's sockets and apply a small test, so the
 * public counts differ mainly in the test they pass. The quota checks set the chips still inside
 * the devices against what a tally has left. Finished chips are routed by result code through a
 * Lua hook, while a chip's device and socket are looked up from the fields of its destination
 * text. No answer is kept between calls, so two calls in a row may differ.
 */
#include "engine/bnw_counts.h"

#include <boost/algorithm/string/split.hpp>

#include "config/config.h"
#include "core/botex.h"
#include "core/debug.h"
#include "core/locale.h"
#include "core/utils.h"
#include "device/idevice.h"
#include "device/ka_device.h"
#include "head/ka_head.h"
#include "head/ka_nozzle.h"
#include "lua/scriptify.h"
#include "machine/ka_avatar.h"
#include "media/ka_socket.h"
#include "media/kio_manual_tray.h"
#include "media/kio_reelin.h"
#include "records/bnw_counter.h"
#include "records/job.h"
#include "records/parcel.h"
#include "records/project.h"
#include "records/session.h"

namespace {

// Marked noreturn so that functions with a result, such as left_of and f_sink_for_code, may end in
// a raise without a return after it. The macro below passes the file and line of the place that
// raised, not of this helper.
[[noreturn]] void raise_generic(const char* info, const char* file, int line) {
  botex_throw(BE_GENERIC, botex_info_json(info), file, line);
}
#define RAISE_GENERIC(info) raise_generic((info), __FILE__, __LINE__)

// The device's socket map, read in place, not copied: the steps ask after the sockets many
// times each, and the map is built with the machine, not while a run reads it.
const slot_map_t& sockets_of(const std::shared_ptr<CKaDevice>& device) {
  // Being static, the empty map outlives the call, so a reference to it can be returned. A missing
  // device thus reads as one without sockets, and its counts come out as 0.
  static const slot_map_t none;
  if (!device) return none;
  return device->GetSlotMap();
}

bool holds_chip(const std::shared_ptr<CSlot>& slot) { return slot && slot->Payload() != nullptr; }

// Code -1 means no result yet; any other code counts as done, pass or fail alike.
bool done(const std::shared_ptr<CSlot>& slot) {
  if (!slot) return false;
  const auto chip = slot->Payload();
  return chip && chip->status_code() != -1;
}

// The test also receives empty slot pointers, so it must check the pointer itself. count_nozzles
// differs: it drops empty pointers before its test runs.
template <typename Pred>
int64_t count_sockets(const std::shared_ptr<CKaDevice>& device, Pred&& pred) {
  int64_t n = 0;
  for (const auto& [name, slot] : sockets_of(device))
    if (pred(slot)) ++n;
  return n;
}

bool used_and_empty(const std::shared_ptr<CSlot>& slot) { return slot && slot->IsUsed() && !slot->Payload(); }

template <typename Pred>
int64_t count_nozzles(Pred&& pred) {
  int64_t n = 0;
  const auto nozzles = ka_nozzles();
  for (const auto& nozzle : nozzles)
    if (nozzle && pred(nozzle)) ++n;
  return n;
}

// What is left of a quantity by its counting control.
int64_t left_of(const unit_tally& unit) {
  // With qty 100, 90 passed and 5 failed, QTY_PASS leaves 10, QTY_FAIL 95 and QTY_BOTH 5. The
  // result goes below zero once the quantity is overshot, so callers compare with < 1 and not with
  // == 0.
  switch (static_cast<int32_t>(unit.qty.ctrl)) {
    case QTY_PASS: return unit.qty.qty - unit.pass;
    case QTY_FAIL: return unit.qty.qty - unit.fail;
    case QTY_BOTH: return unit.qty.qty - unit.pass - unit.fail;
    default: RAISE_GENERIC("QTY LOGIC FAILURE.");
  }
}

// "<site>_<model>_<socket>" split at every "_".
std::vector<std::string> fields_of(const std::string& text) {
  std::vector<std::string> fields;
  // Adjacent separators are not merged: "A__3" gives three fields with an empty middle one. An
  // empty text still gives one empty field, so front() on the result is valid.
  boost::algorithm::split(fields, text, [](char c) { return c == '_'; });
  return fields;
}

// Only exactly three fields count as a destination. A site, model or socket name that itself
// contains "_" makes a fourth field, and the chip then reads as having no destination.
std::vector<std::string> destination_fields(const std::shared_ptr<CParcel>& chip) {
  if (!chip) return {};
  auto fields = fields_of(chip->get_dest_socket());
  if (fields.size() != 3) return {};
  return fields;
}

// A source counts as empty when it knows its count (always in Tray-to-Tray).
bool knows_count(const std::shared_ptr<CKio>& source) { return source->use_iocap_get() || its_standalone_tray(); }

// A missing ancillary tray counts as empty, so it does not hold back the source checks below.
bool ancillary_empty() {
  const auto tray = bnw_ancillary_tray();
  return !tray || tray->Remnant() == 0;
}

}  // namespace

int f_count_used_nozzles() {
  // Goes by the chip held, not by the use flag that f_count_active_nozzles reads.
  return static_cast<int>(count_nozzles([](const auto& nozzle) { return nozzle->Payload() != nullptr; }));
}

int64_t f_count_active_nozzles() {
  return count_nozzles([](const auto& nozzle) { return nozzle->IsUsed(); });
}

int64_t f_count_inactive_nozzles() {
  return count_nozzles([](const auto& nozzle) { return nozzle->IsUsed() && !nozzle->Payload(); });
}

int64_t f_count_nozzles_to_device(const std::shared_ptr<CKaDevice>& device) {
  return count_nozzles([&](const auto& nozzle) {
    const auto chip = nozzle->Payload();
    // Devices are compared by pointer. With an empty device argument this matches the held chips
    // whose destination leads to no device.
    return chip && f_payload_device(chip) == device;
  });
}

bool f_nozzle_bound_to_sink(const std::shared_ptr<CKio>& sink, const std::shared_ptr<CKaNozzle>& nozzle) {
  if (!nozzle) RAISE_GENERIC("Invalid pointer");
  const auto chip = nozzle->Payload();
  return chip && f_sink_for_code(chip->status_code()) == sink;
}

int64_t f_count_sink_bound_nozzles(int32_t code) {
  // Resolved once before the walk, so a code without a medium raises here even when no nozzle
  // holds a chip.
  const auto sink = f_sink_for_code(code);
  return count_nozzles([&](const auto& nozzle) { return f_nozzle_bound_to_sink(sink, nozzle); });
}

bool f_slot_occupied(const std::shared_ptr<CHolder>& holder) { return holder && holder->Payload() != nullptr; }

bool f_slot_empty(const std::shared_ptr<CHolder>& holder) { return !f_slot_occupied(holder); }

int64_t f_count_loaded_sockets(const std::shared_ptr<CKaDevice>& device) { return count_sockets(device, &holds_chip); }

int64_t f_count_done_sockets(const std::shared_ptr<CKaDevice>& device) { return count_sockets(device, &done); }

bool f_device_none_done(const std::shared_ptr<CKaDevice>& device) { return f_count_done_sockets(device) == 0; }

int64_t f_devices_remnant() {
  int64_t n = 0;
  const auto devices = io_devices();
  for (const auto& device : devices) n += f_count_loaded_sockets(device);
  return n;
}

int64_t f_count_valid_sockets(const std::shared_ptr<CKaDevice>& device) {
  if (!device || !f_device_no_bad_socket(device) || !device->IsUsed()) return 0;
  const int status = device->GetDeviceStatus();
  // 0 is the bad state and 1 the running one; neither may take chips, whatever its sockets look
  // like.
  if (status == 0 || status == 1) return 0;
  return count_sockets(device, &used_and_empty);
}

int64_t f_count_valid_sockets_all() {
  int64_t n = 0;
  const auto devices = io_devices();
  for (const auto& device : devices) n += f_count_valid_sockets(device);
  return n;
}

bool f_device_has_room(const std::shared_ptr<CKaDevice>& device) {
  // Looks neither at the status nor for bad sockets; f_device_placeable adds the status test,
  // f_count_valid_sockets adds both.
  return device && device->IsUsed() && count_sockets(device, &used_and_empty) > 0;
}

bool f_device_placeable(const std::shared_ptr<CKaDevice>& device) {
  if (!device) return false;
  const int status = device->GetDeviceStatus();
  return (status == 2 || status == 3) && f_device_has_room(device);
}

bool f_device_has_chips(const std::shared_ptr<CKaDevice>& device) {
  return device && device->GetDeviceStatus() != 1 && f_count_loaded_sockets(device) > 0;
}

uint32_t f_socket_mask_loaded(const std::shared_ptr<CKaDevice>& device) {
  uint32_t mask = 0;
  int i = 0;
  for (const auto& [name, slot] : sockets_of(device)) {
    // The position advances for empty sockets too, so bits keep their meaning: chips in the first
    // and third socket give 1 + 4 = 5. Sockets past the 32nd are left out, as shifting a 32-bit
    // value that far is undefined.
    if (i < 32 && holds_chip(slot)) mask |= 1u << i;
    ++i;
  }
  return mask;
}

void f_device_ready(const std::shared_ptr<CKaDevice>& device) {
  if (!device) RAISE_GENERIC("Invalid pointer");
  device->Ready();
}

int64_t f_count_used_inputs() { return static_cast<int64_t>(f_used_sources().size()); }

bnw_media_t f_used_sources() {
  bnw_media_t used;
  const auto sources = io_sources();
  for (const auto& source : sources)
    if (source && source->IsUsed()) used.push_back(source);
  return used;
}

bool f_source_empty_all() {
  const auto sources = io_sources();
  for (const auto& source : sources) {
    if (!source) continue;
    // A source that does not know its count is never taken as empty, so one such source makes the
    // whole answer false. An unused source with a known count passes as empty even with chips left
    // in it.
    const bool empty = knows_count(source) && (source->Remnant() <= 0 || !source->IsUsed());
    if (!empty) return false;
  }
  return ancillary_empty();
}

bool f_source_empty_any() {
  bool any = false;
  const auto sources = io_sources();
  // Unlike f_source_empty_all, a source must be in use to count here: a run is told only of a
  // source it was drawing from.
  for (const auto& source : sources)
    if (source && knows_count(source) && source->Remnant() <= 0 && source->IsUsed()) any = true;
  return any && ancillary_empty();
}

int64_t job_left() {
  const auto job = job_current_tally();
  if (!job) RAISE_GENERIC("No job.");
  return left_of(*job);
}

int64_t project_left() {
  const auto project = project_current_tally();
  if (!project) RAISE_GENERIC("No project.");
  return left_of(*project);
}

int64_t session_left() {
  const auto session = session_current_tally();
  if (!session) RAISE_GENERIC("No session.");
  return left_of(*session);
}

bool f_job_done() { return job_left() < 1; }
bool f_project_done() { return project_left() < 1; }
bool f_session_done() { return session_left() < 1; }
// With 3 still needed and 3 chips in the devices this is already true. It counts on all of those
// chips filling the quota, whatever their results, and stays true with empty devices once nothing
// is left.
bool f_job_will_full() { return f_devices_remnant() >= job_left(); }
bool f_project_will_full() { return f_devices_remnant() >= project_left(); }
bool f_session_will_full() { return f_devices_remnant() >= session_left(); }

bool sink_will_full() {
  const auto sinks = io_sinks();
  // Only the first output medium is looked at.
  if (sinks.empty() || !sinks.front()) return false;
  const auto& sink = sinks.front();
  if (!sink->use_iocap_get() && !its_standalone_tray()) return false;
  return f_devices_remnant() >= sink->Unoccupied();
}

int32_t f_device_valid_sn() {
  Json::Value reply;
  try {
    IDevice_ng ng;
    reply = ng.valid().second;
  } catch (const botex& e) {
    // Only the network error is reworded, with the peer added; other errors pass through
    // unchanged.
    if (botex_code(e) != BE_NETWORK) throw;
    Json::Value payload = botex_info_json(translate("Please check connection with device application; ngd.valid()."));
    payload["peer"] = IDevice_ng::peer();
    botex_throw(BE_NETWORK, payload, __FILE__, __LINE__);
  }
  // Read through the const form: a reply that is no object raises the library's type error
  // instead of becoming one.
  const Json::Value& answer = reply;
  // An object without "valid" reads as 0, that is, no serial numbers left.
  return answer["valid"].asInt();
}

// Chips on nozzles and in devices are taken off as already spoken for: 10 valid with 2 on nozzles
// and 8 in devices leaves 0, and f_valid_qty_will_reach turns true.
int64_t f_valid_qty_left() { return f_device_valid_sn() - f_count_used_nozzles() - f_devices_remnant(); }

bool f_valid_qty_will_reach() { return f_valid_qty_left() < 1; }

bool f_valid_sn_exhausted() { return conf_automatic_use_valid_sn_check() && f_valid_qty_will_reach(); }

std::shared_ptr<CKio> f_sink_for_code(int32_t code) {
  const auto ng = io_ng_sinks();
  // The hook is told how many NG media there are. Its answer is still checked against the list,
  // and an empty pointer in either list falls through to the raise.
  const int32_t k = lua_parcel_triage(code, static_cast<int32_t>(ng.size()));
  if (k == 0) {
    const auto sinks = io_sinks();
    if (!sinks.empty() && sinks.front()) return sinks.front();
  } else if (k >= 1 && k <= 3 && static_cast<size_t>(k) <= ng.size() && ng[k - 1]) {
    return ng[k - 1];
  }
  RAISE_GENERIC("Invalid ng/code");
}

SLOT_COLOR_CODE bnw_result_state(int32_t code) {
  if (code == 0) return SCC_PASSED;
  if (code == -1) return SCC_NO_RESULT;
  return SCC_FAILED;
}

void bnw_update_counters(int32_t code) {
  // Any code but 0 counts as a fail, -1 included, although bnw_result_state shows -1 as no result.
  if (code == 0) {
    job_pass_incr();
    session_pass_incr();
    project_pass_incr();
    bnw_counters_pass_incr();
  } else {
    job_fail_incr();
    session_fail_incr();
    project_fail_incr();
    bnw_counters_fail_incr();
  }
}

std::shared_ptr<CKaDevice> f_payload_device(const std::shared_ptr<CParcel>& chip) {
  const auto fields = destination_fields(chip);
  if (fields.empty()) return nullptr;
  const auto devices = ka_devices();
  // Only the site field selects the device; the model field is not compared.
  const auto found = devices.find(fields[0]);
  return found == devices.end() ? nullptr : found->second;
}

std::string f_payload_device_name(const std::shared_ptr<CParcel>& chip) {
  const auto fields = destination_fields(chip);
  return fields.empty() ? std::string() : fields[0];
}

std::string f_payload_socket_name(const std::shared_ptr<CParcel>& chip) {
  const auto fields = destination_fields(chip);
  return fields.empty() ? std::string() : fields[2];
}

std::shared_ptr<CSocket> f_payload_device_socket(const std::shared_ptr<CParcel>& chip) {
  const auto device = f_payload_device(chip);
  if (!device) RAISE_GENERIC("device == 0");
  const auto& sockets = sockets_of(device);
  const auto found = sockets.find(f_payload_socket_name(chip));
  std::shared_ptr<CSocket> socket;
  // A name that is not in the map and a slot that is no CSocket both end in the same raise below.
  if (found != sockets.end()) socket = std::dynamic_pointer_cast<CSocket>(found->second);
  if (!socket) RAISE_GENERIC("socket_pair == 0");
  return socket;
}

std::shared_ptr<CKio> f_io_by_name(const std::string& text) {
  const std::string medium = fields_of(text).front();
  if (medium == "Tray") return ka_tray();
  if (medium == "TapeIn1") return ka_reelin1();
  return nullptr;
}

std::shared_ptr<CSlot> f_cell_by_name(const std::string& text) {
  const auto fields = fields_of(text);
  // Fields after the second are ignored: "Tray_5_x" finds cell "5" of the main tray.
  if (fields.size() < 2) return nullptr;
  const auto medium = f_io_by_name(text);
  if (!medium) return nullptr;
  const slot_map_t cells = medium->GetSlotMap();
  const auto found = cells.find(fields[1]);
  return found == cells.end() ? nullptr : found->second;
}

void f_head_to_zero() {
  const auto head = ka_head();
  if (!head) RAISE_GENERIC("Invalid pointer");
  head->CameraTo(head->zero_position(), 1, triplet_t{1.0, 1.0, 1.0});
}

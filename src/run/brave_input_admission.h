#pragma once
// The decisions every production step takes before it moves the head: whether a chip may be
// picked for a device now (one chip, or two in one move), whether the step keeps loading and
// skips its output stage, and which nozzle may serve a socket. They read the engine's counts,
// the run word and the media and move nothing; each refusal is logged at debug level with its
// own fixed text, so the log tells why nothing was picked. Engine thread only.
#include <chrono>
#include <memory>
#include <optional>

class CKaDevice;
class CKaNozzle;
class CSlot;

// One chip may be picked for the device now. The first time in the life of the process that
// the job quota refuses, the refusal first waits out the rest of one second (not on the
// simulated card); later refusals do not wait. Raises BE_GENERIC "LOGIC ERROR." when the chips
// on the nozzles already fill every ready socket and automatic_use_extra_logic_verification
// is on, and passes on what the quota counts raise.
bool can_we_pick_any_ic_to(const std::shared_ptr<CKaDevice>& device);
// Two chips may be picked for the device in one move.
bool can_we_pick_two_ics_to(const std::shared_ptr<CKaDevice>& device);
// True: no reason to unload holds and some device can still take chips, so the step keeps
// loading and skips its output stage.
bool brave_input_first();

// Whether the nozzle may serve the socket under the machine's socket model: on "S4" and "H4"
// Nozzle1 and Nozzle3 serve the odd sockets, Nozzle2 and Nozzle4 the even ones; every other
// model, and a nozzle of another name, serves any socket.
bool nozzle_socket_compliant(const std::shared_ptr<CSlot>& socket, const std::shared_ptr<CKaNozzle>& nozzle);
// The first nozzle of the machine that holds no chip and is in use, or none.
std::shared_ptr<CKaNozzle> first_free_nozzle();
// first_free_nozzle(), whatever the socket: the chooser of the models without a table.
std::shared_ptr<CKaNozzle> default_nozzle_chooser(const std::shared_ptr<CSlot>& socket);

// When the job quota first refused in this process (the start of the one job wait), if it has.
std::optional<std::chrono::steady_clock::time_point> brave_job_wait_started();

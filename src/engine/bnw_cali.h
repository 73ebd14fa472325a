#pragma once
// Socket calibration ("cali"): a mode body of the run engine that re-teaches the X and Y of the
// places the head works on by centring the carried camera on each of them with the vision
// service: every socket of every device whose mounted adapter fits the current project, and
// the key cells of the used input media. Each new position is stored on its slot at once (the
// slot keeps its Z); what was measured or refused goes into the calibration result, which the
// height correction requires and the API and the smith run report.
#include <memory>
#include <vector>

#include <json/value.h>

#include "core/ka_point.h"

class CKaDevice;
class CKio;
class CSlot;

// False at once while the engine is busy; else run word 0 and the body started as "cali".
bool cali_start();

namespace cali {
// The run body: "begin", the devices, the used input media, "end" (also after a failure).
void _cali_loop_();
}  // namespace cali

// A copy of the calibration result (null before the first run).
Json::Value cali_info_json();

// The head's X, Y and Z axis positions as one point.
ka_point_t cali_head_position();

// The steps of the body, in the order it takes them.
// The devices whose hardware entry names a device and an adapter that begins with the
// project's "adapter:0" text have their sockets centred; the others get a whole-device error.
void cali_match_adapters(const std::vector<std::shared_ptr<CKaDevice>>& devices);
// Every key cell of a used medium, centred with "output_cell"; {"error": "no_used"} otherwise.
void cali_medium(const std::shared_ptr<CKio>& medium);
// One slot's entry: "orig_ord", "new_ord", "delta"; "no_used"; or "no_pass" with the failure
// recorded at the top and raised on.
void cali_socket_result(const std::shared_ptr<CSlot>& slot, int scenario);
// The camera over the slot, centred, and the head's X and Y stored as the slot's position.
void cali_slot(const std::shared_ptr<CSlot>& slot);
// Moves the head by halves of what the vision measures until the mark is centred.
void cali_centre_on();
// The device application's hardware information; BE_NETWORK when it cannot be had.
Json::Value cali_hardware_info();

// Centring's constants.
inline constexpr double cali_damping = 0.5;             // share of the measured offset moved per step
inline constexpr double cali_convergence_bound = 1.0;   // mm the offset may grow between two steps
inline constexpr double cali_shift_bound = 5.0;         // mm of XY travel from the start (reached: failure)
inline constexpr double cali_done_threshold = 2.0;      // image units, each axis
inline constexpr double cali_initial_previous = -1.0;   // no step measured yet
inline constexpr int cali_max_measurements = 32;        // a centring that neither ends nor fails stops here

#pragma once
// The pick half of the input road: one input plan carried out. The head goes over the first
// planned cell while an idle nozzle's vacuum is tested on long travels, the nozzles turn to
// their sources' pick angles (started before the move, awaited after it), every planned cell
// gets its chip record, the cells' identity may be checked with the carried camera, all planned
// nozzles pick at once, nozzles that came up empty are dealt with, and each picked chip's
// record moves to its nozzle. Also here: the camera-shot steps that every camera check of the
// run shares. Engine thread only.
#include <functional>
#include <memory>
#include <vector>

#include "core/ka_point.h"
#include "run/brave_input_cells.h"

class CKaCamera;
class CKaNozzle;
class CSlot;

namespace brave {
// input_nozzleto_slot, then the pick on a copy of the plan (dump_nozzle_slot_pairs).
void f_action_pick_from_input(const input_plan_t& plan);
// Records, optional identity check, the pick at the first cell's height plus
// motion_pp_pick_gap_at_slot, the failed nozzles (skipped on "TubeIn1", BE_SENSOR {"nozzle",
// "slot", "io"} on any other medium), then the transfer of every picked chip.
void f_input_real_pick_from_input(const input_plan_t& plan);
}  // namespace brave

// Moves the head so the first entry's nozzle stands over the first cell, with the vacuum test of
// an idle nozzle on the way. An empty plan raises BE_NEXT "ncs.size() == 0", or BE_GENERIC
// "LOGIC ERROR.3" with automatic_use_extra_logic_verification on.
void input_nozzleto_slot(const input_plan_t& plan);
// Starts each planned nozzle turning to its cell medium's pick angle; does not wait.
void nozzles_rotate_to_pick_angles(const input_plan_t& plan);
// Waits for the nozzle's turn to end and, when its angle is off the target by more than the
// double's epsilon, logs it, turns it again and waits again.
void nozzle_rotate_to(const std::shared_ptr<CKaNozzle>& nozzle, double angle);
// The identity check of the cells with the carried camera (scenario "identity"), each tagged
// with the cell's last payload id: a cell passes when the match succeeds and its quality is not
// above in_cell_id_visual_check_threshold; the first that fails raises BE_GENERIC "in cell
// visual check error at cell(<cell>)". Without a carried camera it raises the missing-part
// error before anything moves.
void in_cell_id_visual_check(const std::vector<std::shared_ptr<CSlot>>& cells);

// The camera-shot steps: the camera to the point (Z first to the safe height, the move awaited),
// `arrived`, then
// from that moment the light switched on with its stable time when it was off and the rest of
// fixed_camera_stable_time (neither wait on the simulated card), `work`, and the light off
// again when automatic_lighting is "flash". An empty camera leaves the light alone.
struct brave_camera_shot_t {
  std::shared_ptr<CKaCamera> camera;
  // carried_camera_light_stable_time or fixed_camera_light_stable_time.
  int64_t light_stable_ms = 0;
};
void brave_camera_shot(const ka_point_t& where, const brave_camera_shot_t& camera,
                       const std::function<void()>& arrived, const std::function<void()>& work);

// Logs a plan of more than one entry ("dumping nozzle slot pairs:", then per entry the nozzle
// index, " <--> ", the cell and the head position that puts the nozzle over it) and returns a
// copy of it.
input_plan_t dump_nozzle_slot_pairs(const input_plan_t& plan);

// The idle nozzle to vacuum-test on the way to the target: with nozzle_vacuum_test on and a
// real card, at most once every 600 s (head clock, whole seconds) and only when the head
// travels more than 100 mm in X/Y, the next nozzle in turn, if it holds no chip.
std::shared_ptr<CKaNozzle> f_vacuum_test_nozzle(const ka_point_t& target);
// A new run tests an idle nozzle on its first long travel, whenever the previous run tested.
void f_vacuum_test_timer_reset();

/*
 * Carries out one input plan, from the travel over the cell to the moment each picked chip is
 * booked. f_action_pick_from_input first sends the plan through input_nozzleto_slot, which moves
 * the head and turns the nozzles, and then through f_input_real_pick_from_input, which gives the
 * cells their records, picks, and sorts the nozzles that failed from those that go on to
 * brave_after_pick. The two halves must run in that order, because the second picks wherever the
 * head stands. The vacuum test keeps its timer and turn counter in two process-wide atomics, and
 * reports through brave_deferred_errors so that a bad idle nozzle does not stop the pick under
 * way.
 */
#include "run/brave_input_pick.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "config/config.h"
#include "core/botex.h"
#include "core/debug.h"
#include "core/locale.h"
#include "core/utils.h"
#include "head/ka_head.h"
#include "head/ka_head_clock.h"
#include "head/ka_nozzle.h"
#include "machine/ka_avatar.h"
#include "media/kio.h"
#include "media/sleep_for.h"
#include "options/options.h"
#include "records/parcel.h"
#include "run/brave_services.h"
#include "vision/ka_camera.h"
#include "vision/ka_vision.h"

namespace {

// State of the idle-nozzle vacuum test: the last test in whole seconds of the head clock (each
// run starts it over) and the nozzle whose turn is next (kept for the process, so that every
// nozzle gets its turn however short the runs).
std::atomic<int64_t> last_vacuum_test{0};
std::atomic<int64_t> vacuum_test_counter{0};

// Raises instead of returning null, so callers use the result without a test of their own.
std::shared_ptr<CKaVision> pick_vision() {
  auto vision = ka_vision();
  if (!vision) BOTEX_THROW(BE_GENERIC, botex_missing_part_json("ka_vision"));
  return vision;
}

// A null cell and a cell whose medium no longer exists end in the same error. The cell holds its
// medium weakly; the returned pointer keeps it alive while the caller works with it.
std::shared_ptr<CKio> pick_medium_of(const std::shared_ptr<CSlot>& cell) {
  auto medium = cell ? cell->GetKio().lock() : nullptr;
  if (!medium) BOTEX_THROW(BE_GENERIC, botex_info_json("LOGIC ERROR: No Nozzle in the Set."));
  return medium;
}

// For log texts: a missing medium gives an empty name here, where pick_medium_of would raise.
std::string pick_medium_name(const std::shared_ptr<CSlot>& slot) {
  const auto medium = slot ? slot->GetKio().lock() : nullptr;
  return medium ? medium->KioName() : "";
}

// Every entry of a plan must name its nozzle, cell and socket; the planners never make one
// that does not.
void pick_check_entries(const input_plan_t& plan) {
  for (const auto& entry : plan)
    if (!entry.nozzle || !entry.slot || !entry.socket)
      BOTEX_THROW(BE_GENERIC, botex_info_json("LOGIC ERROR: No Nozzle in the Set."));
}

}  // namespace

// The conditions run from cheap to costly, and the time is stamped before the nozzle is chosen. A
// turn that falls on a nozzle holding a chip therefore uses up both the interval and the turn, and
// the next test moves on to the following nozzle.
std::shared_ptr<CKaNozzle> f_vacuum_test_nozzle(const ka_point_t& target) {
  if (!conf_nozzle_vacuum_test() || conf_comizoa_fake()) return nullptr;
  const int64_t now = std::chrono::floor<std::chrono::seconds>(head_utc_now()).time_since_epoch().count();
  const int64_t last = last_vacuum_test.load();
  // Exactly 600 s is still too early: with the last test at 1000, a call at 1600 returns none and
  // one at 1601 goes on.
  if (now - last <= 600) return nullptr;
  BOT_LOG(debug) << "last_vacuum_test:" << last;
  double hx = 0, hy = 0;
  ka_head_required()->current_xyz(&hx, &hy, nullptr);
  const double distance = std::hypot(hx - target.x(), hy - target.y());
  // The distance is from the head's present position to the target, so 60 mm in X and 80 mm in Y
  // make exactly 100 and give no test. The negated form also turns away a distance that is not a
  // number.
  if (!(distance > 100.0)) return nullptr;
  BOT_LOG(debug) << "doing vacuum test";
  last_vacuum_test.store(now);
  const auto nozzles = ka_nozzles();
  if (nozzles.empty()) return nullptr;
  // The counter only grows and is reduced by the modulo here: with four nozzles, counts 3, 4 and 5
  // select positions 3, 0 and 1.
  const int64_t i = vacuum_test_counter.fetch_add(1);
  const auto& nozzle = nozzles[static_cast<size_t>(i % static_cast<int64_t>(nozzles.size()))];
  if (!nozzle || nozzle->Payload()) return nullptr;
  return nozzle;
}

void f_vacuum_test_timer_reset() { last_vacuum_test.store(0); }

// Uses each entry's nozzle unchecked, so pick_check_entries must have passed the plan first, as
// input_nozzleto_slot sees to.
void nozzles_rotate_to_pick_angles(const input_plan_t& plan) {
  for (const auto& entry : plan) entry.nozzle->rotate_to(pick_medium_of(entry.slot)->Pick_Angle());
}

void nozzle_rotate_to(const std::shared_ptr<CKaNozzle>& nozzle, double angle) {
  if (!nozzle) return;
  // A turn may still be running from an earlier rotate_to; the angle is compared only once it has
  // ended.
  nozzle->rotate_wait();
  const double current = nozzle->angle();
  // The tolerance is about 2.2e-16, so practically any difference counts: 90.0000001 against 90
  // causes a second turn. The angle is not compared again after that turn.
  if (std::fabs(current - angle) > std::numeric_limits<double>::epsilon()) {
    BOT_LOG(debug) << "nozzle: " << nozzle->index() << " with angle: " << current << " -> " << angle;
    nozzle->rotate_to(angle);
    nozzle->rotate_wait();
  }
}

void input_nozzleto_slot(const input_plan_t& plan) {
  // Must come before plan.front() below. The BE_NEXT raised here is what input_stage_guarded takes
  // as the normal end of picking.
  if (plan.empty()) {
    if (conf_automatic_use_extra_logic_verification()) BOTEX_THROW(BE_GENERIC, botex_info_json("LOGIC ERROR.3"));
    Json::Value payload(Json::objectValue);
    payload["why"] = translate("ncs.size() == 0");
    BOTEX_THROW(BE_NEXT, payload);
  }
  pick_check_entries(plan);
  const auto head = ka_head_required();
  const auto& first = plan.front();
  const ka_point_t target(first.slot->x(), first.slot->y(), first.slot->z());
  // Chosen before the move, because the test depends on the distance still to travel.
  const auto tested = f_vacuum_test_nozzle(target);
  if (tested) {
    if (tested->Payload()) BOTEX_THROW(BE_GENERIC, botex_info_json("LOGIC ERROR: Found Payload."));
    tested->suck();
  }
  // The turns run while the head travels.
  nozzles_rotate_to_pick_angles(plan);
  brave_checkpoint("input_nozzleto_slot+");
  const double xy[2] = {target.x(), target.y()};
  head->NozzleXYTo(xy, first.nozzle->index(), triplet_t{1.0, 1.0, 1.0}, 1);
  brave_checkpoint("input_nozzleto_slot-");
  // An idle nozzle holds nothing, so a vacuum reading on it is abnormal. The reading is taken
  // before shut(), which ends the suction it depends on.
  if (tested) {
    const bool sucked = tested->is_sucked();
    tested->shut();
    if (sucked)
      brave_deferred_errors.push_back(fmt::format(
          "Abnormal vacuum status on Nozzle ({});\n This error was thrown by vacuum test on idle nozzle.",
          tested->index()));
  }
  // Waits for every turn started above, and turns a nozzle again if it ended off its source's
  // angle.
  for (const auto& entry : plan) nozzle_rotate_to(entry.nozzle, pick_medium_of(entry.slot)->Pick_Angle());
}

void brave_camera_shot(const ka_point_t& where, const brave_camera_shot_t& camera,
                       const std::function<void()>& arrived, const std::function<void()>& work) {
  const auto head = ka_head_required();
  brave_checkpoint("vc_camera_to+");
  // The move is awaited: the settle time counts from the camera's arrival, the grab must not see
  // it still travelling, and the next move must not find the axes busy.
  head->CameraTo(std::make_shared<ka_point_t>(where), 1, triplet_t{1.0, 0.8, 0.8});
  brave_checkpoint("vc_camera_to-");
  if (arrived) arrived();
  // The clock starts after `arrived`, so time spent there does not shorten the settling. The wait
  // for the light does count: with 50 ms for the light and 200 ms to settle, about 150 ms are left
  // to sleep; with 300 ms for the light, none.
  const auto t0 = std::chrono::steady_clock::now();
  if (camera.camera && !camera.camera->IsLightOn()) {
    camera.camera->Light(true);
    f_sleep_ms(camera.light_stable_ms);
  }
  if (!conf_comizoa_fake()) {
    const auto settled = std::chrono::milliseconds(conf_fixed_camera_stable_time());
    const auto spent = std::chrono::steady_clock::now() - t0;
    if (spent < settled) f_sleep_for(settled - spent);
  }
  if (work) work();
  if (camera.camera && conf_automatic_lighting() == "flash") camera.camera->Light(false);
}

void in_cell_id_visual_check(const std::vector<std::shared_ptr<CSlot>>& cells) {
  const auto camera = ka_carried_camera();
  if (!camera) BOTEX_THROW(BE_GENERIC, botex_missing_part_json("ka_carried_camera"));
  const auto vision = pick_vision();
  const brave_camera_shot_t shot{camera, conf_carried_camera_light_stable_time()};
  for (const auto& cell : cells) {
    if (!cell) continue;
    // A fresh answer for each cell, so no verdict carries over. Capturing it by reference is sound
    // because brave_camera_shot runs the work before it returns.
    CKaVision::Ack ack;
    brave_camera_shot(ka_point_t(cell->x(), cell->y(), cell->z()), shot, nullptr, [&] {
      vision->Use(CKaVision::identity);
      ack = vision->CalcAck(cell->LastPayload());
    });
    // Judged after the shot, so a flashing light is off again whatever the verdict.
    if (!ack.result || ack.quality > conf_in_cell_id_visual_check_threshold())
      BOTEX_THROW(BE_GENERIC, botex_info_json("in cell visual check error at cell(" + cell->GetSlotName() + ")"));
  }
}

input_plan_t dump_nozzle_slot_pairs(const input_plan_t& plan) {
  if (plan.size() > 1) {
    std::ostringstream text;
    text << "dumping nozzle slot pairs:";
    // An entry without nozzle or cell is left out of the text only; the returned copy still has
    // it.
    for (const auto& entry : plan) {
      if (!entry.nozzle || !entry.slot) continue;
      // The head position is the cell less the nozzle's offset: a cell at X 100 and an offset of
      // 20 are logged as 80.
      const auto& offset = entry.nozzle->offset_slot();
      text << "\n"
           << entry.nozzle->index() << " <--> " << entry.slot->GetSlotName() << " " << entry.slot->x() - offset.x()
           << " - " << entry.slot->y() - offset.y();
    }
    BOT_LOG(debug) << text.str();
  }
  return plan;
}

namespace brave {

void f_action_pick_from_input(const input_plan_t& plan) {
  scope_tracer trace("brave::f_action_pick_from_input");
  input_nozzleto_slot(plan);
  f_input_real_pick_from_input(dump_nozzle_slot_pairs(plan));
}

void f_input_real_pick_from_input(const input_plan_t& plan) {
  scope_tracer trace("brave::f_input_real_pick_from_input");
  // An empty plan is no error here, unlike in input_nozzleto_slot, and plan.front() below needs an
  // entry.
  if (plan.empty()) return;
  pick_check_entries(plan);
  std::vector<int> nozzles;
  for (const auto& entry : plan) nozzles.push_back(entry.nozzle->index());
  const double z = plan.front().slot->z();

  // This pass only logs, so the leftovers are on record before the loading loop below removes or
  // reuses them.
  for (const auto& entry : plan) {
    const auto chip = entry.slot->Payload();
    if (!chip) continue;
    BOT_LOG(debug) << "Found parcel in picking slot;";
    BOT_LOG(warning) << fmt::format("Found parcel ({}) code ({}) at {}, to be placed at {}:{} by Nozzle({}).",
                                    chip->id(), chip->status_code(), entry.slot->GetSlotName(),
                                    pick_medium_name(entry.socket), entry.socket->GetSlotName(),
                                    entry.nozzle->index());
  }
  for (const auto& entry : plan)
    pick_medium_of(entry.slot)->BeginCellPick(entry.nozzle->index(), entry.slot->GetSlotName());
  for (const auto& entry : plan) {
    const auto& cell = entry.slot;
    const auto medium = pick_medium_of(cell);
    // A leftover record with status code -1 is kept and reused for the chip about to be picked.
    // One with any other code is unloaded, and the cell then gets a new record like an empty one.
    if (const auto chip = cell->Payload(); chip && chip->status_code() != -1) {
      BOT_LOG(error) << "Found payload inside:" << medium->KioName() << "::" << cell->GetSlotName() << ": ["
                     << chip->id() << "] : (" << chip->status_code() << ")";
      cell->Unload();
    }
    if (const auto chip = cell->Payload()) {
      BOT_LOG(warning) << "Using last parcel: " << chip->id();
    } else {
      CParcel fresh;
      cell->Load(fresh.id());
    }
  }
  // Placed after the loading loop, so that LastPayload() is read once every cell has its record.
  if (conf_automatic_in_cell_id_visual_check()) {
    std::vector<std::shared_ptr<CSlot>> cells;
    for (const auto& entry : plan) cells.push_back(entry.slot);
    in_cell_id_visual_check(cells);
  }

  std::vector<int> failed;
  brave_checkpoint("input_pickfrom_slot+");
  // Every planned nozzle picks at the first cell's height.
  ka_head_required()->PickFromSlot(z + options_get_motion_pp_pick_gap_at_slot(), nozzles, failed);
  brave_checkpoint("input_pickfrom_slot-");
  // Sent for the failed nozzles too, and before the failures are judged, so every medium has its
  // end call before BE_SENSOR can leave this function.
  for (const auto& entry : plan)
    pick_medium_of(entry.slot)->EndCellPick(entry.nozzle->index(), entry.slot->GetSlotName());

  brave_checkpoint("p+");
  for (const int index : failed) {
    // The head reports failures by nozzle index; the entry gives back the cell and medium behind
    // it. An index the plan does not hold is a logic error.
    const auto entry = std::find_if(plan.begin(), plan.end(),
                                    [&](const nozzle_slot_pair& e) { return e.nozzle->index() == index; });
    if (entry == plan.end()) BOTEX_THROW(BE_GENERIC, botex_info_json("LOGIC ERROR: No Nozzle in the Set."));
    BOT_LOG(error) << "Nozzle: " << index;
    const auto medium = pick_medium_of(entry->slot);
    // A tube that did not give its chip is passed over; the chip stays booked on its cell.
    if (medium->KioTag() == "TubeIn1") {
      medium->Pick_Skip(entry->slot);
      continue;
    }
    Json::Value payload(Json::objectValue);
    payload["nozzle"] = index;
    payload["slot"] = entry->slot->GetSlotName();
    payload["io"] = medium->KioTag();
    // input_stage_guarded answers this code by finishing the chips already carried and then
    // raising it again.
    BOTEX_THROW(BE_SENSOR, payload);
  }
  brave_checkpoint("p-");
  brave_checkpoint("q+");
  // Only nozzles missing from the failed list go on: with nozzles {1, 3} and failed {3}, just
  // nozzle 1 does.
  for (const int index : nozzles)
    if (std::find(failed.begin(), failed.end(), index) == failed.end()) brave_after_pick(plan, failed, index);
  brave_checkpoint("q-");
}

}  // namespace brave

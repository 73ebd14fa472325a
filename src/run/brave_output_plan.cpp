/*
 * Turns the machine code and io model into fixed nozzle-and-socket patterns and tries them one
 * after another as unload trips. Each pattern is checked against the nozzles and sockets as they
 * stand at that moment, so chips picked by one trip rule out later patterns that share its nozzles
 * or sockets. Listing order is therefore priority. The trip itself is a callback, and the
 * one-argument planners fill in the real pick.
 */
#include "run/brave_output_plan.h"

#include <string>

#include "core/machine_id.h"
#include "core/machine_models.h"
#include "device/ka_device.h"
#include "head/ka_nozzle.h"
#include "machine/ka_avatar.h"
#include "options/options.h"
#include "run/brave_output_pick.h"
#include "run/brave_walks.h"

namespace {

using patterns_t = std::vector<output_pattern_t>;

// The six neighbouring socket pairs of the 8-socket layout; M4 and M5 sit in different rows.
const char* const m8_pairs[6][2] = {{"M1", "M2"}, {"M2", "M3"}, {"M3", "M4"},
                                    {"M5", "M6"}, {"M6", "M7"}, {"M7", "M8"}};

patterns_t m8_pairs_for(size_t first_nozzle) {
  patterns_t out;
  for (const auto& pair : m8_pairs) out.push_back({{first_nozzle, first_nozzle + 1}, {pair[0], pair[1]}});
  return out;
}

void append(patterns_t& to, const patterns_t& more) { to.insert(to.end(), more.begin(), more.end()); }

// The position indexes the head's nozzle list. One past its end counts as not free, so a head with
// fewer nozzles passes over the pattern.
bool out_pattern_nozzle_free(size_t position) {
  const auto nozzles = ka_nozzles();
  if (position >= nozzles.size()) return false;
  const auto& nozzle = nozzles[position];
  return nozzle && !nozzle->Payload() && nozzle->IsUsed();
}

}  // namespace

std::vector<output_pattern_t> output_patterns_s4() {
  if (options_get_machine_io_model() != "S4") return {};
  const int m = options_get_automatic_multipick();
  if (m < 2) return {};
  switch (machine_code()) {
    case 23:
      return {{{0, 1}, {"S1", "S2"}}, {{0, 1}, {"S3", "S4"}}};
    case 6:
    case 22:
    case 30: {
      patterns_t out;
      // The foursome goes first, as a pair picked earlier would block it. If S3 is empty it is
      // refused, nozzles 0 and 1 take S1 and S2, and the remaining pairs meet an empty socket or a
      // loaded nozzle. A setting of 3 gets the pairs alone.
      if (m == 4) out.push_back({{0, 1, 2, 3}, {"S1", "S2", "S3", "S4"}});
      append(out, {{{0, 1}, {"S1", "S2"}}, {{2, 3}, {"S3", "S4"}}, {{2, 3}, {"S1", "S2"}}, {{0, 1}, {"S3", "S4"}}});
      return out;
    }
    default:
      return {};
  }
}

std::vector<output_pattern_t> output_patterns_m8() {
  if (options_get_machine_io_model() != "M8") return {};
  const int m = options_get_automatic_multipick();
  if (m < 2) return {};
  switch (machine_code()) {
    case 25: {
      patterns_t out;
      if (m == 4)
        out = {{{0, 1, 2, 3}, {"M1", "M2", "M5", "M6"}},
               {{0, 1, 2, 3}, {"M2", "M3", "M6", "M7"}},
               {{0, 1, 2, 3}, {"M3", "M4", "M7", "M8"}}};
      append(out, m8_pairs_for(0));
      // At a setting of 2 with all eight sockets full, nozzles 0 and 1 take M1 and M2 first.
      // Nozzles 2 and 3 then fail on the first two pairs and take M3 and M4.
      append(out, m8_pairs_for(2));
      return out;
    }
    case 24:
      return m8_pairs_for(0);
    default:
      return {};
  }
}

void output_pattern_step(const std::shared_ptr<CKaDevice>& device, const output_pattern_t& pattern,
                         const output_trip_fn& trip) {
  // One unusable nozzle or socket drops the whole pattern, while the admission further down may
  // still shorten the plan. These checks also keep the indexing into the nozzle list within range.
  for (const size_t position : pattern.nozzles)
    if (!out_pattern_nozzle_free(position)) return;
  for (const char* name : pattern.sockets) {
    if (!slot_by_name(device, name)->Payload()) return;
    if (!slot_by_name(device, name)->IsUsed()) return;
  }
  const auto nozzles = ka_nozzles();
  output_plan_t plan;
  for (size_t i = 0; i < pattern.nozzles.size() && i < pattern.sockets.size(); ++i)
    plan.push_back({nozzles[pattern.nozzles[i]], slot_by_name(device, pattern.sockets[i]), nullptr});
  const output_plan_t admitted = output_admit_pairs(plan);
  if (!admitted.empty()) trip(admitted);
}

void plan_unload_s4(const std::shared_ptr<CKaDevice>& device, const output_trip_fn& trip) {
  for (const auto& pattern : output_patterns_s4()) output_pattern_step(device, pattern, trip);
}

void plan_unload_m8(const std::shared_ptr<CKaDevice>& device, const output_trip_fn& trip) {
  for (const auto& pattern : output_patterns_m8()) output_pattern_step(device, pattern, trip);
}

void plan_unload_for_model(const std::shared_ptr<CKaDevice>& device, const output_trip_fn& trip) {
  const model_row* row = model_row_of(machine_code());
  // A machine code without a row is treated like a row without a planner, and no trip is made.
  switch (row ? row->planner : unload_planner::none) {
    case unload_planner::s4: plan_unload_s4(device, trip); break;
    case unload_planner::m8: plan_unload_m8(device, trip); break;
    case unload_planner::none: break;
  }
}

void plan_unload_s4(const std::shared_ptr<CKaDevice>& device) { plan_unload_s4(device, &output_pick_pairs); }

void plan_unload_m8(const std::shared_ptr<CKaDevice>& device) { plan_unload_m8(device, &output_pick_pairs); }

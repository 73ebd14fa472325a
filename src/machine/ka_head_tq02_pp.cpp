// The variant head's pick and place sequences, two sets of five steps lists. They move Z only
// (the head is already over its target), run under the head lock the entry point holds and make
// no clean-up: a refused Z move or nozzle operation leaves the outputs as that step left them.
#include <cstdint>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/botex.h"
#include "core/debug.h"
#include "core/locale.h"
#include "machine/ka_head_tq02.h"
#include "options/options.h"

namespace {

using nozzle_refs = std::vector<std::shared_ptr<CKaNozzle>>;

void pause_ms(int64_t ms) { ka_sleep_us(ms * 1000); }

void clamps_on(const nozzle_refs& list) {
  for (const auto& n : list) n->clamp_on(true);
}

void clamps_off(const nozzle_refs& list) {
  for (const auto& n : list) n->clamp_off(true);
}

void suck_all(const nozzle_refs& list) {
  for (const auto& n : list) n->suck();
}

void puff_all(const nozzle_refs& list) {
  for (const auto& n : list) n->puff();
}

void shut_all(const nozzle_refs& list) {
  for (const auto& n : list) n->shut();
}

// Up to a second for every clamp to report in position; each probe keeps its nozzle alive.
void wait_for_clamps(const nozzle_refs& list) {
  ka_conditions probes;
  for (const auto& n : list) probes.push_back([n] { return n->clamp_released(); });
  tq02::f_wait_for_bool(probes, 1000, true);
}

// Up to a second for every vacuum to drop.
void wait_for_release(const nozzle_refs& list) {
  ka_conditions probes;
  for (const auto& n : list) probes.push_back([n] { return n->is_sucked(); });
  tq02::f_wait_for_bool(probes, 1000, false);
}

// With the clamp outputs still on, a clamp already in position means an output that did not
// switch: the nozzles of such clamps, in list order.
std::vector<int> clamp_precheck(const nozzle_refs& list, const std::vector<int>& nozzles) {
  std::vector<int> recorded;
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i]->clamp_released()) recorded.push_back(nozzles[i]);
  return recorded;
}

void raise_precheck(const std::vector<int>& recorded) {
  if (recorded.empty()) return;
  BOTEX_THROW(BE_GENERIC, botex_info_json(translate_text("Abnormal sensor error at nozzle {1} ", recorded.front() + 1)));
}

}  // namespace

// ---- building blocks --------------------------------------------------------------------------

CKaHead_brellund::nozzle_refs CKaHead_brellund::refs(const std::vector<int>& nozzles) const {
  nozzle_refs list;
  list.reserve(nozzles.size());
  for (int n : nozzles) list.push_back(nozzle_at(n));
  return list;
}

void CKaHead_brellund::lower(double z, int wait) {
  BOT_LOG(debug) << "using z: " << z;
  _z_to(z, wait);
}

void CKaHead_brellund::lower_quiet(double z, int wait) { _z_to(z, wait); }

void CKaHead_brellund::raise(int wait) { _z_to(conf_safe_z(), wait); }

void CKaHead_brellund::vacuum_check(const nozzle_refs& list, const std::vector<int>& nozzles,
                                    std::vector<int>& failed) {
  failed.clear();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i]->is_sucked()) continue;
    BOT_LOG(warning) << translate_text("Abnormal air pressure sensor status at nozzle {1} ", nozzles[i] + 1);
    failed.push_back(nozzles[i]);
  }
  // The nozzles that hold a chip keep their vacuum.
  for (int n : failed) nozzle_at(n)->shut();
}

// ---- first set --------------------------------------------------------------------------------

void CKaHead_brellund::pick_from_slot_110(double z, const std::vector<int>& nozzles, std::vector<int>& failed,
                                          int wait) {
  const nozzle_refs list = refs(nozzles);
  clamps_on(list);
  pause_ms(500);
  lower(z, wait);
  suck_all(list);
  pause_ms(options_get_motion_pp_pick_stable_time_at_slot());
  clamps_off(list);
  pause_ms(500);
  raise(wait);
  wait_for_clamps(list);
  vacuum_check(list, nozzles, failed);
}

void CKaHead_brellund::pick_from_socket_110(double z, const std::vector<int>& nozzles, std::vector<int>& failed,
                                            int wait) {
  const nozzle_refs list = refs(nozzles);
  lower(z, wait);
  suck_all(list);
  pause_ms(options_get_motion_pp_pick_stable_time_at_socket());
  raise(wait);
  clamps_off(list);
  wait_for_clamps(list);
  vacuum_check(list, nozzles, failed);
}

void CKaHead_brellund::place_to_slot_110(double z, const std::vector<int>& nozzles, std::vector<int>& failed,
                                         int wait) {
  const nozzle_refs list = refs(nozzles);
  clamps_on(list);
  lower_quiet(z, wait);
  pause_ms(600);
  shut_all(list);
  wait_for_release(list);
  // No puff here: the option only gives the length of this pause.
  pause_ms(options_get_motion_pp_place_puff_time_at_slot());
  pause_ms(options_get_motion_pp_place_stable_time_at_slot());
  pause_ms(100);
  clamps_off(list);
  pause_ms(600);
  raise(wait);
  failed.clear();
}

void CKaHead_brellund::place_to_socket_110(double z, const std::vector<int>& nozzles, std::vector<int>& failed,
                                           int wait) {
  const nozzle_refs list = refs(nozzles);
  pause_ms(options_get_motion_pp_place_wait_at_socket());
  lower(z, wait);
  puff_all(list);
  wait_for_release(list);
  pause_ms(options_get_motion_pp_place_puff_time_at_socket());
  shut_all(list);
  pause_ms(options_get_motion_pp_place_stable_time_at_socket());
  clamps_off(list);
  raise(wait);
  wait_for_clamps(list);
  failed.clear();
}

// ---- second set -------------------------------------------------------------------------------

void CKaHead_brellund::pick_from_slot_111(double z, const std::vector<int>& nozzles, std::vector<int>& failed,
                                          int wait) {
  const nozzle_refs list = refs(nozzles);
  lower(z, wait);
  suck_all(list);
  pause_ms(options_get_motion_pp_pick_stable_time_at_slot());
  raise(wait);
  wait_for_clamps(list);
  vacuum_check(list, nozzles, failed);
}

void CKaHead_brellund::pick_from_socket_111(double z, const std::vector<int>& nozzles, std::vector<int>& failed,
                                            int wait) {
  const nozzle_refs list = refs(nozzles);
  clamps_on(list);
  pause_ms(options_get_motion_pp_pick_wait_at_socket());
  lower(z, wait);
  suck_all(list);
  pause_ms(options_get_motion_pp_pick_stable_time_at_socket());
  raise(wait);
  const std::vector<int> recorded = clamp_precheck(list, nozzles);
  clamps_off(list);
  wait_for_clamps(list);
  vacuum_check(list, nozzles, failed);
  raise_precheck(recorded);
}

// The safe form of the pick is the pick itself: Z is already up before the clamps switch off.
void CKaHead_brellund::pick_from_socket_111_safe(double z, const std::vector<int>& nozzles,
                                                 std::vector<int>& failed, int wait) {
  pick_from_socket_111(z, nozzles, failed, wait);
}

void CKaHead_brellund::place_to_slot_111(double z, const std::vector<int>& nozzles, std::vector<int>&, int wait) {
  const nozzle_refs list = refs(nozzles);
  lower(z, wait);
  puff_all(list);
  wait_for_release(list);
  pause_ms(options_get_motion_pp_place_puff_time_at_slot());
  shut_all(list);
  pause_ms(options_get_motion_pp_place_stable_time_at_slot());
  raise(wait);
}

void CKaHead_brellund::place_to_socket_111(double z, const std::vector<int>& nozzles, std::vector<int>&, int wait) {
  place_to_socket_111_steps(z, nozzles, wait, false);
}

// Z goes up before any clamp output is switched off.
void CKaHead_brellund::place_to_socket_111_safe(double z, const std::vector<int>& nozzles, std::vector<int>&,
                                                int wait) {
  place_to_socket_111_steps(z, nozzles, wait, true);
}

void CKaHead_brellund::place_to_socket_111_steps(double z, const std::vector<int>& nozzles, int wait,
                                                 bool raise_first) {
  const nozzle_refs list = refs(nozzles);
  clamps_on(list);
  pause_ms(options_get_motion_pp_place_wait_at_socket());
  lower(z, wait);
  puff_all(list);
  wait_for_release(list);
  pause_ms(options_get_motion_pp_place_puff_time_at_socket());
  shut_all(list);
  pause_ms(options_get_motion_pp_place_stable_time_at_socket());
  if (raise_first) raise(wait);
  const std::vector<int> recorded = clamp_precheck(list, nozzles);
  clamps_off(list);
  if (!raise_first) raise(wait);
  wait_for_clamps(list);
  raise_precheck(recorded);
}

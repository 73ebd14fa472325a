// Picking and placing with a set of nozzles: the entry points, the hooks they rebind at each
// call, the wrappers that hide failed picks from the automatic mode, and the timed pick and
// place sequences for medium slots and device sockets. The sequences move Z only; the head is
// already over its target.
#include <array>
#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/botex.h"
#include "core/debug.h"
#include "core/ka_head_parse.h"
#include "core/locale.h"
#include "head/ka_head.h"
#include "head/ka_head_clock.h"
#include "media/ka_socket.h"
#include "media/kio.h"
#include "motion/ka_motion.h"
#include "motion/mileage.h"
#include "options/options.h"

namespace {

// Runs one vacuum pick or place for several nozzles that share a single Z axis. A public call
// takes the head lock, has the nozzle numbers looked up, fills the result list with the whole set,
// rebinds the hooks and goes through one of them to a real_* method, which hands over to
// pick_sequence or place_sequence. The result list starts as "all failed" and is cut down only
// near the end of a sequence, so an exception halfway leaves the full set in it. Nozzle numbers
// count from 0 in the lists and from 1 in messages. Cylinder faults are noted while the tips are
// down but thrown last.
[[noreturn]] void refuse(const std::string& info) { BOTEX_THROW(BE_GENERIC, botex_info_json(info)); }

// The options that time one kind of sequence.
struct pp_timing {
  // Speed profiles for Z down and Z up, each applied as a scale on motion_speed_cfg_z().
  triplet_t descend;
  triplet_t ascend;
  // Milliseconds from the start of the descent to the switching of the air, travel included.
  int wait_ms;
  // Pause after the air is switched and before the cylinder sensors are read: suction on in a
  // pick, both valves off in a place.
  int stable_ms;
  // Extra blowing time once the wait for the vacuum to drop is over; 0 for picks, which never
  // puff.
  int puff_ms;
};

pp_timing pick_at_slot() {
  return {options_get_motion_pp_pick_descend_cfg_z_at_slot(), options_get_motion_pp_pick_ascend_cfg_z_at_slot(),
          options_get_motion_pp_pick_wait_at_slot(), options_get_motion_pp_pick_stable_time_at_slot(), 0};
}

pp_timing pick_at_socket() {
  return {options_get_motion_pp_pick_descend_cfg_z_at_socket(), options_get_motion_pp_pick_ascend_cfg_z_at_socket(),
          options_get_motion_pp_pick_wait_at_socket(), options_get_motion_pp_pick_stable_time_at_socket(), 0};
}

pp_timing place_at_slot() {
  return {options_get_motion_pp_place_descend_cfg_z_at_slot(), options_get_motion_pp_place_ascend_cfg_z_at_slot(),
          options_get_motion_pp_place_wait_at_slot(), options_get_motion_pp_place_stable_time_at_slot(),
          options_get_motion_pp_place_puff_time_at_slot()};
}

pp_timing place_at_socket() {
  return {options_get_motion_pp_place_descend_cfg_z_at_socket(),
          options_get_motion_pp_place_ascend_cfg_z_at_socket(), options_get_motion_pp_place_wait_at_socket(),
          options_get_motion_pp_place_stable_time_at_socket(), options_get_motion_pp_place_puff_time_at_socket()};
}

// The clock difference is taken as microseconds and rounded down, so 120,900 counts as 120 ms and
// the remaining sleep comes out slightly long rather than short.
int64_t ms_since(const head_utc_time& t0) { return (head_utc_now() - t0).count() / 1000; }

// Writes the target twice, without and with the nozzle offset c. The nozzle named beside both is
// the default one from the options, which need not be in the set.
void log_descent(const char* name, const std::vector<int>& nozzle_set, double z, double c) {
  const int32_t nozzle = options_get_default_nozzle();
  std::ostringstream record;
  record << name << "\n";
  for (int n : nozzle_set) record << "n: " << n << "\n";
  record << "z-> " << nozzle << " with " << z << "\n";
  record << "c/z-> " << nozzle << " with " << z + c << "\n";
  BOT_LOG(debug) << record.str();
}

// The cylinder fault of the first abnormal nozzle, raised once the sequence is back up; a
// simulated card has no cylinder sensors worth judging.
void raise_cylinder_fault(const std::vector<int>& abnormal, const char* message) {
  if (abnormal.empty() || conf_comizoa_fake()) return;
  refuse(translate_text(message, abnormal.front() + 1));
}

}  // namespace

double ka_nozzles_z_offset(const std::vector<int>& nozzle_set) {
  const std::array<double, 4> offsets = ka_quad_parse(options_get_nozzle_z_offsets());
  if (nozzle_set.empty()) return 0.0;
  double sum = 0.0;
  for (int n : nozzle_set) {
    if (n < 0 || n >= static_cast<int>(offsets.size())) refuse("abnormal nozzle number.");
    sum += offsets[n];
  }
  return sum / static_cast<double>(nozzle_set.size());
}

// ---- entry points -----------------------------------------------------------------------------

void CKaHead::check_nozzle_set(const std::vector<int>& nozzle_set) const {
  // Only the lookup counts, its result is dropped: a number that nozzle_at rejects stops the call
  // before a hook has moved anything.
  for (int n : nozzle_set) nozzle_at(n);
}

// The mode is read at each call, and both pick hooks are overwritten whichever one is about to
// run, so a hook assigned elsewhere lasts only until the next pick.
void CKaHead::bind_pick_hooks() {
  if (conf_automatic_pick_place_mode() != 0) {
    pick_from_slot_hook = [this](double z, const std::vector<int>& s, std::vector<int>& r, int w) {
      pick_from_slot(z, s, r, w);
    };
    pick_from_socket_hook = [this](double z, const std::vector<int>& s, std::vector<int>& r, int w) {
      pick_from_socket(z, s, r, w);
    };
  } else {
    pick_from_slot_hook = [this](double z, const std::vector<int>& s, std::vector<int>& r, int w) {
      real_pick_from_slot(z, s, r, w);
    };
    pick_from_socket_hook = [this](double z, const std::vector<int>& s, std::vector<int>& r, int w) {
      real_pick_from_socket(z, s, r, w);
    };
  }
}

void CKaHead::bind_place_hooks() {
  if (conf_automatic_pick_place_mode() != 0) {
    place_to_slot_hook = [this](double z, const std::vector<int>& s, std::vector<int>& r, int w) {
      place_to_slot(z, s, r, w);
    };
    place_to_socket_hook = [this](double z, const std::vector<int>& s, std::vector<int>& r, int w) {
      place_to_socket(z, s, r, w);
    };
  } else {
    place_to_slot_hook = [this](double z, const std::vector<int>& s, std::vector<int>& r, int w) {
      real_place_to_slot(z, s, r, w);
    };
    place_to_socket_hook = [this](double z, const std::vector<int>& s, std::vector<int>& r, int w) {
      real_place_to_socket(z, s, r, w);
    };
  }
}

void CKaHead::PickFromSlot(double z, const std::vector<int>& nozzle_set, std::vector<int>& result) {
  std::lock_guard<ka_head_mutex> lock(head_lock_);
  readiness_guards(guard_texts::servo_translated);
  check_nozzle_set(nozzle_set);
  // Set after the guards and the number check, so a call they reject with an exception leaves the
  // caller's list as it was.
  result = nozzle_set;
  bind_pick_hooks();
  // z is used as passed, without the gap that Pick adds from the slot's CKio. nozzle_set and
  // result must be separate vectors, since the sequence clears result and then still reads
  // nozzle_set.
  pick_from_slot_hook(z, nozzle_set, result, 0);
}

void CKaHead::PickFromSocket(double z, const std::vector<int>& nozzle_set, std::vector<int>& result) {
  std::lock_guard<ka_head_mutex> lock(head_lock_);
  readiness_guards(guard_texts::servo_translated);
  check_nozzle_set(nozzle_set);
  result = nozzle_set;
  bind_pick_hooks();
  pick_from_socket_hook(z, nozzle_set, result, 0);
}

void CKaHead::PlaceToSlot(double z, const std::vector<int>& nozzle_set, std::vector<int>& result) {
  std::lock_guard<ka_head_mutex> lock(head_lock_);
  // A chip already held goes down even with the door open: no guards here.
  check_nozzle_set(nozzle_set);
  result = nozzle_set;
  bind_place_hooks();
  place_to_slot_hook(z, nozzle_set, result, 0);
}

void CKaHead::PlaceToSocket(double z, const std::vector<int>& nozzle_set, std::vector<int>& result) {
  std::lock_guard<ka_head_mutex> lock(head_lock_);
  readiness_guards(guard_texts::servo_translated);
  check_nozzle_set(nozzle_set);
  result = nozzle_set;
  bind_place_hooks();
  place_to_socket_hook(z, nozzle_set, result, 0);
}

// Returns the number of nozzles left in result, so 0 means that every nozzle picked, or -1 when
// the machine is not ready. In that case result holds the full set and no hook has run.
int CKaHead::Pick(const std::shared_ptr<CSlot>& slot, const std::vector<int>& nozzle_set, std::vector<int>& result,
                  int wait) {
  scope_tracer tracer("CKaHead::Pick");
  std::lock_guard<ka_head_mutex> lock(head_lock_);
  result = nozzle_set;
  if (!machine_ready()) return -1;
  check_nozzle_set(nozzle_set);
  if (!slot) refuse(translate("bad arguments."));
  const std::shared_ptr<CKio> kio = slot->GetKio().lock();
  // The link to the CKio is weak; when it has expired the gap is 0.0 and the slot's own height is
  // used. A slot at 12.0 with a gap of 0.5 is picked at 12.5.
  const double gap = kio ? kio->z_pick_gap() : 0.0;
  bind_pick_hooks();
  // The dynamic type picks the path: anything that is not a CSocket is handled, and timed, as a
  // slot.
  if (dynamic_cast<const CSocket*>(slot.get()))
    pick_from_socket_hook(slot->z() + gap, nozzle_set, result, wait);
  else
    pick_from_slot_hook(slot->z() + gap, nozzle_set, result, wait);
  return static_cast<int>(result.size());
}

int CKaHead::Place(const std::shared_ptr<CSlot>& slot, const std::vector<int>& nozzle_set,
                   std::vector<int>& result, int wait) {
  scope_tracer tracer("CKaHead::Place");
  std::lock_guard<ka_head_mutex> lock(head_lock_);
  result = nozzle_set;
  // Holds for slots as well as sockets here, unlike PlaceToSlot, which goes ahead without a
  // readiness check.
  if (!machine_ready()) return -1;
  check_nozzle_set(nozzle_set);
  if (!slot) refuse(translate("bad arguments."));
  const std::shared_ptr<CKio> kio = slot->GetKio().lock();
  const double gap = kio ? kio->z_place_gap() : 0.0;
  bind_place_hooks();
  if (dynamic_cast<const CSocket*>(slot.get()))
    place_to_socket_hook(slot->z() + gap, nozzle_set, result, wait);
  else
    place_to_slot_hook(slot->z() + gap, nozzle_set, result, wait);
  return static_cast<int>(result.size());
}

// ---- hook wrappers ----------------------------------------------------------------------------

// The automatic mode takes every pick and place as done: the result list is emptied.
void CKaHead::pick_from_slot(double z, const std::vector<int>& nozzle_set, std::vector<int>& result, int wait) {
  real_pick_from_slot(z, nozzle_set, result, wait);
  // Only the list is hidden: the sequence has already logged the failed nozzles and shut their
  // air. An exception skips this line, so a cylinder fault still reaches the caller with the
  // failed numbers in the list.
  result.clear();
}

void CKaHead::place_to_slot(double z, const std::vector<int>& nozzle_set, std::vector<int>& result, int wait) {
  real_place_to_slot(z, nozzle_set, result, wait);
  result.clear();
}

void CKaHead::pick_from_socket(double z, const std::vector<int>& nozzle_set, std::vector<int>& result, int wait) {
  real_pick_from_socket(z, nozzle_set, result, wait);
  result.clear();
}

void CKaHead::place_to_socket(double z, const std::vector<int>& nozzle_set, std::vector<int>& result, int wait) {
  real_place_to_socket(z, nozzle_set, result, wait);
  result.clear();
}

// ---- sequences --------------------------------------------------------------------------------

namespace {

// The nozzles of a set, looked up once; every step then goes through their own operations.
std::vector<std::shared_ptr<CKaNozzle>> nozzles_of(const CKaHead& head, const std::vector<int>& nozzle_set) {
  // Keeps the order of the set, duplicates included, because callers pair list[i] with
  // nozzle_set[i].
  std::vector<std::shared_ptr<CKaNozzle>> out;
  out.reserve(nozzle_set.size());
  for (int n : nozzle_set) out.push_back(head.nozzle_at(n));
  return out;
}

// The numbers of the nozzles whose cylinder is still up.
std::vector<int> cylinders_still_up(const std::vector<std::shared_ptr<CKaNozzle>>& list,
                                    const std::vector<int>& nozzle_set) {
  // Meaningful only while the cylinders are driven down; a sensor that is on at that moment means
  // the tip never left its home position.
  std::vector<int> abnormal;
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i]->cylinder_sensor()) abnormal.push_back(nozzle_set[i]);
  return abnormal;
}

void wait_for_cylinders_up(const std::vector<std::shared_ptr<CKaNozzle>>& list) {
  // Nothing is taken from the outcome of this wait, so the sequence continues whether or not each
  // cylinder reached home in time.
  ka_conditions up;
  for (const auto& nozzle : list) up.push_back([nozzle] { return nozzle->cylinder_sensor(); });
  f_wait_for_bool(up, 500, true);
}

}  // namespace

// A nozzle counts as failed when its vacuum sensor is off after the lift, so a chip dropped on the
// way up is reported too.
void CKaHead::pick_sequence(const char* name, bool socket, double z, const std::vector<int>& nozzle_set,
                            std::vector<int>& result, int wait) {
  const pp_timing timing = socket ? pick_at_socket() : pick_at_slot();
  const auto list = nozzles_of(*this, nozzle_set);
  const int z_axis = axis_of(axis_z_)->axis();
  // The automatic delay is kept per nozzle and these calls run one after another: four nozzles
  // idle for over a minute add 4 x 500 ms = 2 s. That happens before t0 and does not use up
  // wait_ms.
  for (const auto& nozzle : list) nozzle->cylinder_down(true, true);
  // With wait_ms at 300, a descent that takes 180 ms is followed by a 120 ms sleep, and one that
  // takes 350 ms by none.
  const head_utc_time t0 = head_utc_now();
  motion_set_speed(z_axis, motion_scale_speed_cfg(motion_speed_cfg_z(), timing.descend));
  const double c = ka_nozzles_z_offset(nozzle_set);
  log_descent(name, nozzle_set, z, c);
  _z_to(z + c, wait);
  // The wait is a budget for the whole descent, counted from before the move.
  if (const int64_t remaining = timing.wait_ms - ms_since(t0); remaining > 0) ka_sleep_us(remaining * 1000);
  for (const auto& nozzle : list) nozzle->suck();
  // Widened before multiplying, since an int product would overflow above 2,147,483 ms.
  ka_sleep_us(int64_t{timing.stable_ms} * 1000);
  // Must come before cylinder_up, after which a raised cylinder is the normal state. The finding
  // is kept for the end so that the exception does not leave Z down at the target.
  const std::vector<int> abnormal = cylinders_still_up(list, nozzle_set);
  for (const auto& nozzle : list) nozzle->cylinder_up(true, false);
  // Scaled afresh from the base speed, not from the descent speed, so the two scales do not
  // multiply. The axis keeps this ascent speed after the sequence.
  motion_set_speed(z_axis, motion_scale_speed_cfg(motion_speed_cfg_z(), timing.ascend));
  _z_to(conf_safe_z(), wait);
  wait_for_cylinders_up(list);
  result.clear();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i]->is_sucked()) continue;
    BOT_LOG(warning) << translate_text("Abnormal air pressure sensor status at nozzle {1}", nozzle_set[i] + 1);
    result.push_back(nozzle_set[i]);
  }
  // Only failed nozzles lose their suction; the others must go on holding their chips. This
  // precedes the cylinder fault, whose exception would skip it.
  for (int n : result) nozzle_at(n)->shut();
  raise_cylinder_fault(abnormal,
                       socket ? "Abnormal sensor error at nozzle {1}" : "Abnormal sensor error at nozzle {1} ");
}

// Does not report single nozzles: result ends up empty whenever the lift is reached, and a
// cylinder that stayed up shows only as an exception.
void CKaHead::place_sequence(const char* name, bool socket, double z, const std::vector<int>& nozzle_set,
                             std::vector<int>& result, int wait) {
  const pp_timing timing = socket ? place_at_socket() : place_at_slot();
  const auto list = nozzles_of(*this, nozzle_set);
  const int z_axis = axis_of(axis_z_)->axis();
  for (const auto& nozzle : list) nozzle->cylinder_down(true, true);
  const head_utc_time t0 = head_utc_now();
  motion_set_speed(z_axis, motion_scale_speed_cfg(motion_speed_cfg_z(), timing.descend));
  const double c = ka_nozzles_z_offset(nozzle_set);
  log_descent(name, nozzle_set, z, c);
  _z_to(z + c, wait);
  if (const int64_t remaining = timing.wait_ms - ms_since(t0); remaining > 0) {
    BOT_LOG(debug) << name << " sleep: " << remaining;
    ka_sleep_us(remaining * 1000);
  }
  // puff() also switches suction off, so no separate call is needed before waiting for the vacuum
  // to drop.
  for (const auto& nozzle : list) nozzle->puff();
  // Up to 100 ms for the vacuum to drop.
  ka_conditions released;
  for (const auto& nozzle : list) released.push_back([nozzle] { return nozzle->is_sucked(); });
  f_wait_for_bool(released, 100, false);
  ka_sleep_us(int64_t{timing.puff_ms} * 1000);
  // Both valves close while the tips are still down, so the air is off during the stable time and
  // the lift.
  for (const auto& nozzle : list) nozzle->shut();
  ka_sleep_us(int64_t{timing.stable_ms} * 1000);
  const std::vector<int> abnormal = cylinders_still_up(list, nozzle_set);
  for (const auto& nozzle : list) nozzle->cylinder_up(true, false);
  motion_set_speed(z_axis, motion_scale_speed_cfg(motion_speed_cfg_z(), timing.ascend));
  _z_to(conf_safe_z(), wait);
  result.clear();
  wait_for_cylinders_up(list);
  raise_cylinder_fault(abnormal, "Abnormal sensor error at nozzle {1} ");
}

void CKaHead::real_pick_from_slot(double z, const std::vector<int>& nozzle_set, std::vector<int>& result, int wait) {
  scope_tracer tracer("CKaHead::real_pick_from_slot");
  pick_sequence("CKaHead::real_pick_from_slot", false, z, nozzle_set, result, wait);
}

void CKaHead::real_pick_from_socket(double z, const std::vector<int>& nozzle_set, std::vector<int>& result,
                                    int wait) {
  scope_tracer tracer("CKaHead::real_pick_from_socket");
  pick_sequence("CKaHead::real_pick_from_socket", true, z, nozzle_set, result, wait);
}

void CKaHead::real_place_to_slot(double z, const std::vector<int>& nozzle_set, std::vector<int>& result, int wait) {
  scope_tracer tracer("CKaHead::real_place_to_slot");
  place_sequence("CKaHead::real_place_to_slot", false, z, nozzle_set, result, wait);
}

// The socket flag selects the option set; in a pick it also selects the fault text.
void CKaHead::real_place_to_socket(double z, const std::vector<int>& nozzle_set, std::vector<int>& result,
                                   int wait) {
  scope_tracer tracer("CKaHead::real_place_to_socket");
  place_sequence("CKaHead::real_place_to_socket", true, z, nozzle_set, result, wait);
}

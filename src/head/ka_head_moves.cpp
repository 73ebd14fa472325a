// The head's readiness guards and its moves: the absolute XY and Z moves every positioning ends
// in, the positioning operations, the relative moves and jogs, and raising the nozzles.
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>

#include <boost/thread/thread.hpp>

#include "config/config.h"
#include "core/botex.h"
#include "core/debug.h"
#include "core/locale.h"
#include "head/ka_head.h"
#include "head/ka_head_clock.h"
#include "media/kio.h"
#include "motion/api_comizoa.h"
#include "motion/ka_motion.h"
#include "motion/mileage.h"
#include "options/options.h"

namespace {

[[noreturn]] void refuse(const std::string& info) { BOTEX_THROW(BE_GENERIC, botex_info_json(info)); }

void ensure_machine_safe() {
  if (!motion_machine_safe_p()) refuse(translate("Machine is NOT in safe condition; Please redo probe/home."));
}

std::string printf_text(const char* format, double value) {
  // Longer text is cut to 63 characters, which can only happen to very large values in "%f" form.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

// "%.*g" with 17 digits: the value as it was given, to the last bit.
std::string full_digits(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*g", 17, value);
  return buffer;
}

// Turns a null target into a refusal. The reference is valid only as long as the caller's pointer
// keeps the point alive.
const ka_point_t& point_of(const ka_point_p& p) {
  if (!p) refuse(translate("bad arguments."));
  return *p;
}

}  // namespace

// ---- guards -----------------------------------------------------------------------------------

bool CKaHead::servo_ready() { return motion_no_servo_alarm(); }

bool CKaHead::z_in_safe_zone() {
  const auto z_axis = axis_of(axis_z_);
  // X and Y are read as well, so that a card error on any head axis shows here.
  ka_axis_position(axis_of(axis_x_)->axis());
  ka_axis_position(axis_of(axis_y_)->axis());
  const double z = z_axis->to_mm(ka_axis_position(z_axis->axis()));
  // The bound itself is still safe: with a safe height of 5.0, z = 5.0 passes and z = 5.1 is
  // logged and refused.
  const double safe = conf_safe_z();
  // Z grows downward; an undecidable comparison counts as safe.
  if (!(z > safe)) return true;
  BOT_LOG(error) << "current z: " << z << " safe: " << safe;
  BOT_LOG(error) << translate("ACTION GUARD: Z axis is not in safe zone.");
  return false;
}

// Empty nozzle slots are skipped, so a head without nozzles is ready. The first nozzle whose
// cylinder sensor is off ends the check, and the log counts nozzles from 1.
bool CKaHead::nozzle_ready() {
  const ka_nozzle_list& list = nozzles_;
  for (const auto& nozzle : list) {
    if (!nozzle || nozzle->cylinder_sensor()) continue;
    BOT_LOG(error) << translate_text("ACTION GUARD: Nozzle cylinder is not in position: {1}", nozzle->index() + 1);
    return false;
  }
  return true;
}

// Throws at the first guard that fails, so the order decides which message the operator sees. The
// servo text is translated in both modes; `texts` only selects whether the other four are.
// machine_ready() runs the same five checks but answers with a bool.
void CKaHead::readiness_guards(guard_texts texts) {
  const bool all = texts == guard_texts::all_translated;
  auto text = [all](const char* message) { return all ? translate(message) : std::string(message); };
  if (!servo_ready()) refuse(translate("Servo is not ready."));
  if (!machine_door_ensured()) refuse(text("Security door is not ready."));
  if (!machine_air_ensured()) refuse(text("Air pressure is not ready."));
  if (!z_in_safe_zone()) refuse(text("Z axis is not in proper position."));
  if (!nozzle_ready()) refuse(text("Nozzle is not in proper position."));
}

bool CKaHead::machine_ready() {
  // Stops at the first failure: the later checks neither run nor write their log lines.
  return servo_ready() && machine_door_ensured() && machine_air_ensured() && z_in_safe_zone() && nozzle_ready();
}

bool ka_ensure_servo() {
  if (!motion_no_servo_alarm()) refuse(translate("Servo is not ready."));
  return true;
}

bool ka_ensure_air() {
  if (!machine_air_ensured()) refuse(translate("Air pressure is not ready."));
  return true;
}

bool ka_ensure_door() {
  if (!machine_door_ensured()) refuse(translate("Security door is not ready."));
  return true;
}

// Counts the axes in [first, last) that are no longer homing. probe_xy() polls it until both axes
// are done, so the result must be compared with the length of the range; a refused query is raised
// as an error and not counted.
int64_t ka_homing_done_count(const int* first, const int* last) {
  int64_t count = 0;
  for (const int* axis = first; axis != last; ++axis) {
    // Starts as busy, so an axis is counted only after the card has reported 0 for it.
    int32_t busy = 1;
    const int rc = _cmmHomeIsBusy(*axis, &busy);
    if (rc != 0) {
      _cmmErrShowLast(nullptr);
      motion_check_rc(rc);
    }
    if (busy == 0) ++count;
  }
  return count;
}

// ---- absolute moves ---------------------------------------------------------------------------

void CKaHead::_xy_to(const double xy[2], const triplet_t& profile, int wait) {
  // Takes no lock itself; the positioning operations call it with head_lock_ held. All guards and
  // range checks come before the first command to the card, so a refused target leaves speeds and
  // mapping untouched.
  scope_tracer tracer("CKaHead::_xy_to");
  readiness_guards(guard_texts::all_translated);
  const double x = xy[0];
  const double y = xy[1];
  // A NaN passes both comparisons, so a target that is not finite is refused outright.
  if (const double limit = physical_limit()->x(); !std::isfinite(x) || x > limit || x < -5.0)
    refuse(translate("x is over limit:") + full_digits(x));
  // Both ends are inclusive: with a limit of 400, y = 400 and y = -5 are accepted, while 400.1 and
  // -5.1 are refused.
  if (const double limit = physical_limit()->y(); !std::isfinite(y) || y > limit || y < -5.0)
    refuse(translate("y is over limit: ") + full_digits(y));
  const auto x_axis = axis_of(axis_x_);
  const auto y_axis = axis_of(axis_y_);
  const CLinearAxis& ax = *x_axis;
  const CLinearAxis& ay = *y_axis;
  double pulses[2] = {ax.to_pulses(x), ay.to_pulses(y)};
  // The mapping's result is not examined: a refused mapping fails the line move below.
  _cmmIxMapAxes(0, (1 << ax.axis()) | (1 << ay.axis()), 0);
  // Two scalings are stacked: the configured speed by the line-move option, then the result by the
  // caller's profile.
  motion_set_speed(ax.axis(),
                   motion_scale_speed_cfg(motion_scale_speed_cfg(motion_speed_cfg_x(), options_get_motion_ix_cfg_axis_x()),
                                          profile));
  motion_set_speed(ay.axis(),
                   motion_scale_speed_cfg(motion_scale_speed_cfg(motion_speed_cfg_y(), options_get_motion_ix_cfg_axis_y()),
                                          profile));
  ensure_machine_safe();
  double cx = 0, cy = 0, cz = 0;
  current_xyz(&cx, &cy, &cz);
  // Counted before the move is commanded, so a move the card refuses still counts.
  mileage::add_xy_move(cx, cy, x, y);
  motion_check_rc(_cmmIxLineTo(0, pulses, wait));
  emit_positions();
}

// Moves Z to an absolute height at whatever speed is currently set on the axis, so callers that
// need a particular speed set it first. Heights above the top are clamped, heights at or past the
// limit are refused: z = -3 goes to 0, while z equal to the limit throws, unlike in the XY move.
void CKaHead::_z_to(double z, int wait) {
  const double limit = physical_limit()->z();
  // A target that is not finite would become a move (or a NaN odometer) after the clamping.
  if (!std::isfinite(z))
    refuse(translate("Z is over limit: ") + printf_text("%f", z) + " >= " + printf_text("%f", limit));
  // Above the top of the travel is the top.
  const double target = z > 0.0 ? z : 0.0;
  if (target >= limit)
    refuse(translate("Z is over limit: ") + printf_text("%f", target) + " >= " + printf_text("%f", limit));
  ensure_machine_safe();
  const auto z_axis = axis_of(axis_z_);
  const CLinearAxis& az = *z_axis;
  const double pulses = az.to_pulses(target);
  mileage::add_z_move(get_z(), z);
  if (const int rc = _cmmSxMoveTo(az.axis(), pulses, wait); rc != 0) {
    // The configuration can name return codes to tolerate per axis. Such a code is only logged and
    // the positions are still reported; any other code goes to motion_check_rc.
    if (!conf_comizoa_limit_ignored(az.axis(), rc)) motion_check_rc(rc);
    BOT_LOG(error) << "last error ignored: " << cmm_last_error_json()["info"].asString();
  }
  emit_positions();
}

// Reads the positions afresh and signals them for X, Y, Z and the four rotations, so listeners get
// the values at the time of this call and not the commanded target.
void CKaHead::emit_positions() {
  double x = 0, y = 0, z = 0;
  current_xyz(&x, &y, &z);
  sig_head_x(x);
  sig_head_y(y);
  sig_head_z(z);
  sig_head_r1(get_r1());
  sig_head_r2(get_r2());
  sig_head_r3(get_r3());
  sig_head_r4(get_r4());
}

// ---- positioning ------------------------------------------------------------------------------

int CKaHead::CameraTo(const ka_point_p& p, int wait, const triplet_t& profile) {
  std::lock_guard<ka_head_mutex> lock(head_lock_);
  scope_tracer tracer("CKaHead::CameraTo");
  // Resolved before anything moves, so a null target is refused with Z still where it was.
  const ka_point_t& target = point_of(p);
  // Z has to be up first: the guards in _xy_to refuse to travel while Z is below the safe height.
  _z_to(conf_zero_z(), 1);
  const double xy[2] = {target.x(), target.y()};
  _xy_to(xy, profile, wait);
  return 0;
}

// Places a nozzle, not the camera, over the target and turns it to the pick angle on the way.
// Unlike CameraTo and NozzleXYTo it does not raise Z, so Z must already be in the safe zone or
// _xy_to refuses the move, by which time the turn has been commanded.
int CKaHead::NozzleTo(const ka_point_p& p, int n, const ka_point_t& offset, double angle_offset,
                      const triplet_t& profile, int wait) {
  std::lock_guard<ka_head_mutex> lock(head_lock_);
  scope_tracer tracer("CKaHead::NozzleTo");
  const std::shared_ptr<CKaNozzle> nozzle = nozzle_at(n);
  const ka_point_t& target = point_of(p);
  double angle = 0.0;
  // Only a cell of a medium that still exists has a pick angle; plain points and "Ref" do not.
  if (const auto* slot = dynamic_cast<const CSlot*>(&target))
    if (const std::shared_ptr<CKio> kio = slot->GetKio().lock()) angle = kio->Pick_Angle() + angle_offset;
  // The turn runs on its own while the head travels. A NaN angle is not zero.
  if (angle != 0.0)
    nozzle->rotate_to(angle);
  else
    nozzle->rotate_zero();
  const ka_point_t& o = nozzle->offset_slot();
  // The nozzle's own offset is taken off and the caller's correction added: target x 100, nozzle
  // offset 30 and correction 0.5 send the head to x = 70.5.
  const double xy[2] = {target.x() - o.x() + offset.x(), target.y() - o.y() + offset.y()};
  _xy_to(xy, profile, wait);
  return 0;
}

// Like NozzleTo for bare coordinates, but it raises Z itself and leaves the nozzle's rotation
// alone.
void CKaHead::NozzleXYTo(const double xy[2], int n, const triplet_t& profile, int wait) {
  std::lock_guard<ka_head_mutex> lock(head_lock_);
  const std::shared_ptr<CKaNozzle> nozzle = nozzle_at(n);
  _z_to(conf_zero_z(), 1);
  const ka_point_t& o = nozzle->offset_slot();
  const double target[2] = {xy[0] - o.x(), xy[1] - o.y()};
  _xy_to(target, profile, wait);
}

int CKaHead::ZTo(double& z) {
  std::lock_guard<ka_head_mutex> lock(head_lock_);
  // _z_to does not choose a speed, so the normal Z move speed is set here in case another
  // operation left a different one.
  motion_set_speed(axis_of(axis_z_)->axis(),
                   motion_scale_speed_cfg(motion_speed_cfg_z(), options_get_motion_move_cfg_axis_z()));
  _z_to(z, 1);
  return 0;
}

// ---- relative moves and jogs ------------------------------------------------------------------

int CKaHead::move_by(const shared_slot<const CLinearAxis>& axis, speed_cfg_t speed, const triplet_t& profile,
                     double d, boost::signals2::signal<void(double)>& signal) {
  // Shared by the three relative moves, with `d` as a signed distance. It takes no lock and checks
  // only the machine-safe state; the do_ functions add the lock and the readiness guards. The
  // local handle must outlive the reference taken from it.
  const auto held = axis_of(axis);
  const CLinearAxis& a = *held;
  const double pulses = a.to_pulses(d);
  motion_set_speed(a.axis(), motion_scale_speed_cfg(speed, profile));
  ensure_machine_safe();
  motion_check_rc(_cmmSxMove(a.axis(), pulses, 1));
  // Reports the position read back from the card, not the old position plus `d`.
  signal(a.to_mm(ka_axis_position(a.axis())));
  return 0;
}

int CKaHead::move_x_by(double d) {
  return move_by(axis_x_, motion_speed_cfg_x(), options_get_motion_move_cfg_axis_x(), d, sig_head_x);
}

int CKaHead::move_y_by(double d) {
  return move_by(axis_y_, motion_speed_cfg_y(), options_get_motion_move_cfg_axis_y(), d, sig_head_y);
}

int CKaHead::move_z_by(double d) {
  return move_by(axis_z_, motion_speed_cfg_z(), options_get_motion_move_cfg_axis_z(), d, sig_head_z);
}

int CKaHead::do_x(double d) {
  std::lock_guard<ka_head_mutex> lock(head_lock_);
  // Small jogs skip the guards: 1.0 and -1.0 move at once, while 1.5 needs servo, door, air, Z and
  // nozzles ready.
  if (std::fabs(d) > 1.0) readiness_guards(guard_texts::servo_translated);
  return move_x_by(d);
}

int CKaHead::do_y(double d) {
  std::lock_guard<ka_head_mutex> lock(head_lock_);
  if (std::fabs(d) > 1.0) readiness_guards(guard_texts::servo_translated);
  return move_y_by(d);
}

int CKaHead::do_x_reversed(double d) {
  std::lock_guard<ka_head_mutex> lock(head_lock_);
  if (std::fabs(d) > 1.0) readiness_guards(guard_texts::servo_translated);
  // Only the direction is flipped; the guard threshold above uses the magnitude and is the same as
  // in do_x.
  return move_x_by(-d);
}

int CKaHead::do_z(double d) {
  std::lock_guard<ka_head_mutex> lock(head_lock_);
  // The Z position and nozzle guards are left out here, so Z can still be jogged back up from
  // below the safe height, where the full set would refuse.
  if (std::fabs(d) > 1.0) {
    ka_ensure_servo();
    ka_ensure_air();
    ka_ensure_door();
  }
  return move_z_by(d);
}

// ---- raising the nozzles ----------------------------------------------------------------------

int CKaHead::PrepareXYMove(std::chrono::milliseconds timeout) {
  scope_tracer tracer("CKaHead::PrepareXYMove");
  const ka_nozzle_list& list = nozzles_;
  std::size_t present = 0;
  for (const auto& nozzle : list) {
    if (!nozzle) continue;
    // All cylinders are started before any sensor is awaited, so the nozzles share one time-out.
    // Null slots are left out of `present`, the number the loop below must reach.
    nozzle->cylinder_up(true, false);
    ++present;
  }
  const head_utc_time start = head_utc_now();
  for (;;) {
    // Tested before the sensors, so a timeout of 0 returns -1 without reading them. Failure is
    // reported by the return value, not thrown, and the caller has to check it.
    if (head_utc_now() - start >= timeout) {
      BOT_LOG(error) << "Failed to Wait, Not all nozzle are in right position.";
      return -1;
    }
    // Counted anew in each round: all nozzles must be home in the same round, and one that drops
    // out again is not remembered as home. With no nozzles, 0 equals 0 and the wait succeeds.
    std::size_t home = 0;
    for (const auto& nozzle : list)
      if (nozzle && nozzle->cylinder_sensor()) ++home;
    if (home == present) return 0;
    // The simulated card polls without pausing, and the interruption point is taken only on the
    // real one.
    if (!conf_comizoa_fake()) {
      boost::this_thread::interruption_point();
      head_sleep(std::chrono::milliseconds(10));
    }
  }
}

/*
 * Turns millimetres into motor pulses and back, guards the head with a lock that knows its owner,
 * and gives checked access to axes and nozzles. Conf_Load has to run before a position is read:
 * get_x, get_y and get_z take their axis through axis_of, which raises while none is set. Each
 * then reads the card's counter and converts it with that same axis object.
 */
#include "head/ka_head.h"

#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include "config/config.h"
#include "core/botex.h"
#include "core/locale.h"
#include "core/ka_head_parse.h"
#include "core/parsed_texts.h"
#include "motion/api_comizoa.h"
#include "motion/ka_motion.h"

boost::signals2::signal<void(double)> sig_head_x;
boost::signals2::signal<void(double)> sig_head_y;
boost::signals2::signal<void(double)> sig_head_z;
boost::signals2::signal<void(double)> sig_head_r1;
boost::signals2::signal<void(double)> sig_head_r2;
boost::signals2::signal<void(double)> sig_head_r3;
boost::signals2::signal<void(double)> sig_head_r4;

// ---- linear axis ------------------------------------------------------------------------------

CLinearAxis::CLinearAxis(int axis, int ppt, double pitch) : axis_(axis), ppt_(ppt), pitch_(pitch) {}

CLinearAxis::~CLinearAxis() = default;

// With 10000 pulses and 20 mm per turn, 5000 pulses are 5000 × 20 ÷ 10000 = 10 mm.
double CLinearAxis::to_mm(double pulses) const { return pulses * pitch_ / ppt_; }

// Cuts toward zero: at 10000 pulses and 20 mm per turn, 10.0015 mm is 5000.75 pulses and becomes
// 5000, and -10.0015 mm becomes -5000.
double CLinearAxis::to_pulses(double mm) const {
  const double exact = ppt_ * mm / pitch_;
  // Converting a value outside the int range is undefined: refuse it instead.
  const double whole = std::trunc(exact);
  // NaN compares false with both limits, so only the isfinite test catches it.
  if (!std::isfinite(exact) || whole < std::numeric_limits<int>::min() || whole > std::numeric_limits<int>::max())
    BOTEX_THROW(BE_GENERIC, botex_info_json(translate("bad arguments.")));
  return static_cast<double>(static_cast<int>(whole));
}

// ---- head lock --------------------------------------------------------------------------------

void ka_head_mutex::lock() {
  // Reading the owner without the mutex is enough: only this thread stores its own id, so a match
  // means it already holds the lock.
  if (owner_.load() == std::this_thread::get_id())
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  mutex_.lock();
  owner_.store(std::this_thread::get_id());
}

void ka_head_mutex::unlock() {
  // Cleared while the mutex is still held; after the unlock it could wipe out the id the next
  // owner has just stored.
  owner_.store(std::thread::id());
  mutex_.unlock();
}

// ---- head -------------------------------------------------------------------------------------

CKaHead::CKaHead(ka_nozzle_list nozzles) : CSlot_p(nullptr, "Ref"), nozzles_(std::move(nozzles)) {}

CKaHead::~CKaHead() = default;

int CKaHead::Open() {
  load_from_db();
  return 0;
}

int CKaHead::spare1() { return 0; }

void CKaHead::Begin() {}

void CKaHead::End() {}

ka_point_p CKaHead::dock_position() { return ka_point_parse(conf_dock_position()); }

ka_point_p CKaHead::zero_position() { return ka_point_parse(conf_zero_position()); }

ka_point_p CKaHead::maintenance_position() { return ka_point_parse(conf_maintenance_position()); }

namespace {

// The limit's point, parsed once per configured text: every move of the head checks it. A text
// that does not parse fails at each use, as before.
ka_point_t parsed_limit(const std::string& text) {
  // Never destroyed: a move may run at exit.
  static auto* const parsed = new parsed_texts<ka_point_t>;
  return parsed->get(text, [](const std::string& t, bool&) { return *ka_point_parse(t); });
}

}  // namespace

ka_point_p CKaHead::physical_limit() { return std::make_shared<ka_point_t>(parsed_limit(conf_physical_limit())); }


int CKaHead::nozzle_down(int nozzle) { return nozzle_at(nozzle)->cylinder_down(true, false); }

void CKaHead::Conf_Load() {
  axis_x_.set(std::make_shared<CLinearAxis>(0, conf_head_axis_x_ppt(), conf_head_axis_x_pitch()));
  axis_y_.set(std::make_shared<CLinearAxis>(1, conf_head_axis_y_ppt(), conf_head_axis_y_pitch()));
  axis_z_.set(std::make_shared<CLinearAxis>(2, conf_head_axis_z_ppt(), conf_head_axis_z_pitch()));
  motion_set_speed(axis_of(axis_x_)->axis(), motion_speed_cfg_x());
  motion_set_speed(axis_of(axis_y_)->axis(), motion_speed_cfg_y());
  motion_set_speed(axis_of(axis_z_)->axis(), motion_speed_cfg_z());
}

void CKaHead::with_lock(std::function<void()> fn) {
  std::lock_guard<ka_head_mutex> lock(head_lock_);
  fn();
}

// A null entry counts as a missing nozzle. With two nozzles, 0 and 1 pass while -1 and 2 raise.
std::shared_ptr<CKaNozzle> CKaHead::nozzle_at(int n) const {
  if (n < 0 || static_cast<std::size_t>(n) >= nozzles_.size() || !nozzles_[n])
    BOTEX_THROW(BE_GENERIC, botex_info_json("abnormal nozzle number."));
  return nozzles_[n];
}

// Tests the very pointer it returns, so a Conf_Load on another thread cannot swap the axis between
// the check and its use.
std::shared_ptr<const CLinearAxis> CKaHead::axis_of(const shared_slot<const CLinearAxis>& axis) const {
  std::shared_ptr<const CLinearAxis> held = axis.get();
  if (!held) BOTEX_THROW(BE_GENERIC, botex_info_json("head axes are not configured."));
  return held;
}

// The axes are read one after another, so on a moving head the three values belong to slightly
// different instants.
int CKaHead::current_xyz(double* x, double* y, double* z) {
  if (x) *x = get_x();
  if (y) *y = get_y();
  if (z) *z = get_z();
  return 0;
}

double CKaHead::get_x() {
  const auto a = axis_of(axis_x_);
  return a->to_mm(ka_axis_position(a->axis()));
}

double CKaHead::get_y() {
  const auto a = axis_of(axis_y_);
  return a->to_mm(ka_axis_position(a->axis()));
}

double CKaHead::get_z() {
  const auto a = axis_of(axis_z_);
  return a->to_mm(ka_axis_position(a->axis()));
}

double CKaHead::nozzle_angle(std::size_t n) const {
  const ka_nozzle_list& list = nozzles_;
  return n < list.size() && list[n] ? list[n]->angle() : 0.0;
}

// The readers count nozzles from 1 and the list from 0; on a head with two nozzles, get_r3 and
// get_r4 give 0.0.
double CKaHead::get_r1() { return nozzle_angle(0); }

double CKaHead::get_r2() { return nozzle_angle(1); }

double CKaHead::get_r3() { return nozzle_angle(2); }

double CKaHead::get_r4() { return nozzle_angle(3); }

double ka_axis_position(int axis) {
  double position = 0.0;
  // Raises when the card refuses, so the initial 0.0 is not mistaken for a position.
  motion_check_rc(_cmmStGetPosition(axis, 0, &position));
  return position;
}

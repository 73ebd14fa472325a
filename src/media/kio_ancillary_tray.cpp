/*
 * Works out two corners of a tray lying crosswise from its own upper-left corner and the main
 * tray's corners and column count. conf_load checks the main tray, loads the stored corners,
 * writes the derived ones as text and loads again to take them in. The main tray comes through a
 * getter that must be set before the first load.
 */
#include "media/kio_ancillary_tray.h"

#include <atomic>
#include <cmath>

#include <fmt/format.h>

#include "config/config.h"
#include "core/botex.h"
#include "core/debug.h"
#include "core/locale.h"
#include "options/options.h"

namespace {

std::atomic<std::shared_ptr<CManualTray> (*)()> main_tray_getter{nullptr};

std::shared_ptr<CManualTray> main_tray() {
  // The getter is read once, so the null test and the call see the same function even if it is
  // replaced meanwhile.
  const auto getter = main_tray_getter.load();
  return getter ? getter() : nullptr;
}

std::string position_text(double x, double y, double z) { return fmt::format("{:.3f} {:.3f} {:.3f}", x, y, z); }

}  // namespace

void ancillary_tray_set_main_tray(std::shared_ptr<CManualTray> (*getter)()) { main_tray_getter = getter; }

CAncillaryTray::CAncillaryTray(const std::string& name, const std::string& tag) : CManualTray(name, tag) {}

CAncillaryTray::~CAncillaryTray() = default;

// Pick and place get the same turn, so the angle between them stays as configured. The sum is not
// wrapped: 300 gives 390.
double CAncillaryTray::Pick_Angle() { return options_get_io_pick_angle() + 90.0; }
double CAncillaryTray::Place_Angle() { return options_get_io_place_angle() + 90.0; }

void CAncillaryTray::conf_load() {
  // Every refusal comes before the first write, so the stored corners stay as they were.
  // The manual conf_load takes the tray mutex itself (not recursive): it is not held here.
  const auto main = main_tray();
  if (!main) BOTEX_THROW(BE_GENERIC, botex_info_json("tray " + tag_ + " has no main tray to derive its corners from"));
  const std::shared_ptr<CSlot_p> m_ul = main->retrieve_northwest();
  const std::shared_ptr<CSlot_p> m_ur = main->retrieve_northeast();
  const std::shared_ptr<CSlot_p> m_lr = main->retrieve_southeast();
  if (!m_ul || !m_ur || !m_lr)
    BOTEX_THROW(BE_GENERIC, botex_info_json("tray " + tag_ + ": the main tray has no corners: open it first"));
  const int32_t main_cols = options_get_io_tray_cols();
  if (main_cols < 2)
    BOTEX_THROW(BE_GENERIC,
                botex_info_json("tray " + tag_ + ": the main tray has a single column, so there is no pitch to derive the corners from"));

  CManualTray::conf_load();  // refuses while this tray has no corners

  const ka_point_t mul = *m_ul;
  const ka_point_t mur = *m_ur;
  const ka_point_t mlr = *m_lr;
  ka_point_t u;
  {
    // The corner is copied under the lock, which is released before the second manual load takes
    // it again.
    std::lock_guard<std::mutex> lock(tray_mutex_);
    if (!upper_left_) BOTEX_THROW(BE_GENERIC, botex_info_json("tray " + tag_ + " has no corners: open it before loading it"));
    u = *upper_left_;
  }
  const int32_t rows = options_get_io_ancillary_tray_rows();
  // The main tray's height becomes this tray's width, and its column pitch the row pitch. With
  // main corners (0,0), (90,0), (90,50) and 10 columns, d is 50 and p is -10; from u (200,10) with
  // 4 rows, right_x is 150 and lower_y is -20.
  const double d = mlr.y() - mur.y();
  const double p = (mul.x() - mur.x()) / (main_cols - 1);
  const double right_x = u.x() - d;
  const double lower_y = u.y() + (rows - 1) * p;
  // A non-finite u.x() or u.y() carries into right_x or lower_y, so only z needs its own test.
  if (!std::isfinite(right_x) || !std::isfinite(lower_y) || !std::isfinite(u.z()))
    BOTEX_THROW(BE_GENERIC, botex_info_json("tray " + tag_ + ": the derived corners are not finite"));

  options_io_put_text(corner_ord_key(upper_left_name), position_text(u.x(), u.y(), u.z()));
  options_io_put_text(corner_ord_key(upper_right_name), position_text(right_x, u.y(), u.z()));
  options_io_put_text(corner_ord_key(lower_right_name), position_text(right_x, lower_y, u.z()));

  CManualTray::conf_load();
}

int CAncillaryTray::Open() {
  CManualTray::Open();
  std::lock_guard<std::mutex> lock(tray_mutex_);
  if (upper_right_) upper_right_->camera_reachable_set(false);
  if (lower_right_) lower_right_->camera_reachable_set(false);
  return 0;
}

void CAncillaryTray::eXchng() {
  BOTEX_THROW(BE_GENERIC, botex_info_json(translate_text("Please replace the {1} with a new one.", tag_)));
}

int CAncillaryTray::EndPlace() { return 0; }

int CAncillaryTray::Row() { return options_get_io_ancillary_tray_rows(); }
int CAncillaryTray::Col() { return options_get_io_ancillary_tray_cols(); }
std::string CAncillaryTray::Dir() { return conf_ancillary_tray_direction(); }

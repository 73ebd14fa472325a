/*
 * Works out three corner positions of a tray from one stored corner, its size and its row and
 * column counts, and stores them as options before CManualTray loads its own settings. Begin
 * repeats this each time, ahead of build, calc and rehash, so changed options take effect there.
 * Row and Col return the counts conf_load last read.
 */
#include "media/kio_trash_tray.h"

#include <fmt/format.h>

#include "config/config.h"
#include "core/botex.h"
#include "core/debug.h"
#include "core/ka_head_parse.h"
#include "core/locale.h"
#include "options/options.h"

CTrashTray::CTrashTray(const std::string& name, const std::string& tag) : CManualTray(name, tag) {}

CTrashTray::~CTrashTray() = default;

double CTrashTray::z_place_gap() { return 0.0; }
double CTrashTray::z_pick_gap() { return 0.0; }
double CTrashTray::Pick_Angle() { return 0.0; }
double CTrashTray::Place_Angle() { return options_get_io_place_angle_at_ng(); }

void CTrashTray::conf_load() {
  // Everything is read before anything is written, so a bad value leaves the stored
  // corners as they were.
  const ka_point_p corner = ka_point_parse(options_get_ng_corner_ord());
  const double width = options_get_io_trashtray_width();
  const double height = options_get_io_trashtray_height();
  const int32_t rows = options_get_io_trashtray_rows();
  const int32_t cols = options_get_io_trashtray_cols();
  ng_rows_ = rows;
  ng_cols_ = cols;
  BOT_LOG(debug) << tag_ << "/ng/row: " << rows;
  BOT_LOG(debug) << tag_ << "/ng/col " << cols;

  // The width spans the first column to the last, so 4 columns over 90 are 30 apart. A single
  // column has no spacing, and the test avoids dividing by zero.
  const double dx = cols == 1 ? 0.0 : width / (cols - 1);
  const double dy = rows == 1 ? 0.0 : height / (rows - 1);
  const double x0 = corner->x(), y0 = corner->y(), z0 = corner->z();
  // X falls from the left column to the right one, Y grows from the top row down.
  const double x_right = x0 - (cols - 1) * dx;
  const double y_bottom = y0 + (rows - 1) * dy;
  auto text = [](double x, double y, double z) { return fmt::format("{:.3f} {:.3f} {:.3f}", x, y, z); };
  // Corners are stored as text rounded to three decimals.
  options_io_put_text(corner_ord_key(upper_left_name), text(x0, y0, z0));
  options_io_put_text(corner_ord_key(upper_right_name), text(x_right, y0, z0));
  options_io_put_text(corner_ord_key(lower_right_name), text(x_right, y_bottom, z0));

  CManualTray::conf_load();
}

void CTrashTray::Begin() {
  conf_load();
  build();
  calc();
  rehash();
}

void CTrashTray::eXchng() {
  // In unattended mode the exchange passes silently instead of stopping with a request to replace
  // the tray.
  if (conf_ng_unattended()) return;
  BOTEX_THROW(BE_GENERIC, botex_info_json(translate_text("Please replace the {1} with a new one.", tag_)));
}

int CTrashTray::EndPlace() { return 0; }

int CTrashTray::Row() { return ng_rows_; }
int CTrashTray::Col() { return ng_cols_; }
std::string CTrashTray::Dir() { return conf_ng_tray_direction(); }

#include "motion/ka_motion_init.h"

#include <atomic>
#include <map>

#include <boost/filesystem/operations.hpp>
#include <fmt/format.h>
#include <json/value.h>

#include "config/config.h"
#include "core/botex.h"
#include "core/debug.h"
#include "core/locale.h"
#include "core/utils.h"
#include "core/machine_id.h"
#include "core/machine_models.h"
#include "core/paths.h"
#include "lua/scriptify.h"
#include "motion/api_comizoa.h"
#include "motion/ka_motion.h"

namespace {

// Set once the card has opened for motion_init, cleared by the motion_uninit that takes it
// down: a shutdown after a bring-up that never opened the card, or a second shutdown, leaves
// the card alone.
std::atomic<bool> motion_card_open{false};

// Axes 0 to 2 are X, Y and Z of the head; the axes that turn the nozzles (the model's catalogue
// row) are rotary, the others unused.
const std::map<int, motion_axis_list>& axis_table() {
  static const std::map<int, motion_axis_list> table = [] {
    std::map<int, motion_axis_list> t;
    for (const model_row& model : model_rows()) {
      motion_axis_list axes;
      axes.fill(motion_axis_kind::none);
      for (int axis = 0; axis < 3; ++axis) axes[axis] = motion_axis_kind::linear;
      for (int axis : model.nozzle_axes)
        if (axis >= 0) axes[axis] = motion_axis_kind::rotary;
      t.emplace(model.code, axes);
    }
    return t;
  }();
  return table;
}

// Both kinds differ only in the output mode, the input mode and MIO property 0.
void setup_axis(int axis, int32_t out_mode, int32_t in_mode, int32_t mio0) {
  motion_check_rc(_cmmCfgSetOutMode(axis, out_mode));
  motion_check_rc(_cmmCfgSetUnitDist(axis, 1.0));
  motion_check_rc(_cmmCfgSetUnitSpeed(axis, 1.0));
  motion_check_rc(_cmmCfgSetInMode(axis, in_mode, 0));
  motion_check_rc(_cmmCfgSetMioProperty(axis, 0, mio0));
  for (int32_t p = 1; p <= 28; ++p) motion_check_rc(_cmmCfgSetMioProperty(axis, p, 0));
  // Disabled and wide: homing writes the real limits later.
  motion_check_rc(_cmmCfgSetSoftLimit(axis, 0, -99999999.0, 99999999.0));
  motion_check_rc(_cmmHomeSetConfig(axis, 1, 0, 10000.0, 1000.0));
  motion_check_rc(_cmmHomeSetSpeedPattern(axis, 2, 10000.0, 100000.0, 100000.0, 1000.0));
  motion_check_rc(_cmmCfgSetSpeedRange(axis, 655350.0));
  motion_check_rc(_cmmSxOptSetIniSpeed(axis, 0.0));
  motion_check_rc(_cmmCfgSetSpeedPattern(axis, 2, 10000.0, 100000.0, 100000.0));
  motion_check_rc(_cmmIntSetMask(axis, 0));
}

}  // namespace

const motion_axis_list* motion_axes_of(int machine_code) {
  auto it = axis_table().find(machine_code);
  return it == axis_table().end() ? nullptr : &it->second;
}

void motion_setup_linear_axis(int axis) { setup_axis(axis, 4, 2, 1); }

void motion_setup_rotary_axis(int axis) { setup_axis(axis, 0, 4, 0); }

boost::filesystem::path motion_ems_path() {
  return path_work() / ("machine" + machine_code_s() + "_extra_motion_setup.lua");
}

void motion_error_callback() { BOT_LOG(debug) << " *motion error callback* "; }

void motion_init() {
  scope_tracer tracer("motion_init");
  if (!_cmmGnDeviceLoad) BOTEX_THROW(BE_GENERIC, botex_info_json("_cmmGnDeviceLoad == 0"));

  if (_cmmGnDeviceLoad(1, nullptr) != 0) BOTEX_THROW(BE_COMIZOA, cmm_last_error_json());
  motion_card_open.store(true);

  const motion_axis_list* axes = motion_axes_of(machine_code());
  if (!axes)
    BOTEX_THROW(BE_GENERIC, botex_info_json(fmt::format("Motion will not be initialized properly for machine::{}",
                                             machine_code_s())));
  for (int axis = 0; axis < static_cast<int>(axes->size()); ++axis) {
    const motion_axis_kind kind = (*axes)[axis];
    if (kind == motion_axis_kind::none) continue;
    BOT_LOG(trace) << fmt::format("setting up axis {}.", axis);
    if (kind == motion_axis_kind::linear)
      motion_setup_linear_axis(axis);
    else
      motion_setup_rotary_axis(axis);
  }

  // The site's own card set-up, after ours so that it may change anything.
  const boost::filesystem::path ems = motion_ems_path();
  boost::system::error_code ec;
  if (boost::filesystem::symlink_status(ems, ec).type() != boost::filesystem::file_not_found &&
      !ec) {
    BOT_LOG(trace) << "Found and loading ems.";
    lua_slurp(ems);
  }

  int32_t available = 0;
  int32_t defined = 0;
  _cmmAdvGetNumAvailAxes(&available);
  _cmmAdvGetNumDefinedAxes(&defined);
  BOT_LOG(trace) << fmt::format("_cmmAdvGetNumAvailAxes({}), _cmmAdvGetNumDefinedAxes({}).", available, defined);
  if (available != defined) {
    BOT_LOG(warning) << translate("Axis number is not matched.");
    BOT_LOG(warning) << fill1(translate("defined number: {1}"), std::to_string(defined));
    BOT_LOG(warning) << fill1(translate("Available number: {1}"), std::to_string(available));
    if (!conf_motion_ignore_axis_check())
      BOTEX_THROW(BE_GENERIC, botex_info_json("Motion / cmmGnInitFromFile(conf.c_str()) != cmERR_NONE"));
  }

  for (int32_t axis = 0; axis < available; ++axis) _cmmGnSetServoOn(axis, 1);
  // Replaces the mask 0 of the per-axis set-up, on every axis whatever the model uses.
  for (int32_t axis = 0; axis < 8; ++axis) _cmmIntSetMask(axis, 1);
  _cmmIntHandlerEnable(1);
  _cmmIntHandlerSetup(2, &motion_error_callback, 0, nullptr);
}

void motion_uninit() {
  if (!motion_card_open.exchange(false)) return;
  if (!_cmmIntHandlerEnable) return;
  _cmmIntHandlerEnable(0);
  int32_t available = 0;
  int32_t defined = 0;
  _cmmAdvGetNumAvailAxes(&available);
  _cmmAdvGetNumDefinedAxes(&defined);
  for (int32_t axis = 0; axis < available; ++axis) _cmmGnSetServoOn(axis, 0);
  // The card library shows its own error to the operator; shutdown goes on.
  if (_cmmGnDeviceUnload() != 0) _cmmErrShowLast(nullptr);
}

// Homing of the head: the readiness checks with their advice, the three homing moves and the
// counter dump with the travel limits and counters set around them.
#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/botex.h"
#include "core/debug.h"
#include "core/locale.h"
#include "core/machine_id.h"
#include "core/machine_models.h"
#include "head/ka_head.h"
#include "head/ka_head_clock.h"
#include "motion/api_comizoa.h"
#include "motion/ka_motion.h"
#include "motion/mileage.h"

namespace {

// Fixed card axes of the homing moves.
constexpr int kAxisX = 0;
constexpr int kAxisY = 1;
constexpr int kAxisZ = 2;
constexpr int kAxisR = 3;

// 60 s in ticks of 100 ns.
constexpr int64_t kProbeTimeoutTicks = 600000000;

[[noreturn]] void refuse(const std::string& info) { BOTEX_THROW(BE_GENERIC, botex_info_json(info)); }

[[noreturn]] void refuse_with_advice(const char* check, const char* advice) {
  refuse(translate(check) + " / " + translate(advice));
}

// A refused homing call: the card library shows its last error, then the error is thrown.
void check_homing_rc(int rc) {
  if (rc == 0) return;
  _cmmErrShowLast(nullptr);
  motion_check_rc(rc);
}

bool homes_rotation_axis() {
  const model_row* row = model_row_of(machine_code());
  return row && row->homes_r_axis;
}

// "axis: <a> comm cnt: <v>" and so on for every axis the card has. The value is set once per
// list, so a read the card refuses repeats the value before it.
void dump_counters(std::ostringstream& out) {
  static const char* const names[] = {" comm cnt: ", " feed cnt: ", " dev cnt: ", " gen cnt: "};
  int32_t axes = 0;
  _cmmAdvGetNumAvailAxes(&axes);
  int32_t value = 0;
  for (int32_t a = 0; a < axes; ++a)
    for (int c = 0; c < 4; ++c) {
      _cmmStGetCount(a, c, &value);
      out << "axis: " << a << names[c] << value << "\n";
    }
}

}  // namespace

void CKaHead::homing_checks() {
  if (!servo_ready()) refuse_with_advice("servo_ready() failed", "Please check servo status.");
  if (!machine_door_ensured()) refuse_with_advice("IsDoorClosed() failed", "Please secure the door.");
  if (!machine_air_ensured()) refuse_with_advice("IsAirGood() failed", "Please check air supply.");
  if (!nozzle_ready()) refuse_with_advice("nozzle_ready() failed", "Please check nozzle status.");
}

void CKaHead::run_probe(const std::function<int()>& start, const std::function<bool()>& done,
                        const std::vector<int>& axes, const char* timeout_text) {
  check_homing_rc(start());
  const uint64_t t0 = head_ticks_100ns();
  try {
    for (;;) {
      if (done()) return;
      homing_checks();
      if (static_cast<int64_t>(head_ticks_100ns() - t0) > kProbeTimeoutTicks) refuse(translate(timeout_text));
    }
  } catch (...) {
    // A homing move left running would go on after its caller has given up on it.
    for (int axis : axes)
      if (const int rc = _cmmSxStopEmg(axis); rc != 0)
        BOT_LOG(error) << "stopping axis " << axis << " failed: " << cmm_last_error_json()["info"].asString();
    throw;
  }
}

void CKaHead::probe_r() {
  run_probe([] { return _cmmHomeMoveStart(kAxisR, 0); },
            [] {
              int32_t busy = 1;
              check_homing_rc(_cmmHomeIsBusy(kAxisR, &busy));
              return busy == 0;
            },
            {kAxisR}, "Failed to probe r, timeout error.");
  sig_head_r1(get_r1());
}

void CKaHead::probe_z() {
  run_probe([] { return _cmmHomeMoveStart(kAxisZ, 0); },
            [] {
              int32_t busy = 1;
              check_homing_rc(_cmmHomeIsBusy(kAxisZ, &busy));
              return busy == 0;
            },
            {kAxisZ}, "Failed to probe z, timeout error.");
  sig_head_z(get_z());
}

void CKaHead::probe_xy() {
  static const int32_t axes[2] = {kAxisX, kAxisY};
  static const int32_t directions[2] = {0, 0};
  run_probe([] { return _cmmHomeMoveAllStart(2, axes, directions); },
            [] { return ka_homing_done_count(axes, axes + 2) == 2; }, {kAxisX, kAxisY},
            "Failed to probe xy, timeout error.");
  sig_head_x(get_x());
  sig_head_y(get_y());
}

int CKaHead::HomeProbe() {
  std::lock_guard<ka_head_mutex> lock(head_lock_);
  homing_checks();
  for (int axis : {kAxisX, kAxisY, kAxisZ}) _cmmCfgSetSoftLimit(axis, 0, -10.0, 9999999.0);
  const ka_nozzle_list& list = nozzles_;
  for (const auto& nozzle : list)
    if (nozzle && !nozzle->cylinder_sensor())
      refuse(translate("Failed to check cylinder sensor.") + " / " +
             translate_text("Cylinder of Nozzle: {1} is not in right position.", nozzle->index() + 1));
  if (homes_rotation_axis()) {
    BOT_LOG(debug) << "Probing r";
    probe_r();
  }
  BOT_LOG(debug) << "Probing z";
  probe_z();
  BOT_LOG(debug) << "Probing xy";
  probe_xy();

  std::ostringstream dump;
  dump << "axis counter(s):\n";
  dump_counters(dump);
  for (int axis : {kAxisX, kAxisY, kAxisZ}) _cmmCfgSetSoftLimit(axis, 1, -500.0, 9999999.0);
  const int head_axes[3] = {axis_of(axis_x_)->axis(), axis_of(axis_y_)->axis(), axis_of(axis_z_)->axis()};
  for (int counter : {0, 1})
    for (int axis : head_axes) _cmmStSetCount(axis, counter, 0);
  dump << "axis counter after reset.\n";
  dump_counters(dump);
  BOT_LOG(trace) << dump.str();
  emit_positions();
  return 0;
}

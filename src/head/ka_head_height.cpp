// The height probe: the nozzle goes down with suction on while Z creeps downward at a constant
// speed, until the nozzle's vacuum sensor reports that a surface (or a chip on it) closes the
// tip. The Z position at that instant is the height. The whole probe runs under the head lock.
#include <chrono>
#include <cstdint>
#include <random>
#include <string>

#include <boost/thread/thread.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "config/config.h"
#include "core/botex.h"
#include "core/debug.h"
#include "core/locale.h"
#include "head/ka_head.h"
#include "head/ka_head_clock.h"
#include "motion/api_comizoa.h"
#include "motion/ka_motion.h"
#include "motion/mileage.h"
#include "options/options.h"

namespace {

using ticks_100ns = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;

// 60 s of search; exactly this much still goes on.
constexpr int64_t kSearchTicks = 600000000;
// How long the cylinder may take to come home after the probe raised it.
constexpr std::chrono::seconds kCylinderBound{5};

}  // namespace

void CKaHead::probe_failed(const char* text) { BOTEX_THROW(BE_GENERIC, botex_info_json(translate(text))); }

const char* CKaHead::probe_round_failure(double z_limit) {
  double z = 0.0;
  current_xyz(nullptr, nullptr, &z);
  // Written so that a limit that is not a number stops the search instead of disabling it.
  if (!(z < z_limit)) return "Failed to probe height, z over limit.";
  if (!machine_door_ensured()) return "Failed to probe height, door is not secured.";
  if (!machine_air_ensured()) return "Failed to probe height, air is not good.";
  if (!servo_ready()) return "Failed to probe height, servo error.";
  return nullptr;
}

int CKaHead::auto_height(const ka_point_p&, double z_limit, double& height, int nozzle) {
  std::lock_guard<ka_head_mutex> lock(head_lock_);
  scope_tracer tracer("CKaHead::auto_height");
  const std::shared_ptr<CKaNozzle> n = nozzle_at(nozzle);
  // Not ready: nothing has moved, and the guards have logged why.
  if (!machine_ready()) return -1;

  n->rotate_wait();
  BOT_LOG(debug) << "Using z_limit: " << z_limit;
  // Clear the tip, then lower it with suction on.
  n->suck();
  ka_sleep_us(2000000);
  n->puff();
  ka_sleep_us(1000000);
  n->shut();
  n->suck();
  n->cylinder_down(true, true);
  ka_sleep_us(500000);

  const auto z_axis = axis_of(axis_z_);
  const CLinearAxis& az = *z_axis;
  motion_set_speed(az.axis(),
                   motion_scale_speed_cfg(speed_cfg_t{-1, 1.0, 1.0, 1.0}, options_get_motion_auto_height_cfg_axis_z()));

  // Stops Z, blows the tip clear, raises the nozzle and takes Z back to the raise height.
  bool stopped = false;
  auto stop = [&] {
    stopped = true;
    _cmmSxStopEmg(az.axis());
    n->puff();
    ka_sleep_us(50000);
    n->shut();
    ka_sleep_us(100000);
    n->cylinder_up(true, false);
    motion_set_speed(az.axis(), motion_scale_speed_cfg(motion_speed_cfg_z(), options_get_motion_move_cfg_axis_z()));
    _z_to(conf_zero_z(), 1);
    ka_sleep_us(100000);
  };
  auto fail = [&](const char* text) {
    stop();
    probe_failed(text);
  };

  double found = 0.0;
  try {
    // From here on Z drives downward: no way out may leave it moving.
    _cmmSxVMoveStart(az.axis(), 1);
    const int64_t t0 = static_cast<int64_t>(head_ticks_100ns());
    if (conf_comizoa_fake()) {
      std::mt19937 draw(static_cast<std::mt19937::result_type>(head_ticks_100ns()));
      _z_to(std::generate_canonical<double, 53>(draw) * static_cast<double>(conf_fake_autoheight_max()), 1);
    }
    if (!n->is_sucked()) {
      do {
        if (!conf_comizoa_fake()) {
          boost::this_thread::interruption_point();
          head_sleep(std::chrono::milliseconds(2));
        }
        if (const char* text = probe_round_failure(z_limit)) fail(text);
        const int64_t now = static_cast<int64_t>(head_ticks_100ns());
        if (now - t0 > kSearchTicks) {
          stop();
          BOT_LOG(error) << fmt::format("time out: {}, {}, {}", ticks_100ns(t0), ticks_100ns(now), ticks_100ns(now - t0));
          probe_failed("Failed to probe height, timeout error.");
        }
      } while (!n->is_sucked());
    }
    current_xyz(nullptr, nullptr, &found);
    stop();
  } catch (...) {
    // The stop routine runs once; its own failure replaces the error on its way out.
    if (!stopped) stop();
    throw;
  }

  const auto start = head_steady_now();
  while (!n->cylinder_sensor()) {
    if (head_steady_now() - start >= kCylinderBound) probe_failed("Failed to probe height, cylinder error.");
    ka_sleep_us(50000);
  }
  height = found;
  emit_positions();
  return 0;
}

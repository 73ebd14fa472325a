// The variant head's height probe and its Z guard. The probe cycles the nozzle air, brings Z to
// the safe height, then drives Z down at a constant speed with suction on until the vacuum trips
// on the surface; the Z read then is the height. It holds the head lock for its whole run, and Z
// is never left moving: every way out after the descent started runs the set's retract once.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include <boost/thread/thread.hpp>
#include <fmt/format.h>

#include "config/config.h"
#include "core/debug.h"
#include "core/locale.h"
#include "machine/ka_head_tq02.h"
#include "media/ka_socket.h"
#include "motion/api_comizoa.h"
#include "motion/ka_motion.h"
#include "motion/mileage.h"
#include "options/options.h"

namespace {

// 60 s of descent in 100-ns ticks; exactly this much still goes on.
constexpr int64_t kDescentTicks = 600000000;
// How long the clamp may take to report in position after the retract.
constexpr std::chrono::seconds kClampBound{5};

void pause_ms(int64_t ms) { ka_sleep_us(ms * 1000); }

// The poll pauses: interruption points that the simulated card skips.
void poll_pause(std::chrono::milliseconds d) {
  if (conf_comizoa_fake()) return;
  boost::this_thread::interruption_point();
  head_sleep(d);
}

}  // namespace

int CKaHead_brellund::auto_height_110(const ka_point_p& target, double z_limit, double& out_z, int nozzle) {
  return probe(true, target, z_limit, out_z, nozzle);
}

int CKaHead_brellund::auto_height_111(const ka_point_p& target, double z_limit, double& out_z, int nozzle) {
  return probe(false, target, z_limit, out_z, nozzle);
}

bool CKaHead_brellund::z_in_safe_zone() {
  double z = 0.0;
  current_xyz(nullptr, nullptr, &z);
  const double safe = conf_safe_z();
  if (!(z > safe)) return true;
  BOT_LOG(error) << "current z: " << z << " safe: " << safe;
  BOT_LOG(error) << translate("ACTION GUARD: Z axis is not in safe zone.");
  return false;
}

void CKaHead_brellund::probe_retract_110(CKaNozzle& nozzle) {
  const int z_axis = axis_of(axis_z_)->axis();
  _cmmSxStopEmg(z_axis);
  nozzle.puff();
  pause_ms(50);
  nozzle.shut();
  pause_ms(100);
  nozzle.clamp_off(true);
  motion_set_speed(z_axis, motion_scale_speed_cfg(motion_speed_cfg_z(), options_get_motion_move_cfg_axis_z()));
  _z_to(conf_zero_z(), 1);
  pause_ms(100);
}

void CKaHead_brellund::probe_retract_111(CKaNozzle& nozzle) {
  const int z_axis = axis_of(axis_z_)->axis();
  _cmmSxStopEmg(z_axis);
  nozzle.puff();
  pause_ms(50);
  nozzle.shut();
  pause_ms(200);
  motion_set_speed(z_axis, motion_scale_speed_cfg(motion_speed_cfg_z(), options_get_motion_move_cfg_axis_z()));
  _z_to(conf_zero_z(), 1);
  nozzle.clamp_off(true);
  pause_ms(100);
}

int CKaHead_brellund::probe(bool first_set, const ka_point_p& target, double z_limit, double& out_z, int nozzle) {
  std::lock_guard<ka_head_mutex> lock(head_lock_);
  const std::shared_ptr<CKaNozzle> n = nozzle_at(nozzle);
  // Not ready: nothing has moved, and the guards have logged why.
  if (!servo_ready() || !machine_door_ensured() || !machine_air_ensured() || !z_in_safe_zone() || !nozzle_ready())
    return -1;

  n->rotate_wait();
  BOT_LOG(debug) << "Using z_limit: " << z_limit;
  n->suck();
  pause_ms(2000);
  n->puff();
  pause_ms(1000);
  n->shut();
  _z_to(conf_safe_z(), 1);
  n->suck();
  const bool socket = dynamic_cast<const CSocket*>(target.get()) != nullptr;
  if (first_set) {
    if (!socket) {
      n->clamp_on(true);
      pause_ms(500);
    }
  } else {
    if (socket) {
      n->clamp_on(true);
      pause_ms(500);
    }
    if (conf_use_air_flow_meter()) pause_ms(100);
  }
  const int z_axis = axis_of(axis_z_)->axis();
  motion_set_speed(z_axis,
                   motion_scale_speed_cfg(speed_cfg_t{-1, 1.0, 1.0, 1.0}, options_get_motion_auto_height_cfg_axis_z()));

  bool retracted = false;
  auto retract = [&] {
    retracted = true;
    if (first_set)
      probe_retract_110(*n);
    else
      probe_retract_111(*n);
  };
  auto fail = [&](const char* text) {
    retract();
    probe_failed(text);
  };

  try {
    _cmmSxVMoveStart(z_axis, 1);
    const int64_t t0 = static_cast<int64_t>(head_ticks_100ns());
    while (!n->is_sucked()) {
      poll_pause(std::chrono::milliseconds(2));
      if (const char* text = probe_round_failure(z_limit)) fail(text);
      const int64_t now = static_cast<int64_t>(head_ticks_100ns());
      if (now - t0 > kDescentTicks) {
        BOT_LOG(error) << fmt::format("time out: {}, {}, {}", t0, now, now - t0);
        fail("Failed to probe height, timeout error.");
      }
    }
    if (!first_set) BOT_LOG(debug) << "autoheight done.";
    current_xyz(nullptr, nullptr, &out_z);
  } catch (...) {
    // Z may be moving: the retract runs once, and its own failure replaces the error.
    if (!retracted) retract();
    throw;
  }
  retract();

  const auto start = head_steady_now();
  while (!n->clamp_released()) {
    if (head_steady_now() - start >= kClampBound) probe_failed("Failed to probe height, clamp error.");
    if (first_set)
      pause_ms(50);
    else
      poll_pause(std::chrono::milliseconds(50));
  }
  return 0;
}

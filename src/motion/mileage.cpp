/*
 * Keeps one set of travel totals in memory behind a mutex: loaded from the running store, grown by
 * each move, and copied out whole for saving or reading. Loading replaces the totals, so moves
 * added before it are lost. Separately, two checks read card inputs for air and door.
 */
#include "motion/mileage.h"

#include <cmath>
#include <mutex>

#include "config/config.h"
#include "core/debug.h"
#include "motion/api_comizoa.h"
#include "records/running.h"

namespace mileage {

namespace {

// The head moves from the engine and the task threads, the engine saves, the query route reads.
std::mutex values_mutex;
values_t values;

}  // namespace

void mileage_init() {
  scope_tracer tracer("mileage::mileage_init");
  values_t loaded;
  loaded.x = running_get_double("mileage_x", 0.0);
  loaded.y = running_get_double("mileage_y", 0.0);
  loaded.xy = running_get_double("mileage_xy", 0.0);
  loaded.z = running_get_double("mileage_z", 0.0);
  loaded.times_z = static_cast<int32_t>(running_get_int("times_z", 0));
  loaded.times_xy = static_cast<int32_t>(running_get_int("times_xy", 0));
  std::lock_guard<std::mutex> lock(values_mutex);
  values = loaded;
}

void mileage_save() {
  // Works on a copy, so moves need not wait for the store; one added meanwhile counts at the next
  // save.
  const values_t v = mileage_values();
  running_set_double("mileage_x", v.x);
  running_set_double("mileage_y", v.y);
  running_set_double("mileage_xy", v.xy);
  running_set_double("mileage_z", v.z);
  running_set_int("times_z", v.times_z);
  running_set_int("times_xy", v.times_xy);
}

void add_xy_move(double cx, double cy, double tx, double ty) {
  const double dx = tx - cx;
  const double dy = ty - cy;
  std::lock_guard<std::mutex> lock(values_mutex);
  // A move from (0, 0) to (3, 4) adds 5 here, 3 to x and 4 to y.
  values.xy += std::sqrt(dx * dx + dy * dy);
  values.x += std::fabs(dx);
  values.y += std::fabs(dy);
  // Wraps like the 32-bit counter it is rather than overflowing.
  values.times_xy = static_cast<int32_t>(static_cast<uint32_t>(values.times_xy) + 1u);
}

void add_z_move(double cz, double tz) {
  std::lock_guard<std::mutex> lock(values_mutex);
  values.z += std::fabs(tz - cz);
  // After 2147483647 comes -2147483648.
  values.times_z = static_cast<int32_t>(static_cast<uint32_t>(values.times_z) + 1u);
}

values_t mileage_values() {
  std::lock_guard<std::mutex> lock(values_mutex);
  return values;
}

}  // namespace mileage

namespace {

bool input_on(int32_t channel) {
  // The result code is dropped, so a call that leaves this untouched reads as off.
  int32_t state = 0;
  _cmmDiGetOne(channel, &state);
  return state == 1;
}

}  // namespace

// The input is read only when the check is configured.
bool machine_air_ensured() { return !conf_machine_air_ensure() || input_on(conf_air_sensor_i()); }

bool machine_door_ensured() { return !conf_machine_door_ensure() || input_on(conf_door_sensor_i()); }

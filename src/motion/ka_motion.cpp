#include "motion/ka_motion.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <json/value.h>

#include "config/config.h"
#include "core/botex.h"
#include "core/convert.h"
#include "core/debug.h"
#include "core/io_service.h"
#include "core/json_utils.h"
#include "core/parsed_texts.h"
#include "core/utils.h"
#include "motion/api_comizoa.h"
#include "motion/ka_motion_timer.h"
#include "options/options.h"

const char* const motion_default_speed_cfg = "-1 0.1 0.1 0.1";

namespace {

// Read by the head's move guards on any thread while the timer and probe-home write it.
std::atomic<bool> machine_safe{false};

// Start, stop and the boot/shutdown sequences replace and read the timer; keep them apart.
std::mutex timer_mutex;
std::shared_ptr<boost::asio::steady_timer> safety_timer;
// Timers that stop or a restart cancelled, under timer_mutex. A tick already running at that
// moment has no wait to cancel; it finds its timer here and does not start another.
std::vector<std::weak_ptr<boost::asio::steady_timer>> retired_timers;

bool retired(const std::shared_ptr<boost::asio::steady_timer>& timer) {
  for (const auto& t : retired_timers)
    if (t.lock() == timer) return true;
  return false;
}

void retire(const std::shared_ptr<boost::asio::steady_timer>& timer) {
  timer->cancel();
  std::erase_if(retired_timers, [](const auto& t) { return t.expired(); });
  if (!retired(timer)) retired_timers.push_back(timer);
}

constexpr std::chrono::seconds kTick{1};

// The card's last error is read twice: once for the log line, once for the payload.
[[noreturn]] void throw_card_error(const char* file, int line) {
  Json::Value logged = cmm_last_error_json();
  if (klog::enabled(klog::error)) {
    klog::record rec(klog::error, file, line);
    rec.stream() << "BRAVE [" << bot_error_name(BE_COMIZOA) << "] " << log_quote_lines(json_to_string(logged));
  }
  throw botex(BE_COMIZOA, cmm_last_error_json(), file, line);
}

// The conversions' own texts, also for a field that is a number followed by other characters.
int32_t whole_int(const std::string& field) {
  std::size_t used = 0;
  int value = conv::stoi(field, &used);
  if (used != field.size()) throw std::invalid_argument("invalid stoi argument");
  return value;
}

double whole_double(const std::string& field) {
  std::size_t used = 0;
  double value = conv::stod(field, &used);
  if (used != field.size()) throw std::invalid_argument("invalid stod argument");
  return value;
}

speed_cfg_t parse_speed_cfg(const std::string& text, bool& four_fields) {
  std::vector<std::string> fields = split_fields(text);
  four_fields = fields.size() == 4;
  if (!four_fields) BOT_LOG(fatal) << "check vs.size() == 4 failed. ";
  // Never read past the last field: a short text is refused outright.
  if (fields.size() < 4) BOTEX_THROW(BE_GENERIC, botex_info_json(fmt::format("bad speed profile: \"{}\"", text)));
  speed_cfg_t out;
  out.mode = whole_int(fields[0]);
  out.spd = whole_double(fields[1]);
  out.acc = whole_double(fields[2]);
  out.dec = whole_double(fields[3]);
  return out;
}

// The profile of a text, parsed once: the configured texts change only with the configuration,
// and the head asks for a profile at every move. A text that does not parse cleanly (its record
// written at each parse) is parsed at each use.
speed_cfg_t parsed_speed_cfg(const std::string& text) {
  // Never destroyed: a move may run at exit.
  static auto* const parsed = new parsed_texts<speed_cfg_t>;
  return parsed->get(text, [](const std::string& t, bool& keep) { return parse_speed_cfg(t, keep); });
}

speed_cfg_t speed_cfg_for(int machine_speed, std::string (*slow)(), std::string (*medium)(),
                          std::string (*fast)()) {
  std::string text = motion_default_speed_cfg;
  switch (machine_speed) {
    case 0: text = slow(); break;
    case 1: text = medium(); break;
    case 2: text = fast(); break;
    default: break;
  }
  return parsed_speed_cfg(text);
}

// A scaled value the card may take: finite and above 100.
bool usable(double v) { return std::isfinite(v) && v > 100.0; }

void append_bits(std::string& out, uint32_t word) {
  for (int bit = 31; bit >= 0; --bit) out += fmt::format("{:>3}", (word >> bit) & 1u);
}

struct named_bit {
  const char* name;
  int bit;
};

constexpr named_bit kStatusBits[] = {
    {"RDY", 0}, {"ALM", 1},  {"ELP", 2},  {"ELN", 3},  {"ORG", 4},  {"DIR", 5},
    {"RSV1", 6}, {"PCS", 7}, {"ERC", 8},  {"EZ", 9},   {"LTC", 11}, {"SD", 12},
    {"INP", 13}, {"DRP", 14}, {"DRN", 15}, {"STA", 16}, {"STP", 17}, {"SVON", 18},
};

void arm(const std::shared_ptr<boost::asio::steady_timer>& timer, const std::shared_ptr<int32_t>& counter) {
  timer->async_wait(
      [timer, counter](const boost::system::error_code& error) { machine_safe_update(error, timer, counter); });
}

}  // namespace

void motion_check_rc(int rc) {
  if (rc == 0) return;
  throw_card_error(__FILE__, __LINE__);
}

speed_cfg_t motion_parse_speed_cfg(const std::string& text) {
  bool four_fields = false;
  return parse_speed_cfg(text, four_fields);
}

speed_cfg_t motion_speed_cfg_x(int machine_speed) {
  return speed_cfg_for(machine_speed, conf_speed_slow_axis_x_cfg, conf_speed_medium_axis_x_cfg,
                       conf_speed_fast_axis_x_cfg);
}
speed_cfg_t motion_speed_cfg_y(int machine_speed) {
  return speed_cfg_for(machine_speed, conf_speed_slow_axis_y_cfg, conf_speed_medium_axis_y_cfg,
                       conf_speed_fast_axis_y_cfg);
}
speed_cfg_t motion_speed_cfg_z(int machine_speed) {
  return speed_cfg_for(machine_speed, conf_speed_slow_axis_z_cfg, conf_speed_medium_axis_z_cfg,
                       conf_speed_fast_axis_z_cfg);
}
speed_cfg_t motion_speed_cfg_r(int machine_speed) {
  return speed_cfg_for(machine_speed, conf_speed_slow_axis_r_cfg, conf_speed_medium_axis_r_cfg,
                       conf_speed_fast_axis_r_cfg);
}

speed_cfg_t motion_speed_cfg_x() { return motion_speed_cfg_x(options_get_machine_speed()); }
speed_cfg_t motion_speed_cfg_y() { return motion_speed_cfg_y(options_get_machine_speed()); }
speed_cfg_t motion_speed_cfg_z() { return motion_speed_cfg_z(options_get_machine_speed()); }
speed_cfg_t motion_speed_cfg_r() { return motion_speed_cfg_r(options_get_machine_speed()); }

speed_cfg_t motion_scale_speed_cfg(speed_cfg_t pattern, const triplet_t& profile) {
  pattern.spd *= profile.first;
  pattern.acc *= profile.second;
  pattern.dec *= profile.third;
  return pattern;
}

void motion_set_speed(int axis, speed_cfg_t p) {
  const std::vector<comizoa_limit_t> limits = conf_comizoa_limits();
  if (axis < 0 || axis >= static_cast<int>(limits.size()))
    BOTEX_THROW(BE_GENERIC, botex_info_json(fmt::format("no speed limits for axis {}", axis)));
  const comizoa_limit_t& limit = limits[axis];
  const double speed = limit.veloc_limit * p.spd;
  const double acceleration = limit.accel_limit * p.acc;
  const double deceleration = limit.decel_limit * p.dec;
  // A profile that is not finite is refused like one that is too slow.
  if (!usable(speed) || !usable(acceleration) || !usable(deceleration)) {
    BOT_LOG(error) << fmt::format("{}, {}, {} x {}, {}, {} => {}, {}, {}.", limit.veloc_limit, limit.accel_limit,
                                  limit.decel_limit, p.spd, p.acc, p.dec, speed, acceleration, deceleration);
    BOTEX_THROW(BE_GENERIC, botex_info_json("This is a fatal error!\nspd <= 100.0 || acc <= 100.0 || dec <= 100.0"));
  }
  if (_cmmCfgSetSpeedPattern(axis, p.mode, speed, acceleration, deceleration) != 0)
    throw_card_error(__FILE__, __LINE__);
}

std::string motion_status_text() {
  int32_t di = 0, dout = 0, n = 0;
  _cmmDiGetMulti(0, 32, &di);
  _cmmDoGetMulti(0, 32, &dout);
  _cmmAdvGetNumAvailAxes(&n);
  std::vector<int32_t> status(n > 0 ? n : 0, 0);
  for (int axis = 0; axis < n; ++axis) _cmmStReadMioStatuses(axis, &status[axis]);

  std::string out = "\n I/O:";
  for (int i = 0; i < 32; ++i) out += fmt::format("{:>3}", i);
  out += "\n  DI:";
  append_bits(out, static_cast<uint32_t>(di));
  out += "\n  DO:";
  append_bits(out, static_cast<uint32_t>(dout));
  out += fmt::format("\n{:<15}", "Axis");
  for (int axis = 0; axis < n; ++axis) out += fmt::format("{:>3}", axis);
  for (const auto& b : kStatusBits) {
    out += fmt::format("\n{:<15}", b.name);
    for (int axis = 0; axis < n; ++axis) out += fmt::format("{:>3}", (static_cast<uint32_t>(status[axis]) >> b.bit) & 1u);
  }
  return out;
}

int motion_servo_alarm_axis() {
  // A failed read leaves the count or the status at 0: no axis, or no alarm.
  int32_t n = 0;
  _cmmAdvGetNumAvailAxes(&n);
  for (int axis = 0; axis < n; ++axis) {
    int32_t status = 0;
    _cmmStReadMioStatuses(axis, &status);
    if (status & (1 << 1)) {
      BOT_LOG(error) << fmt::format("Servo {}: {:#b}", axis, status) << motion_status_text();
      return axis;
    }
  }
  return -1;
}

bool motion_no_servo_alarm() { return motion_servo_alarm_axis() < 0; }

bool motion_machine_safe_p() { return machine_safe.load(); }

void motion_set_machine_safe(bool safe) { machine_safe = safe; }

void machine_safe_update(const boost::system::error_code& error, std::shared_ptr<boost::asio::steady_timer> timer,
                         std::shared_ptr<int32_t> counter) {
  if (error) {
    BOT_LOG(debug) << "machine_safe_update canceled?";
    return;
  }
  if (machine_safe) machine_safe = motion_no_servo_alarm();
  if (*counter % 60 == 0) BOT_LOG(trace) << "machine_safe_update count: " << *counter;
  if (!machine_safe) BOT_LOG(error) << "machine is not safe.";
  ++*counter;
  // From the previous deadline, not from now: ticks keep a fixed rate and catch up when late.
  // Under the timer lock, since stop may cancel this timer from another thread.
  std::lock_guard<std::mutex> lock(timer_mutex);
  timer->expires_at(timer->expiry() + kTick);
  if (machine_safe && !retired(timer)) arm(timer, counter);
}

void start_machine_safe_update() {
  scope_tracer tracer("start_machine_safe_update");
  std::lock_guard<std::mutex> lock(timer_mutex);
  if (safety_timer) {
    retire(safety_timer);
    safety_timer.reset();
  }
  if (!machine_safe) return;
  machine_safe = motion_no_servo_alarm();
  auto counter = std::make_shared<int32_t>(0);
  safety_timer = std::make_shared<boost::asio::steady_timer>(io_service(), kTick);
  arm(safety_timer, counter);
}

void stop_machine_safe_update() {
  std::lock_guard<std::mutex> lock(timer_mutex);
  if (safety_timer) retire(safety_timer);
}

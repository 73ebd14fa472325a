#pragma once
// What the two camera library stand-ins (libhvdailt.so, libgxiapi.so) share: the simulated
// devices with their scenes, device handles, the call journal, injected faults and the JSON
// control call. Each library holds one object derived from `camsim::library` and adds its own
// device state, set-up keys and requests. Linked statically into both, with hidden symbols, so
// that the two libraries never bind to each other's copy and each unloads completely.
//
// Set-up (a JSON file named by the library's environment variable, read at load, or the same
// object in {"op": "reset", "config": {...}}):
//   {"devices": [{"sn": "A 1", "width": 640, "height": 512,
//                 "scene": {"side": 128, "dx": 0, "dy": 0, "angle": 0} | {"empty": true}}],
//    "faults": [{"entry": "HVSnapShot", "status": -5, "times": 1, "device": 1, "feature": 268436456}]}
// Without a set-up there are two devices with empty serial numbers and the default scene.
//
// Control requests common to both: {"op": "reset" [, "config"]}, "journal", "journal_clear",
// "state", {"op": "fault", entry, status [, times, device, feature]}, "faults_clear",
// {"op": "scene", "device": n, side, dx, dy, angle | "empty": true},
// {"op": "silent" [, "device": n], "on": bool} makes a device (without "device": every one) stop
// answering its grabs, or answer again, as the fault files camera-silent and camera-<sn>-silent
// of sim/faults/fault_switch.h do from outside (an HV snapshot waits, a GX trigger's frame is
// held back, while either holds; a close, a reset or the unload ends the wait);
// {"op": "world" [, "path": file | null]} attaches the library to a world file (simworld), or
// detaches it, and answers the world's places ("path", "places": [{name, taught, truth}]).
// With a world (also KESTRANE_WORLD at load), the device whose serial is the world's carried
// camera shows what lies under the head instead of its scene, and any other device, as the
// fixed camera, the chip the nozzle over it holds, off the nozzle's axis and turned as it lies
// (looking up: mirrored, see world.h); both with the world's noise, drawn anew for every frame
// from the world's seed. A world found stuck (a writer of it stopped half-way) is said on
// stderr and dropped: the devices show their scenes again.
// The reply is {"ok": true, ...} or {"ok": false, "error": text}.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <json/value.h>

#include "call_journal.h"
#include "world.h"

namespace camsim {

using clock_type = std::chrono::steady_clock;

// Statuses of the stand-ins; 0 is success.
enum : int32_t {
  st_bad_handle = -101,        // unknown or closed device handle
  st_bad_argument = -102,      // null pointer or a value the call cannot take
  st_not_found = -103,         // device number outside the list
  st_busy = -104,              // device already open
  st_refused = -105,           // a value the device does not accept
  st_not_ready = -106,         // library not initialised, or acquisition not running
  st_not_implemented = -107,   // a feature the device does not have
  st_buffer_too_small = -108,  // a buffer smaller than the answer
};

// White (255) with a dark (10) square of `side` pixels centred at the sensor's centre plus
// (dx, dy), turned by `angle` degrees (positive turns x towards y, clockwise on the screen),
// with Gaussian noise of `noise` grey levels (standard deviation; 0: none) that `noise_key`
// draws: the same key, the same pixels.
struct scene {
  bool empty = false;
  double side = 128;
  double dx = 0;
  double dy = 0;
  double angle = 0;
  double noise = 0;
  uint64_t noise_key = 0;
};

struct device {
  std::string sn;
  int width = 0;
  int height = 0;
  camsim::scene scene;
  bool open = false;
  bool silent = false;  // set by the control op; the fault files count too (library::silent)
  uint32_t generation = 0;  // distinguishes the handles of successive opens
};

struct fault {
  std::string entry;
  int32_t status = 0;
  int times = -1;  // -1: always
  int device = -1;
  std::optional<int64_t> feature;
};

// Writes the w × h window at (x, y) of a sensor_w × sensor_h sensor showing the scene into
// `out`, one byte per pixel, row after row.
void render(const scene& s, int sensor_w, int sensor_h, int x, int y, int w, int h, uint8_t* out);

// Reading set-up values; each throws std::runtime_error naming `what` on a wrong type.
int64_t as_int(const Json::Value& v, const char* what);
double as_number(const Json::Value& v, const char* what);

class library {
 public:
  library(const char* config_variable, int default_width, int default_height);
  // Ends the grabs that wait on a silent device before the library goes.
  virtual ~library();

  using lock_type = std::unique_lock<std::mutex>;
  std::mutex m;  // guards everything here and in the derived library
  std::vector<device> devices;
  std::vector<fault> faults;

  // ---- handles: the device number (from 1) and the generation of its open, never a pointer
  // the library would follow, so a stale or made-up handle is only ever compared.
  void* open_device(int number);
  // The number of the open device the handle names, or -1.
  int device_of(const void* handle) const;
  void close_device(int number);

  // ---- journal: {"fn", "device" (number or null), "args", "t_us"}.
  Json::Value record(const char* fn, int device) const;
  void journal_add(Json::Value record);

  // The status of the first fault that matches the call, counted down; 0 when none does.
  int32_t take_fault(const char* entry, int device, std::optional<int64_t> feature);

  // Whether device `number` answers no grab now: by the control op, or while a fault file
  // (camera-silent, camera-<sn>-silent) exists.
  bool silent(int number) const;
  // Waits, the lock released, while the open device the handle names is silent; ends as soon
  // as the handle no longer names an open device (a close, a reset) or the library unloads.
  void wait_while_silent(lock_type& lock, const void* handle);

  // What device `number` shows in the w × h window at (x, y): its scene, or with a world, for the
  // carried camera, the mark under the head placed so that it stands in the window where the
  // world puts it, for the fixed camera the chip over it; each call a frame of its own noise.
  scene scene_of(int number, int x, int y, int w, int h);

  // Handles one control request and writes the reply; returns the full reply length.
  int32_t control(const char* request, char* reply, int32_t size);

 protected:
  // Closes every device, ending its deliveries.
  virtual void close_all(lock_type& lock) = 0;
  // Brings the library's own settings back to their load-time values.
  virtual void settings_to_defaults() = 0;
  // The device list was replaced: size the library's per-device state to it, with defaults.
  virtual void devices_changed() = 0;
  // Reads the library's own set-up keys; throws std::runtime_error on a bad value.
  virtual void apply_own(const Json::Value& config) = 0;
  // Adds the library's own view of the state, and per device.
  virtual void state_own(Json::Value& answer) = 0;
  virtual void device_state_own(int number, Json::Value& out) = 0;
  // A request of the library's own; false when the op is unknown.
  virtual bool request_own(const std::string& op, const Json::Value& request, Json::Value& answer,
                           lock_type& lock) = 0;
  // Reads the set-up named by the environment variable; a bad file leaves the defaults and is
  // reported by every later reset without a config. Derived constructors call it last.
  void load_from_environment();

 private:
  const char* config_variable_;
  int default_width_;
  int default_height_;
  clock_type::time_point born_ = clock_type::now();
  // Each function's last kJournalMax calls, and kJournalBytes for all together.
  call_journal journal_;
  std::string config_error_;
  std::unique_ptr<simworld::world> world_;
  uint64_t frames_ = 0;  // frames drawn from the world: each one's noise key
  // Grabs waiting on a silent device, woken by every change that may end their wait.
  std::condition_variable hush_;
  int silent_waits_ = 0;
  bool unloading_ = false;

  void reset(lock_type& lock, const Json::Value* config);
  // The set-up without a file: two devices, no faults. A set-up that fails half-way ends here.
  void defaults();
  void apply(const Json::Value& config);
};

// A journalled argument: texts as text, pointers as "ptr" or null, numbers as they are.
template <class T>
Json::Value journal_value(T v) {
  if constexpr (std::is_same_v<T, const char*>)
    return v ? Json::Value(v) : Json::Value();
  else if constexpr (std::is_pointer_v<T>)
    return v ? Json::Value("ptr") : Json::Value();
  else if constexpr (std::is_floating_point_v<T>)
    return Json::Value(v);
  else if constexpr (std::is_unsigned_v<T>)
    return Json::Value(static_cast<Json::UInt64>(v));
  else
    return Json::Value(static_cast<Json::Int64>(v));
}

// Whether a function's parameter I has type T (false when it has fewer parameters).
template <size_t I, class T, class... A>
constexpr bool parameter_is() {
  if constexpr (I < sizeof...(A))
    return std::is_same_v<std::tuple_element_t<I, std::tuple<A...>>, T>;
  else
    return false;
}

}  // namespace camsim

// A GX camera library of our own (libgxiapi.so): the functions of the GX list over simulated
// devices, loaded by the program through its real binding. Devices are opened by their index
// text (from 1), exclusively; each has a 2448 × 2048 sensor by default, a region of interest
// checked as a camera checks it, four enumerations, a gain and an exposure time with ranges,
// acquisition and a capture callback. A software trigger, while acquisition runs and a callback
// is registered, has the library's delivery thread call the callback after a delay with the
// region's frame, never on the caller's thread. Once unregistering, closing the device or
// closing the library has returned, no callback of that device runs or starts; the thread stops
// with GXCloseLib and when the library is unloaded.
//
// Set-up: the common one (camera_sim.h), named by GXSIM_CONFIG, plus
//   {"offset_x_step": 16, "offset_y_step": 2,
//    "gain": {"min": 0, "max": 24}, "exposure": {"min": 1, "max": 1000000},
//    "delivery": {"mode": "normal", "delay_ms": 3, "late_ms": 1500},
//    "payload_size": n}   (what GX_INT_PAYLOAD_SIZE reads; without it, width × height)
// Control: gxsim_control(request, reply, size) with the common requests and
// {"op": "deliver", "mode": "normal" | "none" | "incomplete" | "late" | "twice" | "held"
//  [, "delay_ms", "late_ms"]}: normal delivers after delay_ms, none never, incomplete with
// status -1, late after late_ms, twice two callbacks for one trigger, held not before
// {"op": "release", "device": n} (which delivers that device's held frames at once, so a test
// orders the deliveries of two devices itself). A silent device (camera_sim.h) holds each due
// frame back until it answers again. "state" adds per device the region,
// enumerations, gain, exposure, acquisition, callback, pending triggers and the number of
// callbacks that have returned ("delivered").
#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <json/value.h>

#include "camera_sim.h"
#include "vision/gx_entries.h"

#define GXSIM_API extern "C" __attribute__((visibility("default")))

namespace {

using camsim::clock_type;
using camsim::st_bad_argument;
using camsim::st_bad_handle;
using camsim::st_buffer_too_small;
using camsim::st_busy;
using camsim::st_not_found;
using camsim::st_not_implemented;
using camsim::st_not_ready;
using camsim::st_refused;

enum class mode_t { normal, none, incomplete, late, twice, held };

// How often a frame held back by a silent device looks at its silence again.
constexpr auto kSilentLook = std::chrono::milliseconds(10);

const std::map<std::string, mode_t>& mode_names() {
  static const std::map<std::string, mode_t> names = {{"normal", mode_t::normal},
                                                      {"none", mode_t::none},
                                                      {"incomplete", mode_t::incomplete},
                                                      {"late", mode_t::late},
                                                      {"twice", mode_t::twice},
                                                      {"held", mode_t::held}};
  return names;
}

const char* mode_name(mode_t m) {
  for (const auto& [name, value] : mode_names())
    if (value == m) return name.c_str();
  return "";
}

struct range_t {
  double min, max;
};

struct gx_device {
  int64_t offset_x = 0, offset_y = 0, width = 0, height = 0;
  int64_t acquisition_mode = 2, trigger_mode = 0, trigger_source = 0, gain_selector = 0;
  double gain = 0, exposure = 10000;
  bool acquiring = false;
  gx_capture_callback callback = nullptr;
  void* user = nullptr;
  uint64_t registration = 0;  // changes with every (un)registration: a delivery keeps its own
  uint64_t delivered = 0;     // callbacks of the device that have returned
};

struct delivery {
  int device;
  uint64_t registration;
  int32_t status;
};

class gx_library : public camsim::library {
 public:
  gx_library() : library("GXSIM_CONFIG", 2448, 2048) {
    settings_to_defaults();
    devices_changed();
    load_from_environment();
  }

  // Unloading the library ends its thread.
  ~gx_library() override {
    lock_type lock(m);
    stop_worker(lock);
  }

  bool initialised = false;
  std::vector<gx_device> gx;  // per device, index number - 1
  int64_t step_x = 16, step_y = 2;
  range_t gain_range{0, 24}, exposure_range{1, 1000000};
  mode_t mode = mode_t::normal;
  std::chrono::milliseconds delay{3}, late{1500};
  std::optional<int64_t> payload_size;

  // ---- delivery -------------------------------------------------------------------------------
  std::multimap<clock_type::time_point, delivery> pending;
  std::condition_variable wake;     // the worker: new work or stop
  std::condition_variable settled;  // a callback has returned
  std::thread worker;
  bool stopping = false;
  int running = 0;  // the device whose callback runs now, 0 for none

  void trigger(int n) {
    const auto& d = gx[n - 1];
    if (!d.callback || mode == mode_t::none) return;
    const auto now = clock_type::now();
    const delivery one{n, d.registration, mode == mode_t::incomplete ? -1 : 0};
    const auto due = mode == mode_t::held   ? clock_type::time_point::max()
                     : mode == mode_t::late ? now + late
                                            : now + delay;
    pending.emplace(due, one);
    if (mode == mode_t::twice) pending.emplace(now + 2 * delay, one);
    if (!worker.joinable()) worker = std::thread([this] { run(); });
    wake.notify_all();
  }

  // After this, no callback of the device runs or starts (unless called from a callback, which
  // cannot wait for itself).
  void unregister(lock_type& lock, int n) {
    auto& d = gx[n - 1];
    d.callback = nullptr;
    d.user = nullptr;
    ++d.registration;
    for (auto it = pending.begin(); it != pending.end();)
      it = it->second.device == n ? pending.erase(it) : std::next(it);
    if (std::this_thread::get_id() == worker.get_id()) return;
    settled.wait(lock, [&] { return running != n; });
  }

  void close(lock_type& lock, int n) {
    gx[n - 1].acquiring = false;
    unregister(lock, n);
    close_device(n);
  }

  void stop_worker(lock_type& lock) {
    if (!worker.joinable() || std::this_thread::get_id() == worker.get_id()) return;
    stopping = true;
    wake.notify_all();
    lock.unlock();
    worker.join();
    lock.lock();
    stopping = false;
  }

  // The device's held deliveries become due now.
  void release(int n) {
    std::vector<delivery> held;
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->second.device == n && it->first == clock_type::time_point::max()) {
        held.push_back(it->second);
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
    const auto now = clock_type::now();
    for (const auto& one : held) pending.emplace(now, one);
    wake.notify_all();
  }

  int pending_of(int n) const {
    return static_cast<int>(
        std::count_if(pending.begin(), pending.end(), [&](const auto& p) { return p.second.device == n; }));
  }

 protected:
  void close_all(lock_type& lock) override {
    for (int n = 1; n <= static_cast<int>(gx.size()); ++n) close(lock, n);
  }
  void settings_to_defaults() override {
    step_x = 16, step_y = 2;
    gain_range = {0, 24}, exposure_range = {1, 1000000};
    mode = mode_t::normal;
    delay = std::chrono::milliseconds(3), late = std::chrono::milliseconds(1500);
    payload_size.reset();
  }
  // Per device: the full sensor as region, the lowest gain, an exposure within its range.
  void devices_changed() override {
    gx.assign(devices.size(), gx_device{});
    for (size_t i = 0; i < devices.size(); ++i) {
      gx[i].width = devices[i].width;
      gx[i].height = devices[i].height;
      gx[i].gain = gain_range.min;
      gx[i].exposure = std::clamp(10000.0, exposure_range.min, exposure_range.max);
    }
  }
  void apply_own(const Json::Value& c) override {
    step_x = camsim::as_int(c.get("offset_x_step", step_x), "offset_x_step");
    step_y = camsim::as_int(c.get("offset_y_step", step_y), "offset_y_step");
    if (step_x < 1 || step_y < 1) throw std::runtime_error("offset steps must be at least 1");
    gain_range = parse_range(c["gain"], gain_range, "gain");
    exposure_range = parse_range(c["exposure"], exposure_range, "exposure");
    if (c.isMember("delivery")) parse_delivery(c["delivery"]);
    if (c.isMember("payload_size")) payload_size = camsim::as_int(c["payload_size"], "payload_size");
    devices_changed();
  }
  void state_own(Json::Value& answer) override {
    answer["initialised"] = initialised;
    answer["mode"] = mode_name(mode);
  }
  void device_state_own(int n, Json::Value& out) override {
    const auto& d = gx[n - 1];
    Json::Value region(Json::objectValue);
    region["offset_x"] = static_cast<Json::Int64>(d.offset_x);
    region["offset_y"] = static_cast<Json::Int64>(d.offset_y);
    region["width"] = static_cast<Json::Int64>(d.width);
    region["height"] = static_cast<Json::Int64>(d.height);
    out["region"] = region;
    Json::Value enums(Json::objectValue);
    enums["acquisition_mode"] = static_cast<Json::Int64>(d.acquisition_mode);
    enums["trigger_mode"] = static_cast<Json::Int64>(d.trigger_mode);
    enums["trigger_source"] = static_cast<Json::Int64>(d.trigger_source);
    enums["gain_selector"] = static_cast<Json::Int64>(d.gain_selector);
    out["enums"] = enums;
    out["gain"] = d.gain;
    out["exposure"] = d.exposure;
    out["acquiring"] = d.acquiring;
    out["callback"] = d.callback != nullptr;
    out["pending"] = pending_of(n);
    out["delivered"] = static_cast<Json::UInt64>(d.delivered);
  }
  bool request_own(const std::string& op, const Json::Value& req, Json::Value&, lock_type&) override {
    if (op == "release") {
      const int64_t n = camsim::as_int(req["device"], "device");
      if (n < 1 || n > static_cast<int64_t>(gx.size())) throw std::runtime_error("no such device");
      release(static_cast<int>(n));
      return true;
    }
    if (op != "deliver") return false;
    parse_delivery(req);
    return true;
  }

 private:
  static range_t parse_range(const Json::Value& v, range_t r, const char* what) {
    if (v.isNull()) return r;
    if (!v.isObject()) throw std::runtime_error(std::string(what) + " must be an object");
    r.min = camsim::as_number(v.get("min", r.min), what);
    r.max = camsim::as_number(v.get("max", r.max), what);
    if (r.min > r.max) throw std::runtime_error(std::string(what) + " min above max");
    return r;
  }

  void parse_delivery(const Json::Value& v) {
    if (!v.isObject()) throw std::runtime_error("delivery must be an object");
    if (v.isMember("mode")) {
      const auto it = mode_names().find(v["mode"].asString());
      if (!v["mode"].isString() || it == mode_names().end()) throw std::runtime_error("unknown delivery mode");
      mode = it->second;
    }
    const auto ms = [&](const char* key, std::chrono::milliseconds now) {
      const int64_t value = camsim::as_int(v.get(key, static_cast<Json::Int64>(now.count())), key);
      if (value < 0 || value > 600000) throw std::runtime_error(std::string(key) + " out of range");
      return std::chrono::milliseconds(value);
    };
    delay = ms("delay_ms", delay);
    late = ms("late_ms", late);
  }

  // The delivery thread: takes the earliest due trigger, checks that its registration still
  // holds, and calls the callback outside the lock with the region's frame.
  void run() {
    std::vector<uint8_t> frame;
    lock_type lock(m);
    while (!stopping) {
      if (pending.empty()) {
        wake.wait(lock);
        continue;
      }
      const auto due = pending.begin()->first;
      if (due == clock_type::time_point::max()) {
        wake.wait(lock);  // only held deliveries: until a release or a new trigger
        continue;
      }
      if (clock_type::now() < due) {
        wake.wait_until(lock, due);
        continue;
      }
      const delivery one = pending.begin()->second;
      pending.erase(pending.begin());
      const auto& d = gx[one.device - 1];
      if (!devices[one.device - 1].open || !d.callback || d.registration != one.registration) continue;
      // A silent camera holds its frame back while it stays silent, looking again a little later,
      // so that the other devices' frames still come.
      if (silent(one.device)) {
        pending.emplace(clock_type::now() + kSilentLook, one);
        continue;
      }
      const auto& dev = devices[one.device - 1];
      frame.resize(static_cast<size_t>(d.width * d.height));
      camsim::render(scene_of(one.device, static_cast<int>(d.offset_x), static_cast<int>(d.offset_y),
                              static_cast<int>(d.width), static_cast<int>(d.height)),
                     dev.width, dev.height, static_cast<int>(d.offset_x), static_cast<int>(d.offset_y),
                     static_cast<int>(d.width), static_cast<int>(d.height), frame.data());
      gx_frame_callback_param param{d.user, one.status, frame.data(), static_cast<int32_t>(d.width),
                                    static_cast<int32_t>(d.height)};
      const gx_capture_callback callback = d.callback;
      Json::Value r = record("callback", one.device);
      r["args"].append(one.status);
      journal_add(std::move(r));
      running = one.device;
      lock.unlock();
      callback(&param);
      lock.lock();
      running = 0;
      // The device list may have been replaced meanwhile.
      if (one.device <= static_cast<int>(gx.size())) ++gx[one.device - 1].delivered;
      settled.notify_all();
    }
  }
};

gx_library& lib() {
  // Built when the library is loaded, freed (its thread ended) when it is unloaded.
  static gx_library instance;
  return instance;
}
[[maybe_unused]] gx_library& built_at_load = lib();

using lock_type = std::unique_lock<std::mutex>;

// ---- behaviours -------------------------------------------------------------------------------
// One overload per function that does more than answer 0; all run with the library's mutex held
// (unregistering and closing wait for a running callback, releasing it meanwhile). `n` is the
// number of the open device the handle names, or -1.
template <int Id>
struct tag {};
#define ID(name) tag<GX_ID_##name>

template <int Id, class... A>
int32_t behave(tag<Id>, lock_type&, gx_library&, int, A...) {
  return 0;
}

int32_t behave(ID(GXInitLib), lock_type&, gx_library& L, int) {
  L.initialised = true;
  return 0;
}

int32_t behave(ID(GXCloseLib), lock_type& lock, gx_library& L, int) {
  if (!L.initialised) return st_not_ready;
  for (int n = 1; n <= static_cast<int>(L.devices.size()); ++n)
    if (L.devices[n - 1].open) L.close(lock, n);
  L.stop_worker(lock);
  L.initialised = false;
  return 0;
}

int32_t behave(ID(GXUpdateDeviceList), lock_type&, gx_library& L, int, uint32_t* count, uint32_t) {
  if (!L.initialised) return st_not_ready;
  if (!count) return st_bad_argument;
  *count = static_cast<uint32_t>(L.devices.size());
  return 0;
}

void copy_text(char (&to)[64], const std::string& from) {
  std::memset(to, 0, sizeof to);
  std::memcpy(to, from.data(), std::min(from.size(), sizeof to - 1));
}

int32_t behave(ID(GXGetAllDeviceBaseInfo), lock_type&, gx_library& L, int, gx_device_base_info* records,
               uint64_t* size) {
  if (!L.initialised) return st_not_ready;
  if (!records || !size) return st_bad_argument;
  if (*size < L.devices.size() * sizeof(gx_device_base_info)) return st_buffer_too_small;
  for (size_t i = 0; i < L.devices.size(); ++i) {
    auto& r = records[i];
    std::memset(&r, 0, sizeof r);
    copy_text(r.szVendorName, "Kestrane Sim");
    copy_text(r.szModelName, "GX-SIM");
    copy_text(r.szSN, L.devices[i].sn);
    copy_text(r.szDisplayName, "GX-SIM(" + L.devices[i].sn + ")");
    copy_text(r.szDeviceID, "gxsim-" + std::to_string(i + 1));
  }
  return 0;
}

// The device index an open parameter names: the decimal text of 1 to the count, nothing else.
int index_of(const gx_library& L, const gx_open_param* p) {
  if (!p || !p->content) return -1;
  const char* end = p->content + std::strlen(p->content);
  int n = -1;
  const auto [at, ec] = std::from_chars(p->content, end, n);
  if (ec != std::errc() || at != end || p->content[0] == '+' || p->content[0] == '-') return -1;
  return n >= 1 && n <= static_cast<int>(L.devices.size()) ? n : -1;
}

int32_t behave(ID(GXOpenDevice), lock_type&, gx_library& L, int, gx_open_param* p, gx_handle* out) {
  if (!L.initialised) return st_not_ready;
  if (!p || !out || !p->content) return st_bad_argument;
  if (p->open_mode != GX_OPEN_INDEX || p->access_mode != GX_ACCESS_EXCLUSIVE) return st_bad_argument;
  const int n = index_of(L, p);
  if (n < 0) return st_not_found;
  if (L.devices[n - 1].open) return st_busy;
  *out = L.open_device(n);
  return 0;
}

int32_t behave(ID(GXCloseDevice), lock_type& lock, gx_library& L, int n, gx_handle) {
  if (n < 0) return st_bad_handle;
  L.close(lock, n);
  return 0;
}

int32_t behave(ID(GXGetInt), lock_type&, gx_library& L, int n, gx_handle, gx_feature f, int64_t* out) {
  if (n < 0) return st_bad_handle;
  if (!out) return st_bad_argument;
  const auto& d = L.gx[n - 1];
  const auto& dev = L.devices[n - 1];
  switch (f) {
    case GX_INT_SENSOR_WIDTH: *out = dev.width; return 0;
    case GX_INT_SENSOR_HEIGHT: *out = dev.height; return 0;
    case GX_INT_OFFSET_X: *out = d.offset_x; return 0;
    case GX_INT_OFFSET_Y: *out = d.offset_y; return 0;
    case GX_INT_WIDTH: *out = d.width; return 0;
    case GX_INT_HEIGHT: *out = d.height; return 0;
    case GX_INT_PAYLOAD_SIZE: *out = L.payload_size.value_or(d.width * d.height); return 0;
    default: return st_not_implemented;
  }
}

// Each write is checked against the values in force, as a camera checks its region.
int32_t behave(ID(GXSetInt), lock_type&, gx_library& L, int n, gx_handle, gx_feature f, int64_t v) {
  if (n < 0) return st_bad_handle;
  auto& d = L.gx[n - 1];
  const auto& dev = L.devices[n - 1];
  switch (f) {
    case GX_INT_OFFSET_X:
      if (v < 0 || v % L.step_x != 0 || v > dev.width - d.width) return st_refused;
      d.offset_x = v;
      return 0;
    case GX_INT_OFFSET_Y:
      if (v < 0 || v % L.step_y != 0 || v > dev.height - d.height) return st_refused;
      d.offset_y = v;
      return 0;
    case GX_INT_WIDTH:
      if (v < 1 || v > dev.width - d.offset_x) return st_refused;
      d.width = v;
      return 0;
    case GX_INT_HEIGHT:
      if (v < 1 || v > dev.height - d.offset_y) return st_refused;
      d.height = v;
      return 0;
    case GX_INT_SENSOR_WIDTH:
    case GX_INT_SENSOR_HEIGHT:
    case GX_INT_PAYLOAD_SIZE: return st_refused;  // read only
    default: return st_not_implemented;
  }
}

int64_t* enumeration(gx_device& d, gx_feature f) {
  switch (f) {
    case GX_ENUM_ACQUISITION_MODE: return &d.acquisition_mode;
    case GX_ENUM_TRIGGER_MODE: return &d.trigger_mode;
    case GX_ENUM_TRIGGER_SOURCE: return &d.trigger_source;
    case GX_ENUM_GAIN_SELECTOR: return &d.gain_selector;
    default: return nullptr;
  }
}

int32_t behave(ID(GXSetEnum), lock_type&, gx_library& L, int n, gx_handle, gx_feature f, int64_t v) {
  if (n < 0) return st_bad_handle;
  int64_t* e = enumeration(L.gx[n - 1], f);
  if (!e) return st_not_implemented;
  if (v < 0) return st_refused;
  *e = v;
  return 0;
}

int32_t behave(ID(GXGetEnum), lock_type&, gx_library& L, int n, gx_handle, gx_feature f, int64_t* out) {
  if (n < 0) return st_bad_handle;
  if (!out) return st_bad_argument;
  const int64_t* e = enumeration(L.gx[n - 1], f);
  if (!e) return st_not_implemented;
  *out = *e;
  return 0;
}

// The floating feature and its range, or nulls for another feature.
std::pair<double*, const range_t*> floating(gx_library& L, int n, gx_feature f) {
  auto& d = L.gx[n - 1];
  if (f == GX_FLOAT_GAIN) return {&d.gain, &L.gain_range};
  if (f == GX_FLOAT_EXPOSURE_TIME) return {&d.exposure, &L.exposure_range};
  return {nullptr, nullptr};
}

int32_t behave(ID(GXGetFloatRange), lock_type&, gx_library& L, int n, gx_handle, gx_feature f, gx_float_range* out) {
  if (n < 0) return st_bad_handle;
  if (!out) return st_bad_argument;
  const auto [value, range] = floating(L, n, f);
  if (!value) return st_not_implemented;
  out->min = range->min;
  out->max = range->max;
  return 0;
}

int32_t behave(ID(GXGetFloat), lock_type&, gx_library& L, int n, gx_handle, gx_feature f, double* out) {
  if (n < 0) return st_bad_handle;
  if (!out) return st_bad_argument;
  const auto [value, range] = floating(L, n, f);
  if (!value) return st_not_implemented;
  *out = *value;
  return 0;
}

int32_t behave(ID(GXSetFloat), lock_type&, gx_library& L, int n, gx_handle, gx_feature f, double v) {
  if (n < 0) return st_bad_handle;
  const auto [value, range] = floating(L, n, f);
  if (!value) return st_not_implemented;
  if (!(v >= range->min && v <= range->max)) return st_refused;  // NaN included
  *value = v;
  return 0;
}

int32_t behave(ID(GXSendCommand), lock_type&, gx_library& L, int n, gx_handle, gx_feature f) {
  if (n < 0) return st_bad_handle;
  auto& d = L.gx[n - 1];
  switch (f) {
    case GX_COMMAND_ACQUISITION_START: d.acquiring = true; return 0;
    case GX_COMMAND_ACQUISITION_STOP: d.acquiring = false; return 0;
    case GX_COMMAND_TRIGGER_SOFTWARE:
      if (!d.acquiring) return st_not_ready;
      L.trigger(n);
      return 0;
    default: return st_not_implemented;
  }
}

int32_t behave(ID(GXRegisterCaptureCallback), lock_type&, gx_library& L, int n, gx_handle, void* user,
               gx_capture_callback callback) {
  if (n < 0) return st_bad_handle;
  if (!callback) return st_bad_argument;
  auto& d = L.gx[n - 1];
  d.callback = callback;
  d.user = user;
  ++d.registration;
  return 0;
}

int32_t behave(ID(GXUnregisterCaptureCallback), lock_type& lock, gx_library& L, int n, gx_handle) {
  if (n < 0) return st_bad_handle;
  L.unregister(lock, n);
  return 0;
}

#undef ID

// ---- the common frame of every function ----------------------------------------------------
template <class T>
Json::Value arg_value(T v) {
  return camsim::journal_value(v);
}
Json::Value arg_value(gx_open_param* p) {
  if (!p) return Json::Value();
  Json::Value v(Json::objectValue);
  v["content"] = p->content ? Json::Value(p->content) : Json::Value();
  v["open_mode"] = p->open_mode;
  v["access_mode"] = p->access_mode;
  return v;
}

// The device a call is about: its handle's, or the index GXOpenDevice is asked to open.
template <int Id, class... A>
int device_of(const gx_library& L, A... args) {
  if constexpr (Id == GX_ID_GXOpenDevice)
    return index_of(L, std::get<0>(std::tuple<A...>(args...)));
  else if constexpr (camsim::parameter_is<0, gx_handle, A...>())
    return L.device_of(std::get<0>(std::tuple<A...>(args...)));
  else
    return -1;
}

// The feature a call is about: the second argument of the feature functions.
template <class... A>
std::optional<int64_t> feature_of(A... args) {
  if constexpr (camsim::parameter_is<1, gx_feature, A...>())
    return std::get<1>(std::tuple<A...>(args...));
  else
    return std::nullopt;
}

template <int Id, class... A>
int32_t enter(const char* name, A... args) {
  auto& L = lib();
  lock_type lock(L.m);
  const int n = device_of<Id>(L, args...);
  Json::Value r = L.record(name, n);
  (r["args"].append(arg_value(args)), ...);
  L.journal_add(std::move(r));
  if (int32_t rc = L.take_fault(name, n, feature_of(args...))) return rc;
  // GXOpenDevice names a device that is not open yet: only its handle, once open, counts.
  return behave(tag<Id>{}, lock, L, Id == GX_ID_GXOpenDevice ? -1 : n, args...);
}

}  // namespace

// ---- exports ----------------------------------------------------------------------------------
// The symbol takes the token as the preprocessor leaves it, so a build can leave one export out
// by defining its name away (the variant used to test a library without one function).
#define GXSIM_EXPORT(name, params) \
  GXSIM_API int32_t name(ENTRY_PARAMS(params)) { return enter<GX_ID_##name>(ENTRY_NAME_ARGS(#name, params)); }
GX_ENTRIES(GXSIM_EXPORT)

GXSIM_API int32_t gxsim_control(const char* request, char* reply, int32_t size) {
  return lib().control(request, reply, size);
}

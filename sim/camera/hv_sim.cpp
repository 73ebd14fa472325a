// An HV camera library of our own (libhvdailt.so): the functions of the HV list over simulated
// devices, loaded by the program through its real binding. Devices are numbered from 1; each
// has a serial number, a 640 × 512 sensor by default and a scene. The setters record what they
// are given, HVSetOutputWindow sets the window that HVSnapShot cuts from the scene, and
// HVSnapShot writes the frame synchronously (the library starts no thread); a silent device's
// (camera_sim.h) waits first, for as long as the device stays silent and open.
//
// Set-up: the common one (camera_sim.h), named by HVSIM_CONFIG. Control: hvsim_control(request,
// reply, size) with the common requests; "state" adds per device the window and the recorded
// setter arguments ("settings": {"HVSetResolution": [1], "HVAGCControl": {"16": 8}, ...}).
#include <cstring>
#include <string>
#include <tuple>

#include <json/value.h>

#include "camera_sim.h"
#include "vision/hv_entries.h"

#define HVSIM_API extern "C" __attribute__((visibility("default")))

namespace {

using camsim::st_bad_argument;
using camsim::st_bad_handle;
using camsim::st_buffer_too_small;
using camsim::st_busy;
using camsim::st_not_found;
using camsim::st_refused;

struct window_t {
  int x = 0, y = 0, w = 0, h = 0;
};

class hv_library : public camsim::library {
 public:
  hv_library() : library("HVSIM_CONFIG", 640, 512) {
    devices_changed();
    load_from_environment();
  }

  std::vector<window_t> windows;     // per device, index number - 1
  std::vector<Json::Value> settings;  // per device: the setters' last arguments

  void devices_changed() override {
    windows.assign(devices.size(), window_t{});
    for (size_t i = 0; i < devices.size(); ++i) windows[i] = {0, 0, devices[i].width, devices[i].height};
    settings.assign(devices.size(), Json::Value(Json::objectValue));
  }

 protected:
  void close_all(lock_type&) override {}
  void settings_to_defaults() override {}
  void apply_own(const Json::Value&) override {}
  void state_own(Json::Value&) override {}
  void device_state_own(int n, Json::Value& out) override {
    const auto& w = windows[n - 1];
    Json::Value v(Json::arrayValue);
    for (int x : {w.x, w.y, w.w, w.h}) v.append(x);
    out["window"] = v;
    out["settings"] = settings[n - 1];
  }
  bool request_own(const std::string&, const Json::Value&, Json::Value&, lock_type&) override { return false; }
};

hv_library& lib() {
  // Built when the library is loaded, freed when it is unloaded.
  static hv_library instance;
  return instance;
}
[[maybe_unused]] hv_library& built_at_load = lib();

// ---- behaviours -------------------------------------------------------------------------------
// One overload per function that does more than answer 0; all run with the library's mutex held.
// `n` is the number of the device the handle names, or -1.
template <int Id>
struct tag {};
#define ID(name) tag<HV_ID_##name>

template <int Id, class... A>
int32_t behave(tag<Id>, hv_library&, int, A...) {
  return 0;
}

int32_t behave(ID(HVGetDeviceTotal), hv_library& L, int, int32_t* count) {
  if (!count) return st_bad_argument;
  *count = static_cast<int32_t>(L.devices.size());
  return 0;
}

int32_t behave(ID(BeginHVDevice), hv_library& L, int, int32_t number, hv_handle* out) {
  if (!out) return st_bad_argument;
  if (number < 1 || number > static_cast<int32_t>(L.devices.size())) return st_not_found;
  if (L.devices[number - 1].open) return st_busy;
  *out = L.open_device(number);
  return 0;
}

int32_t behave(ID(EndHVDevice), hv_library& L, int n, hv_handle) {
  if (n < 0) return st_bad_handle;
  L.close_device(n);
  return 0;
}

int32_t behave(ID(HVGetDeviceInfo), hv_library& L, int n, hv_handle, int32_t kind, void* buffer, int32_t* size) {
  if (n < 0) return st_bad_handle;
  if (kind != hv_info_serial_number || !size) return st_bad_argument;
  const std::string& sn = L.devices[n - 1].sn;
  const auto length = static_cast<int32_t>(sn.size());
  if (!buffer) {
    *size = length;
    return 0;
  }
  if (*size < length) return st_buffer_too_small;
  std::memcpy(buffer, sn.data(), sn.size());
  if (*size > length) static_cast<char*>(buffer)[length] = 0;
  return 0;
}

// The setters keep their arguments; the controls keep one value per parameter code.
template <class... A>
int32_t record(hv_library& L, int n, const char* fn, A... args) {
  if (n < 0) return st_bad_handle;
  Json::Value v(Json::arrayValue);
  (v.append(camsim::journal_value(args)), ...);
  L.settings[n - 1][fn] = v;
  return 0;
}
int32_t control(hv_library& L, int n, const char* fn, hv_param param, int32_t value) {
  if (n < 0) return st_bad_handle;
  L.settings[n - 1][fn][std::to_string(param)] = value;
  return 0;
}

int32_t behave(ID(HVSetResolution), hv_library& L, int n, hv_handle, int32_t mode) {
  return record(L, n, "HVSetResolution", mode);
}
int32_t behave(ID(HVSetBlanking), hv_library& L, int n, hv_handle, int32_t hor, int32_t ver) {
  return record(L, n, "HVSetBlanking", hor, ver);
}
int32_t behave(ID(HVSetSnapSpeed), hv_library& L, int n, hv_handle, int32_t speed) {
  return record(L, n, "HVSetSnapSpeed", speed);
}
int32_t behave(ID(HVADCControl), hv_library& L, int n, hv_handle, hv_param p, int32_t v) {
  return control(L, n, "HVADCControl", p, v);
}
int32_t behave(ID(HVAGCControl), hv_library& L, int n, hv_handle, hv_param p, int32_t v) {
  return control(L, n, "HVAGCControl", p, v);
}
int32_t behave(ID(HVAECControl), hv_library& L, int n, hv_handle, hv_param p, int32_t v) {
  return control(L, n, "HVAECControl", p, v);
}

int32_t behave(ID(HVSetOutputWindow), hv_library& L, int n, hv_handle, int32_t x, int32_t y, int32_t w,
               int32_t h) {
  if (n < 0) return st_bad_handle;
  const auto& d = L.devices[n - 1];
  if (x < 0 || y < 0 || w < 1 || h < 1 || x > d.width - w || y > d.height - h) return st_refused;
  L.windows[n - 1] = {x, y, w, h};
  return record(L, n, "HVSetOutputWindow", x, y, w, h);
}

int32_t behave(ID(HVSnapShot), hv_library& L, int n, hv_handle, uint8_t** list, int32_t count) {
  if (n < 0) return st_bad_handle;
  if (!list || count < 1) return st_bad_argument;
  for (int32_t i = 0; i < count; ++i)
    if (!list[i]) return st_bad_argument;
  const auto& d = L.devices[n - 1];
  const auto& w = L.windows[n - 1];
  camsim::scene scene = L.scene_of(n, w.x, w.y, w.w, w.h);
  for (int32_t i = 0; i < count; ++i) {
    camsim::render(scene, d.width, d.height, w.x, w.y, w.w, w.h, list[i]);
    // Each frame of the burst has noise of its own.
    scene.noise_key = simworld::mix(scene.noise_key);
  }
  return 0;
}

#undef ID

// The device a call is about: its handle's, or the number BeginHVDevice is asked to open.
template <int Id, class... A>
int device_of(hv_library& L, A... args) {
  if constexpr (Id == HV_ID_BeginHVDevice)
    return static_cast<int>(std::get<0>(std::tuple<A...>(args...)));
  else if constexpr (camsim::parameter_is<0, hv_handle, A...>())
    return L.device_of(std::get<0>(std::tuple<A...>(args...)));
  else
    return -1;
}

template <int Id, class... A>
int32_t enter(const char* name, A... args) {
  auto& L = lib();
  hv_library::lock_type lock(L.m);
  int n = device_of<Id>(L, args...);
  Json::Value r = L.record(name, n);
  (r["args"].append(camsim::journal_value(args)), ...);
  L.journal_add(std::move(r));
  if (int32_t rc = L.take_fault(name, n, std::nullopt)) return rc;
  // A silent camera's snapshot waits, the other calls going on meanwhile; a close or a reset
  // ends the wait, and the snapshot then finds its handle gone.
  if constexpr (Id == HV_ID_HVSnapShot) {
    if (n > 0) {
      L.wait_while_silent(lock, std::get<0>(std::tuple<A...>(args...)));
      n = device_of<Id>(L, args...);
    }
  }
  // BeginHVDevice names a device that is not open yet: only its handle, once open, counts.
  return behave(tag<Id>{}, L, Id == HV_ID_BeginHVDevice ? -1 : n, args...);
}

}  // namespace

// ---- exports ----------------------------------------------------------------------------------
// The symbol takes the token as the preprocessor leaves it, so a build can leave one export out
// by defining its name away (the variant used to test a library without one function).
#define HVSIM_EXPORT(name, params) \
  HVSIM_API int32_t name(ENTRY_PARAMS(params)) { return enter<HV_ID_##name>(ENTRY_NAME_ARGS(#name, params)); }
HV_ENTRIES(HVSIM_EXPORT)

HVSIM_API int32_t hvsim_control(const char* request, char* reply, int32_t size) {
  return lib().control(request, reply, size);
}

#include "motion/api_comizoa.h"

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/dll/shared_library.hpp>
#include <fmt/format.h>
#include <json/value.h>

#include "config/config.h"
#include "core/botex.h"
#include "core/debug.h"
#include "core/machine_id.h"
#include "core/machine_models.h"
#include "core/shared_slot.h"
#include "motion/lua_cmm.h"

#define CMM_DEFINE(name, params) shared_function<int32_t params> _##name;
#define CMM_DEFINE_CORE(name, params) shared_function<int32_t params>& _##name = ::name;
CMM_ENTRIES(CMM_DEFINE, CMM_DEFINE_CORE)
#undef CMM_DEFINE
#undef CMM_DEFINE_CORE

const char* const cmm_library_name = "libcmmsdk.so";

namespace {

#define CMM_NAME(name, params) #name,
constexpr const char* entry_names[] = {CMM_ENTRIES(CMM_NAME, CMM_NAME)};
#undef CMM_NAME
static_assert(std::size(entry_names) == CMM_ENTRY_COUNT);

#define CMM_IS_BOUND(name, params) [] { return static_cast<bool>(_##name); },
bool (*const entry_bound[])() = {CMM_ENTRIES(CMM_IS_BOUND, CMM_IS_BOUND)};
#undef CMM_IS_BOUND

std::atomic<bool> simulated{false};

// The library loaded last, held here until comizoa_uninit. Every entry point bound to it holds
// it too, so it is freed only once nothing can call into it. Never destroyed, so that no static
// destructor unloads it under a thread still inside a card call at exit.
shared_slot<boost::dll::shared_library>& card_library() {
  static auto* held = new shared_slot<boost::dll::shared_library>;
  return *held;
}

// ---- the built-in simulator ------------------------------------------------------------------
// Outputs are bits 0-127 of the I/O array, input n is bit n + 32, so outputs 32-63 read back as
// inputs 0-31 (an unwired input, channel -1, is bit 31). Channels and axes outside the array are
// ignored, and a null result pointer is left alone.
struct fake_card {
  std::mutex m;
  std::array<uint32_t, 4> io{};
  std::array<double, 8> pos{};
};

fake_card& fake() {
  static fake_card card;
  return card;
}

constexpr int kBits = 128;
constexpr int kAxes = 8;

bool fake_bit(int bit) {
  if (bit < 0 || bit >= kBits) return false;
  auto& f = fake();
  std::lock_guard<std::mutex> lock(f.m);
  return (f.io[bit / 32] >> (bit % 32)) & 1u;
}

void fake_set_bit(int bit, bool on) {
  if (bit < 0 || bit >= kBits) return;
  auto& f = fake();
  std::lock_guard<std::mutex> lock(f.m);
  if (on)
    f.io[bit / 32] |= 1u << (bit % 32);
  else
    f.io[bit / 32] &= ~(1u << (bit % 32));
}

template <class F>
void fake_axis(int axis, F&& change) {
  if (axis < 0 || axis >= kAxes) return;
  auto& f = fake();
  std::lock_guard<std::mutex> lock(f.m);
  change(f.pos[axis]);
}

// Homing on the simulator only takes its time; positions stay as they are.
int32_t fake_homing() {
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  return 0;
}

int32_t fake_line(const double* list, bool relative) {
  if (!list) return 0;
  auto& f = fake();
  std::lock_guard<std::mutex> lock(f.m);
  for (int a = 0; a < 2; ++a) f.pos[a] = (relative ? f.pos[a] : 0.0) + list[a];
  return 0;
}

}  // namespace

const char* cmm_entry_name(int id) { return id >= 0 && id < CMM_ENTRY_COUNT ? entry_names[id] : nullptr; }

bool cmm_entry_bound(int id) { return id >= 0 && id < CMM_ENTRY_COUNT && entry_bound[id](); }

void comizoa_fake_preset_input(int channel) { fake_set_bit(channel + 32, true); }

void comizoa_fake_load() {
  lua_cmm_install();
  simulated = true;
  auto nothing = [](auto...) -> int32_t { return 0; };
#define CMM_BIND_NOTHING(name, params) _##name = nothing;
  CMM_ENTRIES(CMM_BIND_NOTHING, CMM_BIND_NOTHING)
#undef CMM_BIND_NOTHING

  _cmmDiGetOne = [](int32_t channel, int32_t* out) -> int32_t {
    if (out && channel + 32 >= 0 && channel + 32 < kBits) *out = fake_bit(channel + 32) ? 1 : 0;
    return 0;
  };
  _cmmDoGetOne = [](int32_t channel, int32_t* out) -> int32_t {
    if (out && channel >= 0 && channel < kBits) *out = fake_bit(channel) ? 1 : 0;
    return 0;
  };
  _cmmDoPutOne = [](int32_t channel, int32_t state) -> int32_t {
    fake_set_bit(channel, state == 1);
    return 0;
  };
  _cmmHomeIsBusy = [](int32_t, int32_t* out) -> int32_t {
    if (out) *out = 0;
    return 0;
  };
  _cmmHomeMove = [](int32_t, int32_t, int32_t) { return fake_homing(); };
  _cmmHomeMoveStart = [](int32_t, int32_t) { return fake_homing(); };
  _cmmSxIsDone = [](int32_t, int32_t* out) -> int32_t {
    if (out) *out = 1;
    return 0;
  };
  _cmmSxMove = [](int32_t axis, double dist, int32_t) -> int32_t {
    fake_axis(axis, [&](double& p) { p += dist; });
    return 0;
  };
  _cmmSxMoveStart = [](int32_t axis, double dist) -> int32_t {
    fake_axis(axis, [&](double& p) { p += dist; });
    return 0;
  };
  _cmmSxMoveTo = [](int32_t axis, double to, int32_t) -> int32_t {
    fake_axis(axis, [&](double& p) { p = to; });
    return 0;
  };
  _cmmSxMoveToStart = [](int32_t axis, double to) -> int32_t {
    fake_axis(axis, [&](double& p) { p = to; });
    return 0;
  };
  _cmmIxLine = [](int32_t, const double* list, int32_t) { return fake_line(list, true); };
  _cmmIxLineTo = [](int32_t, const double* list, int32_t) { return fake_line(list, false); };
  _cmmStSetCount = [](int32_t axis, int32_t, int32_t value) -> int32_t {
    fake_axis(axis, [&](double& p) { p = value; });
    return 0;
  };
  _cmmStGetPosition = [](int32_t axis, int32_t, double* out) -> int32_t {
    if (out) fake_axis(axis, [&](double& p) { *out = p; });
    return 0;
  };
}

void comizoa_load_library(const std::string& file) {
  scope_tracer tracer("RealLoad");
  lua_cmm_install();
  auto lib = std::make_shared<boost::dll::shared_library>();
  boost::dll::fs::error_code ec;
  lib->load(file, ec, boost::dll::load_mode::search_system_folders);
  if (ec)
    BOTEX_THROW(BE_GENERIC,
                botex_info_json(fmt::format("CmmSDK.DLL is not found! code({}), message({})", ec.value(), ec.message())));
  if (!lib->is_loaded()) BOTEX_THROW(BE_GENERIC, botex_info_json("CmmSDK.DLL is not loaded!"));
  card_library().set(lib);
  simulated = false;
  // In list order: a missing export stops here with the loader's error, the later objects stay empty.
#define CMM_BIND_EXPORT(name, params) _##name = library_export<int32_t params>(lib, #name);
  CMM_ENTRIES(CMM_BIND_EXPORT, CMM_BIND_EXPORT)
#undef CMM_BIND_EXPORT
}

void RealLoad() { comizoa_load_library(cmm_library_name); }

namespace {

// The simulated sensors a machine of this model shows as "on" from the start, so that the
// machine's safety and nozzle checks pass without hardware.
void fake_preset_inputs() {
  const model_row* model = model_row_of(machine_code());
  const int nozzles = model ? model->nozzles : 0;
  const bool cylinders = model && model->nozzle_down == nozzle_sensor::cylinder;
  comizoa_fake_preset_input(conf_air_sensor_i());
  comizoa_fake_preset_input(conf_door_sensor_i());
  if (cylinders && nozzles >= 2) {
    comizoa_fake_preset_input(conf_nozzle1_cylinder_sensor_i());
    comizoa_fake_preset_input(conf_nozzle2_cylinder_sensor_i());
  }
  if (cylinders && nozzles >= 4) {
    comizoa_fake_preset_input(conf_nozzle3_cylinder_sensor_i());
    comizoa_fake_preset_input(conf_nozzle4_cylinder_sensor_i());
  }
  comizoa_fake_preset_input(conf_nozzle1_air_sensor_i());
  if (nozzles >= 2) comizoa_fake_preset_input(conf_nozzle2_air_sensor_i());
  if (nozzles >= 4) {
    comizoa_fake_preset_input(conf_nozzle3_air_sensor_i());
    comizoa_fake_preset_input(conf_nozzle4_air_sensor_i());
  }
  if (model && model->nozzle_down == nozzle_sensor::clamp) comizoa_fake_preset_input(conf_nozzle1_clamp_sensor_i());
  comizoa_fake_preset_input(conf_automatictray_ready_i());
  comizoa_fake_preset_input(conf_tapeout_io_ready_i());
}

}  // namespace

void comizoa_init() {
  scope_tracer tracer("comizoa_init");
  if (conf_comizoa_fake()) {
    comizoa_fake_load();
    fake_preset_inputs();
  } else {
    RealLoad();
  }
}

void comizoa_uninit() {
  if (simulated) return;
  const std::shared_ptr<boost::dll::shared_library> lib = card_library().exchange(nullptr);
  if (!lib || !lib->is_loaded()) return;
  // Nothing may keep pointing into the library once it is gone: a late call then raises the
  // empty-function error. A call still inside it holds it until it returns.
#define CMM_EMPTY(name, params) _##name = nullptr;
  CMM_ENTRIES(CMM_EMPTY, CMM_EMPTY)
#undef CMM_EMPTY
  lua_cmm_empty_copies();
}

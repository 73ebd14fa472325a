#include "lua/scriptify.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/debug.h"
#include "core/sleep.h"
#include "lua/lua_bind.h"

namespace {

// Guards the owner and the plain pointer, not the state itself (that is the Lua mutex's and
// the start-up sequence's business).
std::mutex state_mutex;
std::shared_ptr<lua_State> state_owner;
lua_State* state_plain = nullptr;

std::mutex binders_mutex;
std::array<lua_binder, kLuaSlotCount> binder_slots{};

// Runs the filled slots of [first, last) in order, each protected.
void run_slots(lua_State* L, int first, int last) {
  std::array<lua_binder, kLuaSlotCount> slots;
  {
    std::lock_guard<std::mutex> lock(binders_mutex);
    slots = binder_slots;
  }
  for (int i = first; i < last; ++i)
    if (slots[i]) luab::call_protected(L, slots[i]);
}

thread_local bool lua_lock_owned = false;

// Every chunk and call runs protected, so reaching this is a fault of ours: leave a record.
// Lua aborts the process when the handler returns.
int panic_handler(lua_State* L) {
  const char* message = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : luab::kUnexpectedError;
  BOT_LOG(fatal) << luab::kLuaErrorPrefix << log_quote(message);
  return 0;
}

// The JSON module, Debian's dkjson source, read once.
const std::string& json_module_text() {
  static const std::string text = [] {
    std::ifstream in(KESTRANE_DKJSON_LUA, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot read the JSON module ") + KESTRANE_DKJSON_LUA);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  return text;
}

// The quit's interrupt: the program's quit stop, which also wakes the scripts' sleeps.
stop_flag& script_stop() { return quit_stop(); }
bool interrupted() { return script_stop().requested(); }
constexpr const char* kInterrupted = "script interrupted: the program is quitting";

// Whether the Lua code this thread runs now is a script's (a script file: the quit ends it) or
// the machine's own (its hooks, its registrations: they work until the machine is released).
// Lua code runs only under the Lua lock, on the thread that holds it, so the thread's own mark
// is the state's; a hook reached from a script's bound function marks its call and restores the
// script's mark after it.
thread_local bool running_script = false;

class run_mark {
 public:
  explicit run_mark(bool script) : outer_(running_script) { running_script = script; }
  ~run_mark() { running_script = outer_; }
  run_mark(const run_mark&) = delete;
  run_mark& operator=(const run_mark&) = delete;

 private:
  bool outer_;
};

// Every state counts its instructions through this hook; coroutines inherit it. Once the quit
// has begun it runs before every instruction of that Lua thread, so that a script is caught at
// its first own instruction (a count would keep landing in a hook's code that the script calls
// in a loop) and one catching the error cannot run on; the machine's own code passes it.
constexpr int kInterruptCheckEvery = 1000;
void interrupt_hook(lua_State* L, lua_Debug*) {
  if (!interrupted()) return;
  lua_sethook(L, &interrupt_hook, LUA_MASKCOUNT, 1);
  if (running_script) luaL_error(L, "%s", kInterrupted);
}

// The longest wait sleep accepts (about a century), so the deadline cannot overflow the clock.
constexpr int64_t kMaxSleepMs = 3'000'000'000'000;

int lua_sleep(lua_State* L) {
  return luab::guard(L, [](lua_State* L) {
    const int64_t ms = std::clamp<int64_t>(luab::arg_integer(L, 1), -1, kMaxSleepMs);
    // Interruptible: an interrupt of the calling thread, or for a script the quit's, ends the
    // wait with a Lua error. A hook's sleep runs on, bounded like the hook by the quit's limit.
    if (!sleep_interruptible(std::chrono::milliseconds(ms), running_script ? &script_stop() : nullptr)) {
      // As the hook does: a script that catches this meets it again at once.
      lua_sethook(L, &interrupt_hook, LUA_MASKCOUNT, 1);
      throw std::runtime_error(kInterrupted);
    }
    return 0;
  });
}

template <int Level>
int lua_log(lua_State* L) {
  return luab::guard(L, [](lua_State* L) {
    if (klog::enabled(Level)) {
      klog::record record(Level, __FILE__, __LINE__);
      record.stream() << log_quote(luab::arg_string(L, 1));
    }
    return 0;
  });
}

// print_r prints each table once per call (a table met again shows as "*" and its address);
// dump writes a value on one line.
constexpr const char* kPrelude = R"lua(
function print_r(t)
  local seen = {}
  local function sub_print_r(t, indent)
    if seen[tostring(t)] then
      print(indent .. "*" .. tostring(t))
    else
      seen[tostring(t)] = true
      if type(t) == "table" then
        for pos, val in pairs(t) do
          local key = tostring(pos)
          if type(val) == "table" then
            print(indent .. "[" .. key .. "] => " .. tostring(val) .. " {")
            sub_print_r(val, indent .. string.rep(" ", #key + 8))
            print(indent .. string.rep(" ", #key + 6) .. "}")
          elseif type(val) == "string" then
            print(indent .. "[" .. key .. '] => "' .. val .. '"')
          else
            print(indent .. "[" .. key .. "] => " .. tostring(val))
          end
        end
      else
        print(indent .. tostring(t))
      end
    end
  end
  if type(t) == "table" then
    print(tostring(t) .. " {")
    sub_print_r(t, "  ")
    print("}")
  else
    sub_print_r(t, "  ")
  end
  print()
end

function dump(o)
  if type(o) == "table" then
    local s = "{ "
    for k, v in pairs(o) do
      if type(k) ~= "number" then k = '"' .. tostring(k) .. '"' end
      s = s .. "[" .. k .. "] = " .. dump(v) .. ","
    end
    return s .. "} "
  else
    return tostring(o)
  end
end
)lua";

// dkjson answers text that is not JSON with nil, a position and a message; scripts written for
// this machine expect decode to raise there, and pcall(JSON.decode, s) must not report success.
// The value comes back alone; JSON null still gives nil without error.
constexpr const char* kJsonDecodeWrap = R"lua(
do
  local decode = JSON.decode
  JSON.decode = function(...)
    local value, _, message = decode(...)
    if message ~= nil then error(message, 0) end
    return value
  end
end
)lua";

void register_own_globals(lua_State* L) {
  luab::set_function(L, "sleep", &lua_sleep);
  luab::set_function(L, "logt", &lua_log<klog::trace>);
  luab::set_function(L, "logd", &lua_log<klog::debug>);
  luab::set_function(L, "logi", &lua_log<klog::info>);
  luab::set_function(L, "logw", &lua_log<klog::warning>);
  luab::set_function(L, "loge", &lua_log<klog::error>);
  luab::set_function(L, "logf", &lua_log<klog::fatal>);
  luab::set_string(L, "jstr", json_module_text());
}

}  // namespace

lua_State* lua_state() {
  std::lock_guard<std::mutex> lock(state_mutex);
  return state_plain;
}

std::shared_ptr<lua_State> lua_state_shared() {
  std::lock_guard<std::mutex> lock(state_mutex);
  return state_owner;
}

std::mutex& lua_mutex() {
  static std::mutex m;
  return m;
}

void lua_init() {
  scope_tracer tracer("lua_init");
  std::shared_ptr<lua_State> owner(luaL_newstate(), [](lua_State* L) {
    if (L) lua_close(L);
  });
  if (!owner) throw std::bad_alloc();
  lua_State* L = owner.get();
  lua_atpanic(L, &panic_handler);
  lua_sethook(L, &interrupt_hook, LUA_MASKCOUNT, kInterruptCheckEvery);
  {
    std::lock_guard<std::mutex> lock(state_mutex);
    state_owner = owner;
    state_plain = L;
  }
  luab::call_protected(L, [](lua_State* L) { luaL_openlibs(L); });
  run_slots(L, 0, static_cast<int>(kLuaFirstApiSlot));
  luab::call_protected(L, &register_own_globals);
  luab::run(L, "JSON = load(jstr)()", "=JSON");
  luab::run(L, kJsonDecodeWrap, "=JSON");
}

void lua_globals_add(lua_slot slot, lua_binder bind) {
  std::lock_guard<std::mutex> lock(binders_mutex);
  lua_binder& place = binder_slots.at(static_cast<size_t>(slot));
  if (!place) place = bind;
}

void lua_init_api() {
  lua_lock lock;
  std::shared_ptr<lua_State> owner = lua_state_shared();
  if (!owner) throw std::runtime_error("lua: error: no Lua state");
  run_slots(owner.get(), static_cast<int>(kLuaFirstApiSlot), kLuaSlotCount);
  luab::run(owner.get(), kPrelude, "=prelude");
}

void lua_uninit() {
  std::shared_ptr<lua_State> owner;
  {
    std::lock_guard<std::mutex> lock(state_mutex);
    state_plain = nullptr;
    owner.swap(state_owner);
  }
  // The state closes here unless a registration still holds it.
}

void lua_interrupt_scripts() {
  script_stop().request();
}

bool lua_scripts_interrupted() { return interrupted(); }

lua_lock::lua_lock() : took_(!lua_lock_owned) {
  if (!took_) return;
  lua_mutex().lock();
  lua_lock_owned = true;
}

lua_lock::~lua_lock() {
  if (!took_) return;
  lua_lock_owned = false;
  lua_mutex().unlock();
}

bool lua_lock::held_here() { return lua_lock_owned; }

lua_lock_lent::lua_lock_lent() : lent_(lua_lock_owned) {
  if (!lent_) return;
  lua_lock_owned = false;
  lua_mutex().unlock();
}

lua_lock_lent::~lua_lock_lent() {
  if (!lent_) return;
  lua_mutex().lock();
  lua_lock_owned = true;
}

void lua_slurp(const boost::filesystem::path& file) {
  lua_lock lock;
  scope_tracer tracer("lua_slurp");
  std::shared_ptr<lua_State> owner = lua_state_shared();
  if (!owner) throw std::runtime_error("lua: error: no Lua state");
  if (interrupted()) throw std::runtime_error(std::string(luab::kLuaErrorPrefix) + kInterrupted);
  const run_mark script(true);
  luab::run_file(owner.get(), file.string());
}

namespace {

// One hook call, handed to the protected body as plain data: nothing in the body owns a C++
// object, so a Lua error there unwinds nothing of ours.
struct hook_call {
  const char* global;
  const std::string* device;  // rework_code's texts; null for parcel_triage
  const std::string* socket;
  int32_t first;
  int32_t second;
  enum { absent, answered, out_of_range } outcome;
  int32_t value;
};

// Looks the hook up (through _G's metatable like any global read), calls it and converts its
// first result: a Lua integer as is, any other number (numeric text too) rounded half away from
// zero, anything else 0; NaN and values beyond 32 bits are refused rather than wrapped.
int hook_body(lua_State* L) {
  auto* call = static_cast<hook_call*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  if (lua_getglobal(L, call->global) == LUA_TNIL) {
    call->outcome = hook_call::absent;
    return 0;
  }
  int nargs = 2;
  if (call->device) {
    lua_pushlstring(L, call->device->data(), call->device->size());
    lua_pushlstring(L, call->socket->data(), call->socket->size());
    lua_pushinteger(L, call->first);
    nargs = 3;
  } else {
    lua_pushinteger(L, call->first);
    lua_pushinteger(L, call->second);
  }
  lua_call(L, nargs, 1);
  call->outcome = hook_call::answered;
  call->value = 0;
  int is_number = 0;
  const lua_Number n = lua_tonumberx(L, -1, &is_number);
  if (!is_number) return 0;
  int64_t rounded = 0;
  if ((!lua_isinteger(L, -1) && std::isnan(n)) || !luab::to_rounded_integer(L, -1, rounded) ||
      rounded < INT32_MIN || rounded > INT32_MAX) {
    call->outcome = hook_call::out_of_range;
    return 0;
  }
  call->value = static_cast<int32_t>(rounded);
  return 0;
}

// Both hooks: under the Lua lock, holding the state's owner for the whole call (a lua_uninit
// meanwhile closes the state after it), the stack back at its height on every exit.
int32_t call_hook(hook_call& call, int32_t fallback) {
  lua_lock lock;
  const run_mark machine(false);
  std::shared_ptr<lua_State> owner = lua_state_shared();
  if (!owner) return fallback;
  lua_State* L = owner.get();
  const int top = lua_gettop(L);
  lua_pushcfunction(L, &hook_body);
  lua_pushlightuserdata(L, &call);
  if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
    std::string text = luab::pop_error_text(L);
    lua_settop(L, top);
    throw std::runtime_error(text);
  }
  lua_settop(L, top);
  switch (call.outcome) {
    case hook_call::absent:
      return fallback;
    case hook_call::out_of_range:
      throw std::runtime_error(std::string(luab::kLuaErrorPrefix) + call.global + ": result out of range");
    case hook_call::answered:
      break;
  }
  return call.value;
}

}  // namespace

int32_t lua_rework_code(const std::string& device, const std::string& socket, int32_t code) {
  hook_call call{"rework_code", &device, &socket, code, 0, hook_call::absent, 0};
  return call_hook(call, code);
}

int32_t lua_parcel_triage(int32_t code, int32_t ng_count) {
  hook_call call{"parcel_triage", nullptr, nullptr, code, ng_count, hook_call::absent, 0};
  return call_hook(call, code == 0 ? 0 : 1);
}

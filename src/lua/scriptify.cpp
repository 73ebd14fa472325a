#include "lua/scriptify.h"

#include <algorithm>
#include <chrono>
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
std::vector<lua_binder>& binders() {
  static std::vector<lua_binder> list;
  return list;
}

// Every chunk and call runs protected, so reaching this is a fault of ours: leave a record.
// Lua aborts the process when the handler returns.
int panic_handler(lua_State* L) {
  const char* message = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : luab::kUnexpectedError;
  BOT_LOG(fatal) << luab::kLuaErrorPrefix << message;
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

// The longest wait sleep accepts (about a century), so the deadline cannot overflow the clock.
constexpr int64_t kMaxSleepMs = 3'000'000'000'000;

int lua_sleep(lua_State* L) {
  return luab::guard(L, [](lua_State* L) {
    const int64_t ms = std::clamp<int64_t>(luab::arg_integer(L, 1), -1, kMaxSleepMs);
    // Interruptible: an interrupt of the calling thread ends the wait with a Lua error.
    sleep_interruptible(std::chrono::milliseconds(ms));
    return 0;
  });
}

template <int Level>
int lua_log(lua_State* L) {
  return luab::guard(L, [](lua_State* L) {
    if (klog::enabled(Level)) {
      klog::record record(Level, __FILE__, __LINE__);
      record.stream() << luab::arg_string(L, 1);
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
  {
    std::lock_guard<std::mutex> lock(state_mutex);
    state_owner = owner;
    state_plain = L;
  }
  luab::call_protected(L, [](lua_State* L) { luaL_openlibs(L); });
  std::vector<lua_binder> bind_all;
  {
    std::lock_guard<std::mutex> lock(binders_mutex);
    bind_all = binders();
  }
  for (lua_binder bind : bind_all) bind(L);
  luab::call_protected(L, &register_own_globals);
  luab::run(L, "JSON = load(jstr)()", "=JSON");
}

void lua_globals_add(lua_binder bind) {
  std::lock_guard<std::mutex> lock(binders_mutex);
  auto& list = binders();
  if (std::find(list.begin(), list.end(), bind) == list.end()) list.push_back(bind);
}

void lua_init_api() {
  std::shared_ptr<lua_State> owner = lua_state_shared();
  if (!owner) throw std::runtime_error("lua: error: no Lua state");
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

void lua_slurp(const boost::filesystem::path& file) {
  std::lock_guard<std::mutex> lock(lua_mutex());
  scope_tracer tracer("lua_slurp");
  std::shared_ptr<lua_State> owner = lua_state_shared();
  if (!owner) throw std::runtime_error("lua: error: no Lua state");
  luab::run_file(owner.get(), file.string());
}

namespace {

// A script hook under the Lua mutex: the global looked up at every call; without the state or
// the global the fallback; else the first result as a 32-bit integer (luab::arg_int32's
// conversion), none at all giving 0. A Lua error leaves as "lua: error: ...".
template <typename Push>
int32_t call_hook(const char* global, int32_t fallback, int nargs, Push&& push) {
  std::lock_guard<std::mutex> lock(lua_mutex());
  std::shared_ptr<lua_State> owner = lua_state_shared();
  if (!owner) return fallback;
  lua_State* L = owner.get();
  const int top = lua_gettop(L);
  if (lua_getglobal(L, global) == LUA_TNIL) {
    lua_settop(L, top);
    return fallback;
  }
  push(L);
  if (lua_pcall(L, nargs, LUA_MULTRET, 0) != LUA_OK) {
    std::string text = luab::pop_error_text(L);
    lua_settop(L, top);
    throw std::runtime_error(text);
  }
  const int32_t result = lua_gettop(L) > top ? luab::arg_int32(L, top + 1) : 0;
  lua_settop(L, top);
  return result;
}

}  // namespace

int32_t lua_rework_code(const std::string& device, const std::string& socket, int32_t code) {
  return call_hook("rework_code", code, 3, [&](lua_State* L) {
    lua_pushlstring(L, device.data(), device.size());
    lua_pushlstring(L, socket.data(), socket.size());
    lua_pushinteger(L, code);
  });
}

int32_t lua_parcel_triage(int32_t code, int32_t ng_count) {
  return call_hook("parcel_triage", code == 0 ? 0 : 1, 2, [&](lua_State* L) {
    lua_pushinteger(L, code);
    lua_pushinteger(L, ng_count);
  });
}

#include "lua/lua_bind.h"

#include <cmath>
#include <exception>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace luab {

namespace detail {

std::string& pending_error() {
  thread_local std::string text;
  return text;
}

void capture_current_exception() {
  std::string& text = pending_error();
  try {
    throw;
  } catch (const std::exception& e) {
    text = e.what();
  } catch (const char* s) {
    text = s ? s : "";
  } catch (const std::string& s) {
    text = s;
  } catch (...) {
    text = kUnknownException;
  }
}

void raise_pending(lua_State* L) {
  std::string& text = pending_error();
  lua_pushlstring(L, text.data(), text.size());
  text.clear();
  lua_error(L);
  __builtin_unreachable();
}

}  // namespace detail

bool to_rounded_integer(lua_State* L, int index, int64_t& out) {
  int is_int = 0;
  lua_Integer i = lua_tointegerx(L, index, &is_int);
  if (is_int && lua_type(L, index) == LUA_TNUMBER) {
    out = i;
    return true;
  }
  int is_num = 0;
  lua_Number n = lua_tonumberx(L, index, &is_num);
  if (!is_num) return false;
  // Halves away from zero; values beyond the 64-bit range saturate rather than overflow.
  const double r = std::round(n);
  if (std::isnan(r)) {
    out = 0;
  } else if (r >= 9223372036854775807.0) {
    out = INT64_MAX;
  } else if (r <= -9223372036854775808.0) {
    out = INT64_MIN;
  } else {
    out = static_cast<int64_t>(r);
  }
  return true;
}

int64_t arg_integer(lua_State* L, int index) {
  int64_t v = 0;
  return to_rounded_integer(L, index, v) ? v : 0;
}

int32_t arg_int32(lua_State* L, int index) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(arg_integer(L, index))));
}

double arg_real(lua_State* L, int index) {
  int is_num = 0;
  lua_Number n = lua_tonumberx(L, index, &is_num);
  return is_num ? n : 0.0;
}

const char* arg_text(lua_State* L, int index) {
  const int t = lua_type(L, index);
  if (t != LUA_TSTRING && t != LUA_TNUMBER) return nullptr;
  return lua_tostring(L, index);
}

std::string arg_string(lua_State* L, int index) {
  const int t = lua_type(L, index);
  if (t != LUA_TSTRING && t != LUA_TNUMBER) return {};
  size_t n = 0;
  const char* s = lua_tolstring(L, index, &n);
  return std::string(s, n);
}

void arg_null_pointer(lua_State* L, int index) {
  if (!lua_isnoneornil(L, index))
    throw std::invalid_argument("bad argument #" + std::to_string(index) + ": only nil is accepted for a pointer");
}

void set_function(lua_State* L, const char* name, lua_CFunction fn, int upvalues) {
  lua_pushcclosure(L, fn, upvalues);
  lua_setglobal(L, name);
}

void set_nil(lua_State* L, const char* name) {
  lua_pushnil(L);
  lua_setglobal(L, name);
}

void set_string(lua_State* L, const char* name, std::string_view value) {
  lua_pushlstring(L, value.data(), value.size());
  lua_setglobal(L, name);
}

std::string pop_error_text(lua_State* L) {
  std::string text = kLuaErrorPrefix;
  if (lua_type(L, -1) == LUA_TSTRING || lua_type(L, -1) == LUA_TNUMBER) {
    size_t n = 0;
    const char* s = lua_tolstring(L, -1, &n);
    text.append(s, n);
  } else {
    text += kUnexpectedError;
  }
  lua_pop(L, 1);
  return text;
}

namespace {

// Runs the function on top of the stack protected and drops its results.
void call_loaded(lua_State* L, int top, int load_status) {
  if (load_status == LUA_OK) load_status = lua_pcall(L, 0, LUA_MULTRET, 0);
  if (load_status != LUA_OK) {
    std::string text = pop_error_text(L);
    lua_settop(L, top);
    throw std::runtime_error(text);
  }
  lua_settop(L, top);
}

}  // namespace

namespace {

int protected_body(lua_State* L) {
  auto body = reinterpret_cast<void (*)(lua_State*)>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  return guard(L, [body](lua_State* L) {
    body(L);
    return 0;
  });
}

}  // namespace

void call_protected(lua_State* L, void (*body)(lua_State*)) {
  const int top = lua_gettop(L);
  lua_pushcfunction(L, &protected_body);
  lua_pushlightuserdata(L, reinterpret_cast<void*>(body));
  if (lua_pcall(L, 1, 0, 0) != LUA_OK) {
    std::string text = pop_error_text(L);
    lua_settop(L, top);
    throw std::runtime_error(text);
  }
  lua_settop(L, top);
}

void run(lua_State* L, std::string_view chunk, const char* chunk_name) {
  const int top = lua_gettop(L);
  call_loaded(L, top, luaL_loadbufferx(L, chunk.data(), chunk.size(), chunk_name, nullptr));
}

void run_file(lua_State* L, const std::string& file) {
  const int top = lua_gettop(L);
  call_loaded(L, top, luaL_loadfilex(L, file.c_str(), nullptr));
}

}  // namespace luab

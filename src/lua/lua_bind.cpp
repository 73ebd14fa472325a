/*
 * Implements the non-template half of a Lua binding layer: argument readers, raw global writes,
 * class metatables and protected execution. A C++ exception is stored as text by
 * capture_current_exception, raised by raise_pending, caught by a protected call, turned back into
 * text by pop_error_text and rethrown as std::runtime_error. Two thread-local strings carry that
 * text, and the second lets pop_error_text recognise a message raised here. Class names sit in one
 * process-wide map behind a mutex, while metatables live in the registry of each Lua state.
 */
#include "lua/lua_bind.h"

#include <cxxabi.h>

#include <cmath>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>

#include "core/debug.h"

namespace luab {

namespace detail {

std::string& pending_error() {
  thread_local std::string text;
  return text;
}

// Must run inside a catch handler: the bare throw rethrows the exception being handled, and with
// none active it would terminate the program.
void capture_current_exception() {
  std::string& text = pending_error();
  try {
    throw;
  } catch (const std::exception& e) {
    text = e.what();
  } catch (const char* s) {
    // A thrown null pointer becomes an empty text, since assigning null to a std::string is
    // undefined.
    text = s ? s : "";
  } catch (const std::string& s) {
    text = s;
  } catch (...) {
    text = kUnknownException;
  }
}

std::string& raised_error() {
  thread_local std::string text;
  return text;
}

void raise_pending(lua_State* L) {
  std::string& text = pending_error();
  lua_pushlstring(L, text.data(), text.size());
  // Lua already holds its own copy of the message, so the text can move to raised_error, where
  // pop_error_text compares against it. No local here owns anything, because lua_error jumps out
  // without running destructors.
  raised_error().swap(text);
  text.clear();
  lua_error(L);
  __builtin_unreachable();
}

}  // namespace detail

bool to_rounded_integer(lua_State* L, int index, int64_t& out) {
  int is_int = 0;
  lua_Integer i = lua_tointegerx(L, index, &is_int);
  // lua_tointegerx also accepts numeric text, so the type check keeps the exact path for real
  // numbers; the text "10" goes on through the double below.
  if (is_int && lua_type(L, index) == LUA_TNUMBER) {
    out = i;
    return true;
  }
  int is_num = 0;
  lua_Number n = lua_tonumberx(L, index, &is_num);
  if (!is_num) return false;
  // Halves away from zero; values beyond the 64-bit range saturate rather than overflow.
  const double r = std::round(n);
  // NaN would fail both range comparisons and reach the cast, which is undefined for it.
  if (std::isnan(r)) {
    out = 0;
  } else if (r >= 9223372036854775807.0) {
    // As a double the limit in this comparison rounds up to 2^63, the first value that no longer
    // fits, so everything below it casts cleanly.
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
  // Keeps the low 32 bits, so 4294967297 reads as 1. The saturation happens earlier, at 64 bits:
  // 1e30 becomes INT64_MAX and then -1 here.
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
  // A number is converted to a string in its stack slot, and the pointer is valid only while that
  // value stays on the stack.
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

void set_global(lua_State* L, const char* name) {
  // An absolute index still finds the value after the pushes below, where -1 would mean something
  // else.
  const int value = lua_absindex(L, -1);
  lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
  lua_pushstring(L, name);
  lua_pushvalue(L, value);
  lua_rawset(L, -3);
  // The raw set consumed the name and the copy; this drops the globals table and the original
  // value.
  lua_pop(L, 2);
}

void set_function(lua_State* L, const char* name, lua_CFunction fn, int upvalues) {
  lua_pushcclosure(L, fn, upvalues);
  set_global(L, name);
}

void set_nil(lua_State* L, const char* name) {
  lua_pushnil(L);
  set_global(L, name);
}

void set_string(lua_State* L, const char* name, std::string_view value) {
  lua_pushlstring(L, value.data(), value.size());
  set_global(L, name);
}

std::optional<std::string> arg_optional_text(lua_State* L, int index) {
  // Unlike arg_string, a number counts as absent here and is not converted.
  if (lua_type(L, index) != LUA_TSTRING) return std::nullopt;
  size_t n = 0;
  const char* s = lua_tolstring(L, index, &n);
  return std::string(s, n);
}

int32_t arg_exact_int32(lua_State* L, int index) {
  int is_int = 0;
  const lua_Integer i = lua_tointegerx(L, index, &is_int);
  // Out-of-range values give 0 instead of wrapping as in arg_int32: 2147483648 reads as 0, and so
  // does 3.5.
  if (!is_int || i < INT32_MIN || i > INT32_MAX) return 0;
  return static_cast<int32_t>(i);
}

namespace detail {

namespace {
std::mutex names_mutex;
// Callers hold names_mutex while using the map. It is never destroyed, so lookups during program
// exit still find it alive.
std::map<std::type_index, std::string>& class_names() {
  static auto* names = new std::map<std::type_index, std::string>;
  return *names;
}
}  // namespace

std::string demangled(const std::type_info& type) {
  int status = 0;
  char* text = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && text ? text : type.name();
  // The demangler allocates its result with malloc, so it is released with free, which also
  // accepts the null of a failed call.
  std::free(text);
  return name;
}

void name_class(std::type_index type, const char* name) {
  std::lock_guard<std::mutex> lock(names_mutex);
  class_names().emplace(type, name);
}

std::string class_name(std::type_index type, const std::type_info& info) {
  {
    std::lock_guard<std::mutex> lock(names_mutex);
    auto found = class_names().find(type);
    if (found != class_names().end()) return found->second;
  }
  return demangled(info);
}

std::string type_name_at(lua_State* L, int index) {
  if (lua_type(L, index) == LUA_TNONE) return "no value";
  std::string name;
  if (lua_getmetatable(L, index)) {
    lua_pushstring(L, "__name");
    if (lua_rawget(L, -2) == LUA_TSTRING) {
      size_t n = 0;
      const char* s = lua_tolstring(L, -1, &n);
      name.assign(s, n);
    }
    // Popped only after the copy, because the string's pointer depends on the value staying on the
    // stack.
    lua_pop(L, 2);
  }
  if (name.empty()) name = luaL_typename(L, index);
  return name;
}

void throw_bad_argument(lua_State* L, int index, const std::string& expected) {
  throw std::runtime_error("bad argument #" + std::to_string(index) + " (" + expected + " expected, got " +
                           type_name_at(L, index) + ")");
}

// Leaves the metatable on the stack in both cases. The key is compared by address, and the
// duplicate pushed before the registry write is what that write consumes.
bool push_class_metatable(lua_State* L, const void* key, const std::string& name) {
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, key) == LUA_TTABLE) return false;
  lua_pop(L, 1);
  lua_createtable(L, 0, 6);
  lua_pushlstring(L, name.data(), name.size());
  lua_setfield(L, -2, "__name");
  lua_pushvalue(L, -1);
  lua_rawsetp(L, LUA_REGISTRYINDEX, key);
  return true;
}

// The metatable index must be absolute, since the pushes here would shift a relative one.
void push_member_table(lua_State* L, int metatable, const char* which) {
  if (lua_getfield(L, metatable, which) == LUA_TTABLE) return;
  lua_pop(L, 1);
  lua_createtable(L, 0, 4);
  lua_pushvalue(L, -1);
  lua_setfield(L, metatable, which);
}

// Methods first, then fields; an unknown name reads nil. No C++ object lives here, so the
// errors of a getter pass through.
int class_index(lua_State* L) {
  if (!lua_getmetatable(L, 1)) return 0;
  const int mt = lua_gettop(L);
  if (lua_getfield(L, mt, ".methods") == LUA_TTABLE) {
    lua_pushvalue(L, 2);
    if (lua_rawget(L, -2) != LUA_TNIL) return 1;
    lua_pop(L, 1);
  }
  // Drops whatever the ".methods" lookup left, table or not, so the metatable is on top again.
  lua_pop(L, 1);
  if (lua_getfield(L, mt, ".get") == LUA_TTABLE) {
    lua_pushvalue(L, 2);
    if (lua_rawget(L, -2) != LUA_TNIL) {
      lua_pushvalue(L, 1);
      lua_call(L, 1, 1);
      return 1;
    }
  }
  lua_pushnil(L);
  return 1;
}

// The setter is called with the object and the new value, and its errors pass through. A missing
// setter raises an error naming the key and the basic Lua type, such as "no field speed in
// userdata".
int class_newindex(lua_State* L) {
  if (lua_getmetatable(L, 1) && lua_getfield(L, -1, ".set") == LUA_TTABLE) {
    lua_pushvalue(L, 2);
    if (lua_rawget(L, -2) != LUA_TNIL) {
      lua_pushvalue(L, 1);
      lua_pushvalue(L, 3);
      lua_call(L, 2, 0);
      return 0;
    }
  }
  lua_pushfstring(L, "no field %s in %s", luaL_tolstring(L, 2, nullptr), luaL_typename(L, 1));
  return lua_error(L);
}

namespace {
int list_length(lua_State* L) {
  // The size was captured when the metatable was made, so later changes to the table do not alter
  // what # reports.
  lua_pushvalue(L, lua_upvalueindex(1));
  return 1;
}
}  // namespace

void set_list_length(lua_State* L, int table, lua_Integer size) {
  // Resolved first, because callers may pass -1 and the new metatable is about to take that
  // position.
  table = lua_absindex(L, table);
  lua_createtable(L, 0, 1);
  lua_pushinteger(L, size);
  lua_pushcclosure(L, &list_length, 1);
  lua_setfield(L, -2, "__len");
  lua_setmetatable(L, table);
}

}  // namespace detail

std::string pop_error_text(lua_State* L) {
  std::string text = kLuaErrorPrefix;
  if (lua_type(L, -1) == LUA_TSTRING || lua_type(L, -1) == LUA_TNUMBER) {
    size_t n = 0;
    const char* s = lua_tolstring(L, -1, &n);
    // Lua names the token or the name it stopped at whole ("malformed number near '777...'"),
    // as long as the script file has it, and a script's own message may hold any text: one
    // longer than a record quotes is quoted as outside text, one that fits stays as written. A
    // failure of ours raised through the script was bounded where it was made and stays whole.
    const std::string_view message(s, n);
    if (n <= klog::quote_limit || message == detail::raised_error())
      text.append(message);
    else
      text += log_quote_text(message);
  } else {
    text += kUnexpectedError;
  }
  lua_pop(L, 1);
  return text;
}

namespace {

// Runs the function on top of the stack protected and drops its results.
void call_loaded(lua_State* L, int top, int load_status) {
  // A failed load leaves its message on top just as a failed call does, so both share the error
  // path below.
  if (load_status == LUA_OK) load_status = lua_pcall(L, 0, LUA_MULTRET, 0);
  if (load_status != LUA_OK) {
    std::string text = pop_error_text(L);
    // The text is already copied, so the stack can return to its starting height before the throw.
    lua_settop(L, top);
    throw std::runtime_error(text);
  }
  lua_settop(L, top);
}

}  // namespace

namespace {

int protected_body(lua_State* L) {
  auto body = reinterpret_cast<void (*)(lua_State*, void*)>(lua_touserdata(L, 1));
  void* context = lua_touserdata(L, 2);
  // The two pointers are read first, then cleared, so the body starts on an empty stack.
  lua_settop(L, 0);
  // Guard turns a C++ exception into a Lua error for the surrounding lua_pcall: a body throwing
  // "x" reaches the outer caller as "lua: error: x".
  return guard(L, [body, context](lua_State* L) {
    body(L, context);
    return 0;
  });
}

}  // namespace

void call_protected_raw(lua_State* L, void (*body)(lua_State*, void*), void* context) {
  const int top = lua_gettop(L);
  lua_pushcfunction(L, &protected_body);
  lua_pushlightuserdata(L, reinterpret_cast<void*>(body));
  lua_pushlightuserdata(L, context);
  if (lua_pcall(L, 2, 0, 0) != LUA_OK) {
    std::string text = pop_error_text(L);
    lua_settop(L, top);
    throw std::runtime_error(text);
  }
  lua_settop(L, top);
}

void call_protected(lua_State* L, void (*body)(lua_State*)) {
  // The lambda captures nothing, so it converts to a plain function pointer, and the body itself
  // travels as the context.
  call_protected_raw(
      L, [](lua_State* L, void* plain) { reinterpret_cast<void (*)(lua_State*)>(plain)(L); },
      reinterpret_cast<void*>(body));
}

void run(lua_State* L, std::string_view chunk, const char* chunk_name) {
  // Measured before loading; otherwise the chunk or its error message would count as part of the
  // stack to keep.
  const int top = lua_gettop(L);
  call_loaded(L, top, luaL_loadbufferx(L, chunk.data(), chunk.size(), chunk_name, nullptr));
}

void run_file(lua_State* L, const std::string& file) {
  const int top = lua_gettop(L);
  call_loaded(L, top, luaL_loadfilex(L, file.c_str(), nullptr));
}

}  // namespace luab

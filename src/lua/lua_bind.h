#pragma once
// A small binding layer of our own over the Lua C API.
//
// Lua raises errors with longjmp, which must never cross a live C++ object or a held lock. So:
// - a bound function's C++ body runs inside luab::guard, which catches every exception, keeps
//   its text in thread storage and raises the Lua error only after the body's scopes closed;
// - argument readers never raise Lua errors themselves (they throw, and guard converts);
// - chunks run under lua_pcall (luab::run), and a failure comes back as a C++ exception.
#include <cstdint>
#include <string>
#include <string_view>

#include <lua.hpp>

namespace luab {

// Texts of errors that cross the boundary.
constexpr const char* kLuaErrorPrefix = "lua: error: ";
constexpr const char* kUnexpectedError = "An unexpected error occurred and panic has been invoked";
constexpr const char* kUnknownException = "caught (...) exception";

namespace detail {
// The message of the exception caught last on this thread; thread storage, so no destructor
// stands between the catch and the longjmp of lua_error.
std::string& pending_error();
void capture_current_exception();
[[noreturn]] void raise_pending(lua_State* L);
}  // namespace detail

// Runs body(L) -> number of results; an exception becomes a Lua error whose message is the
// standard exception's text, a thrown text itself, or "caught (...) exception" (botex too).
template <class Body>
int guard(lua_State* L, Body&& body) {
  bool failed = false;
  int results = 0;
  try {
    results = body(L);
  } catch (...) {
    detail::capture_current_exception();
    failed = true;
  }
  if (failed) detail::raise_pending(L);
  return results;
}

// Argument readers, by position (1-based); a missing argument reads as nil.
// Integer: a Lua integer as is, any other number (numeric text too) rounded to nearest with
// halves away from zero; nil or a non-number gives 0. Narrowed to 32 bits by the caller.
int64_t arg_integer(lua_State* L, int index);
int32_t arg_int32(lua_State* L, int index);
// Real: any Lua number (numeric text too); otherwise 0.
double arg_real(lua_State* L, int index);
// Text: a string, or a number converted; nullptr for anything else.
const char* arg_text(lua_State* L, int index);
// Text as the log functions take it: a string or number, otherwise empty.
std::string arg_string(lua_State* L, int index);
// Pointer parameters accept only nil: a script never holds an address to give.
void arg_null_pointer(lua_State* L, int index);

// Rounds a Lua value as the integer readers do; false when it is not a number.
bool to_rounded_integer(lua_State* L, int index, int64_t& out);

// Sets global `name` to a C function (with n upvalues popped from the stack).
void set_function(lua_State* L, const char* name, lua_CFunction fn, int upvalues = 0);
void set_nil(lua_State* L, const char* name);
void set_string(lua_State* L, const char* name, std::string_view value);

// Loads text (or precompiled code) and runs it protected, dropping its results; a load or run
// error throws std::runtime_error "lua: error: " + message. The stack is left as it was.
void run(lua_State* L, std::string_view chunk, const char* chunk_name);
// The same for a file.
void run_file(lua_State* L, const std::string& file);

// Runs body(L) inside lua_pcall, so that the allocations of registrations and other C API work
// never raise outside a protected call; an error throws std::runtime_error "lua: error: ...".
void call_protected(lua_State* L, void (*body)(lua_State*));

// The text of the error value on top of the stack, prefixed; pops it.
std::string pop_error_text(lua_State* L);

}  // namespace luab

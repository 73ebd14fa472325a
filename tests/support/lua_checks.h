#pragma once
// Check functions for test scripts, loaded into the shared state before a script runs:
//   expect_eq(actual, expected [, what])   raises unless actual == expected
//   expect_error(text, f, ...)             raises unless f(...) fails with exactly text
// A failed check raises a Lua error naming both sides, so the script (and the test running it)
// fails with that text.
#include <string>

#include "support/lua_test_util.h"

namespace lua_test {

constexpr const char* kLuaChecks = R"lua(
local function show(v)
  if type(v) == "string" then return string.format("%q", v) end
  return tostring(v)
end

function expect_eq(actual, expected, what)
  if actual ~= expected then
    error((what and (what .. ": ") or "") .. "expected " .. show(expected) .. ", got " .. show(actual), 2)
  end
end

function expect_error(text, f, ...)
  local ok, message = pcall(f, ...)
  if ok then error("expected the error " .. show(text) .. ", but the call succeeded", 2) end
  if message ~= text then
    error("expected the error " .. show(text) .. ", got " .. show(message), 2)
  end
end
)lua";

inline void load_checks() { run(kLuaChecks); }

}  // namespace lua_test

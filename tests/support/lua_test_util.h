#pragma once
// Runs Lua text in the shared state and reads globals back.
#include <string>

#include <gtest/gtest.h>
#include <lua.hpp>

#include "lua/lua_bind.h"
#include "lua/scriptify.h"

namespace lua_test {

inline void run(const std::string& chunk) { luab::run(lua_state(), chunk, "=test"); }

// Evaluates expr and gives its tostring() text; "nil" for nil.
inline std::string eval(const std::string& expr) {
  run("__result = tostring(" + expr + ")");
  lua_State* L = lua_state();
  lua_getglobal(L, "__result");
  std::string text = lua_tostring(L, -1) ? lua_tostring(L, -1) : "<not text>";
  lua_pop(L, 1);
  return text;
}

inline std::string type_of(const std::string& global) { return eval("type(" + global + ")"); }

}  // namespace lua_test

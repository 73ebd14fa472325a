#pragma once
// Runs Lua text in the shared state and reads globals back.
#include <exception>
#include <fstream>
#include <set>
#include <string>

#include <boost/filesystem/path.hpp>
#include <gtest/gtest.h>
#include <lua.hpp>

#include "lua/lua_bind.h"
#include "core/paths.h"
#include "lua/scriptify.h"
#include "support/test_env.h"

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

// Runs a check script; a failed check or any other error fails the test with its text (the
// script's line in it) and the test goes on.
inline void check(const std::string& script) {
  try {
    run(script);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
}

// The names of the globals that begin with prefix.
inline std::set<std::string> globals_with(const std::string& prefix) {
  std::set<std::string> names;
  lua_State* L = lua_state();
  lua_pushglobaltable(L);
  lua_pushnil(L);
  while (lua_next(L, -2)) {
    if (lua_type(L, -2) == LUA_TSTRING) {
      const std::string name = lua_tostring(L, -2);
      if (name.rfind(prefix, 0) == 0) names.insert(name);
    }
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  return names;
}

// A fresh home with the shared state made, closed after; script() writes a file there.
class state_fixture : public testing::Test {
 protected:
  test_home home;
  void SetUp() override {
    paths_setup();
    lua_init();
  }
  void TearDown() override { lua_uninit(); }

  boost::filesystem::path script(const std::string& name, const std::string& text) {
    boost::filesystem::path file = home.root() / name;
    std::ofstream(file.string(), std::ios::binary) << text;
    return file;
  }
};

}  // namespace lua_test

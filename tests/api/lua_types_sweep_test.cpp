// Bad input for the script types of the machine's material flow and the globals of the
// records, paths, server, registry and identity: every member and global called with every
// kind of value as its object and as each argument either returns or raises a Lua error, and
// the registry holds only parts of the right kind afterwards.
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "api/lua_am.h"
#include "api_fixture.h"
#include "device/ka_device.h"
#include "head/ka_nozzle.h"
#include "lua/lua_parcel.h"
#include "lua/lua_records.h"
#include "machine/ka_avatar.h"
#include "machine/lua_machine.h"
#include "machine/machine_fixture.h"
#include "media/kio_manual_tray.h"
#include "media/kio_trash_tray.h"
#include "media/lua_slot.h"
#include "support/lua_checks.h"

using namespace lua_test;

namespace {

class lua_types_sweep : public api_fixture {
 protected:
  machine_test::machine_env env;
  machine_test::built_machine machine;
  void SetUp() override {
    start();
    lua_records_install();
    lua_parcel_install();
    lua_slot_install();
    lua_am_install();
    lua_machine_install();
    lua_init();
    load_checks();
    ASSERT_TRUE(ka_tray());
    ASSERT_FALSE(ka_devices().empty());
    push("a_cell", ka_tray()->GetSlotMap().begin()->second);
    push("a_corner", ka_tray()->retrieve_northwest());
    push("a_socket", ka_devices().begin()->second->GetSlotMap().begin()->second);
  }
  void TearDown() override { lua_uninit(); }
  void push(const char* global, std::shared_ptr<CSlot> slot) {
    ASSERT_TRUE(slot) << global;
    lua_push_slot(lua_state(), std::move(slot));
    luab::set_global(lua_state(), global);
  }
};

// The kinds of value, and the calls: each value as the object (argument 1) and as each of
// the next three arguments. A call either returns or fails with a text; anything else (a
// crash) ends the test program.
constexpr const char* kSweep = R"lua(
kinds = {
  {"nil", nil}, {"boolean", true}, {"integer", 5}, {"float", 2.5}, {"numeric text", "12"},
  {"table", {}}, {"function", function() end}, {"Point", new_point(1, 2, 3)}, {"Slot", a_cell},
  {"time", machine_start_time()}, {"Parcel", Parcel.new()},
}

function sweep(name, f, object)
  for _, kind in ipairs(kinds) do
    for at = 1, 4 do
      local args = {}
      if object ~= nil and at > 1 then args[1] = object end
      args[at] = kind[2]
      local ok, message = pcall(f, table.unpack(args, 1, 4))
      if not ok and type(message) ~= "string" then
        error(name .. " with " .. kind[1] .. " at " .. at .. ": a non-text error", 0)
      end
    end
  end
end
)lua";

}  // namespace

TEST_F(lua_types_sweep, members_of_slot_and_parcel) {
  run(kSweep);
  check(R"lua(
    for _, object in ipairs({a_cell, a_corner, a_socket}) do
      for name, f in pairs(Slot) do
        if name ~= "new" then sweep("Slot." .. name, f, object) end
      end
    end
    local p = Parcel.new()
    for name, f in pairs(Parcel) do
      if name ~= "new" then sweep("Parcel." .. name, f, p) end
    end
    sweep("Parcel.new", Parcel.new)
    sweep("Slot.new", Slot.new)
    -- the members answer still
    expect_eq(a_cell:color_code(), 0)
    expect_eq(type(p:id()), "number")
  )lua");
}

TEST_F(lua_types_sweep, globals_and_the_registry_views) {
  const auto nozzles = ka_nozzles();
  const auto trays = ka_trashtrays();
  std::set<std::string> names;
  for (const char* prefix : {"this_", "project_", "session_", "job_", "path", "am_", "machine_", "ka_", "avatar_",
                             "qubel_", "new_point"})
    for (const auto& n : globals_with(prefix)) names.insert(n);
  ASSERT_GT(names.size(), 60u) << "the registrations ran";
  run(kSweep);
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    check("if type(" + name + ") == 'function' then sweep('" + name + "', " + name + ") end");
  }
  // Every kind written at every place of both views.
  check(R"lua(
    for _, view in ipairs({ka_nozzles_mut(), ka_trashtrays()}) do
      for _, kind in ipairs(kinds) do
        for _, at in ipairs({1, 2, #view, #view + 1, #view + 2, 0, -1, 1.5, "1", "x", true}) do
          local ok, message = pcall(function() view[at] = kind[2] end)
          if not ok then expect_eq(type(message), "string") end
          local _ = view[at]
        end
      end
      local n = 0
      for _ in pairs(view) do n = n + 1 end
      expect_eq(n, #view)
    end
  )lua");
  for (const auto& n : ka_nozzles()) EXPECT_TRUE(n);
  for (const auto& t : ka_trashtrays()) EXPECT_TRUE(t);
  ka_nozzles_set(nozzles);
  ka_trashtrays_set(trays);
}

// Scripts on "Parcel" handles: construction by id, the members against the live parcel map and
// table `parcel`, the time setters, and handles that outlive their live record.
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "config/settings_db.h"
#include "core/paths.h"
#include "lua/lua_parcel.h"
#include "lua/lua_time.h"
#include "records/db_s.h"
#include "records/parcel.h"
#include "records/records_test_util.h"
#include "support/lua_checks.h"
#include "support/sqlite_rows.h"
#include "support/test_env.h"

using namespace lua_test;

namespace {

using records_test::query_one;

// Each test gets fresh databases, a Lua state with the Parcel type and a global time value t0.
// Scripts change live parcel records through handles, parcel_persist_all() writes those records to
// the table, and SQL queries then check what was stored. The records database opens before the
// next id is set up, and the Parcel registration is installed before lua_init(), which runs the
// installed registrations.
class lua_parcel_test : public testing::Test {
 protected:
  test_home home;
  void SetUp() override {
    paths_setup();
    db_settings_init();
    db_s_init();
    parcel_init_next_id();
    lua_parcel_install();
    lua_init();
    load_checks();
    // The scripts' one time value, as the machine's start time gives it.
    lua_State* L = lua_state();
    // Leaves the time on the stack, from where lua_setglobal() takes it off again. In the table it
    // reads 2026-03-04 05:00:00.
    lua_push_time(L, boost::posix_time::ptime(boost::gregorian::date(2026, 3, 4), boost::posix_time::hours(5)));
    lua_setglobal(L, "t0");
  }
  void TearDown() override {
    // The state goes first, while the databases its parcel handles work on are still open.
    lua_uninit();
    db_s_uninit();
    db_settings_close();
  }
};

}  // namespace

TEST_F(lua_parcel_test, construction_and_defaults) {
  // A new parcel takes the next id, so a, b and the one made by calling the type are consecutive.
  // Codes start at -1 and texts empty. An id must be a number: the text "12" is refused, though
  // setters accept numeric text. With a:id() at 1, 1.6 rounds to 2, which is the id of b.
  check(R"lua(
    local a, b = Parcel.new(), Parcel.new()
    expect_eq(b:id(), a:id() + 1)
    expect_eq(a:status_code(), -1); expect_eq(a:get_embed(), -1)
    expect_eq(a:get_nozzle_in_nid(), -1); expect_eq(a:get_nozzle_out_nid(), -1)
    for _, g in ipairs({"get_mark", "get_in_cell", "get_out_cell", "get_dest_socket", "get_dest_slot", "get_device_socket"}) do
      expect_eq(a[g](a), "", g)
    end
    expect_eq(a:is_dirty(), false)
    expect_eq(Parcel():id(), b:id() + 1, "calling the type makes one too")
    local none = "sol: no matching function call takes this number of arguments and the specified types"
    expect_error(none, Parcel.new, "12")
    expect_error(none, Parcel.new, 1, 2)
    expect_error(none, Parcel.new, {})
    expect_error(none, Parcel.new, true)
    -- an id rounds like every integer parameter
    local c = Parcel.new(a:id() + 0.6)
    expect_eq(c:id(), a:id() + 1)
  )lua");
  // Below the next id, with no row: the database error.
  sqlite_rows(path_work() / "sessions8.db", "INSERT INTO parcel(rowid, sid) VALUES (41, 0);");
  // Run again so the next id takes the inserted row into account. Both 40 and 41 then count as ids
  // already given out: 40 has no row and raises, 41 has one and loads.
  parcel_init_next_id();
  check(R"lua(
    expect_error("caught (...) exception", Parcel.new, 40)
    expect_eq(Parcel.new(41):id(), 41)
  )lua");
}

TEST_F(lua_parcel_test, members_kinds_and_checked_objects) {
  // Setters convert: 2.5 becomes 3, "7" becomes 7, 12 becomes "12" and a table becomes empty text.
  // The time setters convert nothing and raise on a number, on nil and on a Parcel. Once a
  // destination socket is set, get_device_socket() answers that one. Here parcel_id is a global
  // because eval() reads it after the chunk's locals are gone.
  check(R"lua(
    local p = Parcel.new()
    p:set_status_code(2.5)
    expect_eq(p:status_code(), 3)
    p:set_embed("7"); expect_eq(p:get_embed(), 7)
    p:set_mark(12); expect_eq(p:get_mark(), "12")
    p:set_in_cell({}); expect_eq(p:get_in_cell(), "")
    p:set_device_socket("M3"); p:set_dest_socket("M5")
    expect_eq(p:get_device_socket(), "M5")
    p:set_out_cell("O1"); p:set_dest_slot("D1")
    p:set_nozzle_in_nid(1); p:set_nozzle_out_nid(2)
    p:pick_at(t0); p:start_at(t0); p:stop_at(t0)
    expect_error("bad argument #2 (time expected, got number)", p.pick_at, p, 5)
    expect_error("bad argument #2 (time expected, got nil)", p.place_at, p, nil)
    expect_error("bad argument #2 (time expected, got Parcel)", p.stop_at, p, p)
    expect_error("bad argument #1 (Parcel expected, got no value)", p.id)
    expect_error("bad argument #1 (Parcel expected, got time)", p.id, t0)
    expect_eq(t0 == t0, true)
    parcel_id = p:id()
  )lua");
  parcel_persist_all();
  const std::string id = eval("parcel_id");
  // Both sockets are stored, although the getter showed just M5. Joining with || yields NULL if
  // one column is NULL, so an unwritten column fails the comparison too.
  EXPECT_EQ(query_one("SELECT socket || '|' || dest_socket || '|' || code || '|' || pick_at FROM parcel WHERE rowid = " + id),
            "M3|M5|3|2026-03-04 05:00:00");
}

TEST_F(lua_parcel_test, handles_share_the_record_but_not_identity_or_dirt) {
  // Two handles made with one id compare unequal and keep their own dirty flags, but read and
  // write one record, so b sees the mark set through a. The global named finished keeps a's handle
  // alive beyond this chunk.
  check(R"lua(
    local a = Parcel.new()
    local b = Parcel.new(a:id())
    expect_eq(a == b, false)
    expect_eq(b:is_dirty(), false)
    a:set_mark("m")
    expect_eq(b:get_mark(), "m")
    expect_eq(a:is_dirty(), true)
    expect_eq(b:is_dirty(), false)
    b:set_mark("m")
    expect_eq(b:is_dirty(), true, "a setter marks dirty even with the value already held")
    finished = a
    a:set_out_cell("sink"); a:place_at(t0); a:set_in_cell("src")
  )lua");
  // The session stop writes the finished record and drops it from the live map; the kept
  // handle reads the stored row back, and its next write keeps the stored columns.
  parcel_persist_all();
  check(R"lua(
    expect_eq(finished:get_mark(), "m")
    expect_eq(finished:get_in_cell(), "src")
    finished:set_embed(4)
  )lua");
  // This second write comes from a handle whose record had left the live map. Had it started from
  // a blank record, setting embed would have wiped the mark and both cells.
  parcel_persist_all();
  const std::string id = eval("finished:id()");
  // The in cell is stored as source and the out cell as sink.
  EXPECT_EQ(query_one("SELECT mark || '|' || source || '|' || sink || '|' || embed FROM parcel WHERE rowid = " + id),
            "m|src|sink|4");
}

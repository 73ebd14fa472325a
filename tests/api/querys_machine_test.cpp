// The machine state and configuration queries through their entries, as a script calls them:
// run control on the run word, status, odometers, the last error and the journal, and the
// configuration, option and identity replies; the shared values polled while a run changes them.
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>
#include <lua.hpp>
#include <opencv2/core/version.hpp>
#include <sqlite3.h>

#include "api/def_query_api.h"
#include "config/config.h"
#include "config/settings.h"
#include "core/bnw_texts.h"
#include "core/json_utils.h"
#include "core/machine_id.h"
#include "core/paths.h"
#include "engine/bnw.h"
#include "engine/bnw_engine.h"
#include "engine/engine_test_util.h"
#include "head/head_fixture.h"
#include "json_api_fixture.h"
#include "motion/mileage.h"
#include "options/options_json.h"
#include "records/db_s.h"
#include "records/project.h"
#include "querys_test_util.h"
#include "support/expect.h"
#include "support/gate.h"
#include "support/sqlite_rows.h"

namespace {

using querys_test::none;
using querys_test::param;
using querys_test::payload_of;

using json_api_test::parked_run;

// Every TEST_F case gets its own head_env, made before the body and destroyed after it. Cases that
// need a built engine machine or a named model use plain TEST and make their own environment.
class querys_machine : public ::testing::Test {
 protected:
  head_test::head_env env_;
};

// A stop request answers whether a run was busy at that moment, so it is false here while idle,
// yet the run word is set all the same.
TEST_F(querys_machine, StopRequestsSetTheRunWordIdleAndBusy) {
  EXPECT_EQ(payload_of(api_query_bnw_stop()), false);
  EXPECT_EQ(api_query_machine_semaphore(), R"({"ack":0,"payload":{"semaphore":1}})");
  EXPECT_EQ(payload_of(api_query_machine_stop_and_cleanup()), false);
  EXPECT_EQ(bnw::bnw_semaphore.load(), BNW_STOP);
  EXPECT_EQ(payload_of(api_query_bnw_busyp()), false);

  // The flag turns true only if the parked run's callback executes after the stop request. It is
  // therefore read after the inner scope, once the run object is gone.
  std::atomic<bool> seen_paused{false};
  {
    parked_run run(nullptr, [&] { seen_paused = bnw_paused(); });
    EXPECT_EQ(payload_of(api_query_bnw_busyp()), true);
    EXPECT_EQ(payload_of(api_query_machine_status())["status"], "busy");
    // The same request that answered false above answers true now, because a run is in progress.
    EXPECT_EQ(payload_of(api_query_bnw_stop()), true);
  }
  EXPECT_TRUE(seen_paused);
  EXPECT_EQ(payload_of(api_query_smoking_info()), Json::Value());
}

TEST_F(querys_machine, StatusBeforeAndAfterTheMachineIsBuilt) {
  const Json::Value before = payload_of(api_query_machine_status());
  // The whole object is compared, so a surplus or missing member fails too. The null members are
  // assigned explicitly because jsoncpp treats an absent member and a null one as different in a
  // comparison.
  Json::Value expected(Json::objectValue);
  expected["code"] = machine_code();
  expected["host"] = machine_host_name();
  expected["last_error"] = Json::Value();
  expected["model"] = machine_model();
  expected["name"] = conf_machine_name();
  expected["status"] = "idle";
  expected["usage"] = Json::Value();
  EXPECT_EQ(before, expected);
  EXPECT_EQ(payload_of(api_query_machine_usage()), Json::Value());
}

TEST(querys_machine_built, UsageHasOneMemberPerSite) {
  engine_test::engine_machine machine;
  const Json::Value status = payload_of(api_query_machine_status());
  const Json::Value usage = status["usage"];
  // ASSERT stops the case here because getMemberNames throws on a value that is neither an object
  // nor null.
  ASSERT_TRUE(usage.isObject()) << status;
  // Without this check an empty object would let the loop below pass without testing a single
  // site.
  EXPECT_FALSE(usage.getMemberNames().empty());
  for (const auto& site : usage.getMemberNames()) EXPECT_TRUE(usage[site].isNull()) << site;
  EXPECT_EQ(payload_of(api_query_machine_usage()), usage);
}

TEST_F(querys_machine, InfoCarriesTheOdometers) {
  mileage::add_xy_move(0, 0, 3, 4);
  mileage::add_z_move(0, -2);
  // The expected figures are read back after both moves rather than computed from them, so the
  // case holds whatever the odometers stood at before. Nothing may move between this line and the
  // query.
  const mileage::values_t m = mileage::mileage_values();
  const Json::Value info = payload_of(api_query_machine_info());
  EXPECT_EQ(info["host"], machine_host_name());
  EXPECT_EQ(info["user"], machine_user_name());
  EXPECT_EQ(info["mileage"].getMemberNames(), (std::vector<std::string>{"x", "xy", "y", "z"}));
  // EXPECT_EQ on doubles is exact, so the reply must carry the odometers unrounded.
  EXPECT_EQ(info["mileage"]["xy"].asDouble(), m.xy);
  EXPECT_EQ(info["mileage"]["x"].asDouble(), m.x);
  EXPECT_EQ(info["mileage"]["y"].asDouble(), m.y);
  EXPECT_EQ(info["mileage"]["z"].asDouble(), m.z);
  EXPECT_EQ(info["times"].getMemberNames(), (std::vector<std::string>{"xy", "z"}));
  EXPECT_EQ(info["times"]["xy"].asInt(), m.times_xy);
  EXPECT_EQ(info["times"]["z"].asInt(), m.times_z);
  // This shows that the move was counted, so the comparison of times_xy above is not merely zero
  // against zero.
  EXPECT_GE(m.times_xy, 1);
}

TEST_F(querys_machine, LastErrorFromTheJournalClosedByTheNextRun) {
  EXPECT_EQ(api_query_machine_last_error(), R"({"ack":0,"payload":null})");
  // The error is thrown in the run's body, not in this thread, so start still returns true. The
  // journal is read only after bnw_release().
  ASSERT_TRUE(engine_test::start("failing", [] { BOTEX_THROW(BE_DEVICE, botex_info_json("socket jammed")); }));
  bnw_release();
  const Json::Value open = payload_of(api_query_machine_last_error());
  EXPECT_EQ(open["code"], 9);
  EXPECT_EQ(open["code_s"], "DEVICE");
  // A time text such as 2000-01-01 00:00:00 has 19 characters. The next check ties it to db, the
  // same moment as an integer.
  EXPECT_EQ(open["db_s"].asString().size(), 19u);
  EXPECT_EQ(open["db_s"], utc_time_text(open["db"].asInt64()));
  // An entry still open carries its end members as nulls. isMember is needed as well, because
  // reading a missing member of a const value also gives null.
  for (const char* k : {"de", "de_s", "last"}) {
    EXPECT_TRUE(open.isMember(k)) << k;
    EXPECT_TRUE(open[k].isNull()) << k;
  }
  EXPECT_EQ(open["file"], "querys_machine_test.cpp");
  EXPECT_GT(open["line"].asInt(), 0);
  EXPECT_EQ(open["last_error"]["info"], "socket jammed");
  EXPECT_EQ(payload_of(api_query_machine_status())["last_error"], open);

  { parked_run next; }
  const Json::Value closed = payload_of(api_query_machine_last_error());
  // The short run above has closed the entry, so de is now an integer. A null would read as 0 in
  // the subtraction below and hide the real failure.
  ASSERT_TRUE(closed["de"].isInt64()) << closed;
  // last is the length of the error state: a db of 100 and a de of 107 would give 7.
  EXPECT_EQ(closed["last"].asInt64(), closed["de"].asInt64() - closed["db"].asInt64());
  EXPECT_EQ(closed["de_s"], utc_time_text(closed["de"].asInt64()));
}

TEST_F(querys_machine, JournalRangesAndTheirRefusals) {
  // The rows are dated in UTC from the present moment, so they stay on either side of the default
  // range whenever the test runs.
  const auto now = boost::posix_time::microsec_clock::universal_time();
  const std::string eight = ptime_text(now - boost::posix_time::hours(8 * 24));
  const std::string six = ptime_text(now - boost::posix_time::hours(6 * 24));
  // The rows go straight into the table because a journaled error could not be given a time in the
  // past.
  sqlite_rows(db_s_handle(),
              "INSERT INTO exception (code, info, db, de, file, line, ts) VALUES "
              "(1, '{\"info\":\"old\"}', '" + eight + "', NULL, 'a.cpp', 1, '" + eight + "'),"
              "(2, '{\"info\":\"new\"}', '" + six + "', NULL, 'b.cpp', 2, '" + six + "');");
  // With no start given, the row of six days ago is returned and the one of eight days ago is not,
  // so the default start lies between them.
  const Json::Value recent = payload_of(api_query_machine_errors(none, none));
  ASSERT_EQ(recent.size(), 1u) << recent;
  EXPECT_EQ(recent[0]["info"]["info"], "new");
  EXPECT_EQ(recent[0].getMemberNames(),
            (std::vector<std::string>{"code", "db", "db_s", "de", "de_s", "file", "info", "line", "rowid", "ts"}));
  // An explicit early start brings in both rows, the newest first.
  const Json::Value both = payload_of(api_query_machine_errors(param("2000-01-01 00:00:00"), none));
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0]["ts"], six);
  EXPECT_EQ(both[1]["ts"], eight);
  // A start later than the stop is an empty range, answered with an empty array and not an error.
  EXPECT_EQ(payload_of(api_query_machine_errors(param("2100-01-01 00:00:00"), param("2000-01-01 00:00:00"))),
            Json::Value(Json::arrayValue));
  // A date without a clock part is refused by an exception: it has 10 characters, where the texts
  // accepted in this case have 19.
  EXPECT_TRUE(expect_botex(BE_GENERIC, "invalid time string.", [] { api_query_machine_errors(param("2024-01-05"), none); }));
  // A stop holding a quote and OR stays a text that sorts before every stored time.
  EXPECT_EQ(payload_of(api_query_machine_errors(param("2000-01-01 00:00:00"), param("' OR '1'='1' --xxxx"))),
            Json::Value(Json::arrayValue));
}

TEST_F(querys_machine, ConfigurationOptionsAndIdentity) {
  settings_put_text("some.key", "some text");
  EXPECT_EQ(api_query_option(param("some.key")), R"({"ack":0,"payload":{"value":"some text"}})");
  // An unknown name is answered with null, whereas a missing name, below, is an error. Quotes in a
  // name are just part of an unknown name.
  EXPECT_EQ(api_query_option(param("no.such.key")), R"({"ack":0,"payload":null})");
  EXPECT_EQ(api_query_option(param("x' OR '1'='1")), R"({"ack":0,"payload":null})");
  EXPECT_TRUE(expect_botex(BE_GENERIC, "need name.", [] { api_query_option(none); }));

  // These replies are compared with the builders' own output, so the case checks that the entries
  // pass it on unchanged, not what it contains.
  EXPECT_EQ(payload_of(api_query_machine_config()), conf_to_json());
  EXPECT_EQ(payload_of(api_query_options()), options_to_json());
  EXPECT_EQ(payload_of(api_query_path_info()), paths_info_json());

  const Json::Value about = payload_of(api_query_help_about());
  // getMemberNames returns the keys sorted, so the list here must be in alphabetical order.
  EXPECT_EQ(about.getMemberNames(),
            (std::vector<std::string>{"build/date", "build/time", "build/version", "lua/version", "machine/model",
                                      "machine/vendor", "opencv/version", "version"}));
  EXPECT_EQ(about["opencv/version"], CV_VERSION);
  EXPECT_EQ(about["lua/version"], LUA_RELEASE);
  EXPECT_EQ(about["machine/model"], machine_model());

  // With no current project the query lets the exception of an empty boost::optional through. It
  // is not one of the program's own errors, hence the false botex flag below.
  project_reset();
  EXPECT_EQ(catch_any([] { api_query_conf_info(); }).text,
            "Attempted to access the value of an uninitialized optional object.");
  EXPECT_FALSE(catch_any([] { api_query_conf_info(); }).botex);
  Json::Value request;
  ASSERT_TRUE(json_parse(R"({"qty": 1, "info": {"setup": [1, 2]}})", request));
  request["name"] = "p";
  project_new(request);
  // Only the request's info object comes back, under project; qty and name are left out.
  EXPECT_EQ(api_query_conf_info(), R"({"ack":0,"payload":{"project":{"setup":[1,2]}}})");
}

TEST(querys_machine_models, LayoutLabelAndModelOfTq02) {
  head_test::head_env env("tq02");
  // The label and the model are separate values, S1 and S4 here. The full text is compared, so
  // member order and compact form count too.
  EXPECT_EQ(api_query_io_label(), R"({"ack":0,"payload":{"machine_io_label":"S1","machine_io_model":"S4"}})");
}

TEST(querys_machine_models, LayoutModelOfTq05a) {
  head_test::head_env env("tq05a");
  EXPECT_EQ(payload_of(api_query_io_label())["machine_io_model"], "S4");
}

// What the process holds, as a tool watching it over many jobs reads it: a block held and
// written to, a database's pages and a parked thread each show, and the block once freed goes.
TEST(querys_process, MemoryAndThreadsFollowWhatTheProcessHolds) {
  // Every reading also checks the exact member set, so the three snapshots below are comparable.
  const auto figures = [] {
    const Json::Value p = payload_of(api_query_process_info());
    EXPECT_EQ(p.getMemberNames(),
              (std::vector<std::string>{"database_kb", "heap_in_use_kb", "heap_kb", "rss_kb", "threads"}));
    return p;
  };
  const Json::Value before = figures();
  EXPECT_GT(before["rss_kb"].asInt64(), 0);
  EXPECT_GT(before["heap_in_use_kb"].asInt64(), 0);
  EXPECT_GE(before["heap_kb"].asInt64(), before["heap_in_use_kb"].asInt64());
  EXPECT_GE(before["threads"].asInt(), 1);

  // 64 << 20 is 67108864 bytes, or 65536 KB; the thresholds below are set against this size.
  constexpr std::size_t kBlock = std::size_t{64} << 20;
  auto block = std::make_unique<char[]>(kBlock);
  // Writing to the whole block makes its pages resident, which the rss_kb check depends on.
  std::memset(block.get(), 1, kBlock);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  // The blob of 4000000 bytes is about 3906 KB, well over the 1024 KB of growth asked of
  // database_kb.
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(b); INSERT INTO t VALUES (zeroblob(4000000));", nullptr, nullptr, nullptr),
            SQLITE_OK);
  gate parked;
  // The thread stays in pass() until the gate opens. Use no ASSERT between here and the join: its
  // early return would destroy a joinable std::thread, which ends the process.
  std::thread thread([&] { parked.pass(); });
  const Json::Value holding = figures();
  // 60 << 10 is 61440 KB, which leaves about 4 MB for other memory freed meanwhile. The rss_kb
  // check asks only for half the block.
  EXPECT_GE(holding["heap_in_use_kb"].asInt64() - before["heap_in_use_kb"].asInt64(), 60 << 10);
  EXPECT_GE(holding["rss_kb"].asInt64() - before["rss_kb"].asInt64(), 32 << 10);
  EXPECT_GE(holding["database_kb"].asInt64() - before["database_kb"].asInt64(), 1 << 10);
  // A sanitizer may start a thread of its own meanwhile: the parked one is at least counted.
  EXPECT_GE(holding["threads"].asInt(), before["threads"].asInt() + 1);

  // The gate must open before the join, or the join would wait forever.
  parked.open();
  thread.join();
  sqlite3_close(db);
  block.reset();
  const Json::Value after = figures();
  EXPECT_GE(holding["heap_in_use_kb"].asInt64() - after["heap_in_use_kb"].asInt64(), 60 << 10);
  // The count is compared with the holding figure, not the first one, so a thread that a sanitizer
  // added in between cancels out.
  EXPECT_EQ(after["threads"].asInt(), holding["threads"].asInt() - 1);
}

// Polled while an engine body journals an error and the head's odometers advance.
TEST_F(querys_machine, PolledWhileARunChangesWhatTheyRead) {
  std::atomic<bool> stop{false};
  // The replies are thrown away: the point is that reading goes on while the runs write. The
  // result itself is checked after the join.
  std::thread poller([&] {
    while (!stop) {
      payload_of(api_query_machine_status());
      payload_of(api_query_machine_info());
      payload_of(api_query_machine_last_error());
    }
  });
  for (int round = 0; round < 5; ++round) {
    // round is captured by value, so the body keeps its own number apart from the loop variable.
    ASSERT_TRUE(engine_test::start("moving", [round] {
      for (int i = 0; i < 50; ++i) {
        mileage::add_xy_move(i, 0, i + 1, 1);
        mileage::add_z_move(0, 1);
      }
      BOTEX_THROW(BE_DEVICE, botex_info_json("round " + std::to_string(round)));
    }));
    // Each run is released before the next start, which must return true again.
    bnw_release();
  }
  stop = true;
  poller.join();
  // The rounds count from 0 to 4, so the newest journal entry is that of round 4.
  EXPECT_EQ(payload_of(api_query_machine_last_error())["last_error"]["info"], "round 4");
}

}  // namespace

// The run engine: the life of one run in order, what a body's throw becomes, one start at a
// time from any number of callers, the claim, the tower light, the run word and the stamps.
#include "engine/bnw_engine.h"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/debug.h"
#include "engine/bnw.h"
#include "engine_test_util.h"
#include "head/head_fixture.h"
#include "lua/scriptify.h"
#include "machine/machine_fixture.h"
#include "motion/ka_alarm.h"
#include "records/botex_log.h"
#include "records/db_s.h"
#include "records/running.h"
#include "support/expect.h"
#include "support/log_capture.h"
#include "support/lua_test_util.h"
#include "support/sqlite_rows.h"
#include "support/test_env.h"
#include "support/wait.h"

using namespace engine_test;
namespace bpt = boost::posix_time;

namespace {

// A machine's stores and the card library stand-in with the tower light on it; the buzzer stays
// on for an hour, so the light a run leaves can be read.
class engine : public ::testing::Test {
 protected:
  // The run word is global, so it is cleared here to keep a stop or pause left by an earlier test
  // out of this one.
  engine() : env_("tq05a", machine_test::card::sim) {
    machine_conf.alarm_length_no = 3600;
    ka_alarm_set(std::make_shared<CBotAlarm>());
    bnw_semaphore_clear();
  }
  ~engine() override {
    // The run is waited for before the alarm is taken away, since a run still ending switches the
    // light. env_ goes last, after this body, so the stores outlive the run too.
    bnw_release();
    ka_alarm_set(nullptr);
  }

  // Counts the journal's rows; the tests compare it before and after a run.
  static size_t exception_rows() { return sqlite_rows(db_s_handle(), "SELECT code FROM exception").size(); }

  // The marker lines ("@...") and the engine's own lines, in log order.
  static std::vector<std::string> trail(const log_capture& log) {
    std::vector<std::string> out;
    for (const auto& m : log.messages()) {
      const auto at = m.find(" - @");
      // The match starts at the space before the dash, so adding 3 drops " - " and keeps the
      // marker from its "@" on, as in "@begin cali".
      if (at != std::string::npos) out.push_back(m.substr(at + 3));
      for (const char* own : {"+_bnw_loop_ +", "- _bnw_loop_ -"})
        if (m.ends_with(own)) out.push_back(own);
    }
    return out;
  }

  machine_test::machine_env env_;
};

// Handlers on the four signals that leave marker lines in the log.
struct marked_handlers {
  marked_handlers() {
    conns.emplace_back(bnw_sig_begin().connect([](const std::string& n) { BOT_LOG(info) << "@begin " << n; }));
    conns.emplace_back(bnw_sig_busy().connect([](bool b) { BOT_LOG(info) << "@busy " << b; }));
    // The handler keeps `this`, so the object must stay where it is while connected. The error is
    // stored as data because the exception itself is gone by the time a test looks at it.
    conns.emplace_back(bnw_sig_error().connect([this](const botex& e) {
      BOT_LOG(info) << "@error " << botex_code(e);
      signalled.emplace_back(botex_to_data(e));
    }));
    // The busy state is read inside the end handler, which shows whether the engine is still
    // claimed while that signal is being sent.
    conns.emplace_back(bnw_sig_end().connect(
        [](const std::string& n) { BOT_LOG(info) << "@end " << n << (qubel_busy_p() ? " busy" : " idle"); }));
  }
  std::vector<boost::signals2::scoped_connection> conns;
  std::vector<botex_data> signalled;
};

}  // namespace

TEST_F(engine, ARunEndedByADeviceErrorGoesThroughEveryStepInOrder) {
  // Leaves an open error in the log. The body then finds it closed, which shows that starting a
  // run closes the last error before the body begins. Rows are counted after this one is written.
  botex_log_record(botex(BE_GENERIC, botex_info_json("before"), "earlier.cpp", 7));
  const size_t rows_before = exception_rows();
  marked_handlers handlers;
  log_capture log;
  // Written on the run's thread and read here after bnw_release, which waits for the run to end,
  // so no lock is needed.
  bnw_light_words during{};
  ASSERT_TRUE(start("cali", [&] {
    during = lamps();
    BOT_LOG(info) << "@body " << (botex_log_last()->de ? "after a closed error" : "after an open error");
    Json::Value payload = botex_info_json("socket M3");
    payload["site"] = "A1";
    throw botex(BE_DEVICE, payload, "dev.cpp", 42);
  }));
  bnw_release();
  // The busy signal already says 0 before the end signal, yet the end handler still finds the
  // engine busy. The claim is thus given back after the end handlers, and a handler cannot count
  // on starting the next run.
  EXPECT_EQ(trail(log), (std::vector<std::string>{"@begin cali", "@busy 1", "+_bnw_loop_ +",
                                                   "@body after a closed error", "@error 9", "- _bnw_loop_ -",
                                                   "@busy 0", "@end cali busy"}));
  EXPECT_EQ(during, (bnw_light_words{false, false, true, false}));  // busy: "green"
  EXPECT_EQ(lamps(), (bnw_light_words{true, false, false, true}));  // error: "red,buzz"
  ASSERT_EQ(handlers.signalled.size(), 1u);
  const botex_data& e = handlers.signalled[0];
  EXPECT_EQ(e.code, BE_DEVICE);
  EXPECT_EQ(e.payload["info"].asString(), "socket M3");
  EXPECT_EQ(e.payload["site"].asString(), "A1");
  EXPECT_EQ(e.file, "dev.cpp");
  EXPECT_EQ(e.line, 42);
  // The journal gains exactly one row, with the file and line given to the botex and not those of
  // the engine code that caught it.
  EXPECT_EQ(exception_rows(), rows_before + 1);
  const auto last = sqlite_rows(db_s_handle(), "SELECT code, file, line FROM exception ORDER BY rowid DESC LIMIT 1");
  EXPECT_EQ(last, (sqlite_rows_t{{"9", "dev.cpp", "42"}}));
  EXPECT_FALSE(qubel_busy_p());
}

TEST_F(engine, AStandardExceptionIsSignalledAsAGenericErrorAndNotJournaled) {
  struct row {
    const char* what;
    std::function<void()> body;
    std::string text;
  };
  // Calling an empty std::function throws std::bad_function_call. Its text depends on the standard
  // library, so it is taken from what() and not written out.
  const std::vector<row> rows = {
      {"a runtime error", [] { throw std::runtime_error("boom"); }, "boom"},
      {"an empty body", std::function<void()>(), std::bad_function_call().what()},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const size_t rows_before = exception_rows();
    marked_handlers handlers;
    log_capture log;
    ASSERT_TRUE(start("ever", r.body));
    bnw_release();
    EXPECT_EQ(log.count("std::exception " + r.text), 1);
    ASSERT_EQ(handlers.signalled.size(), 1u);
    EXPECT_EQ(handlers.signalled[0].code, BE_GENERIC);
    EXPECT_EQ(handlers.signalled[0].payload, botex_info_json(r.text));
    // A standard exception is logged and signalled and turns on the error light, but leaves the
    // journal as it was; a botex from a body adds a row.
    EXPECT_EQ(exception_rows(), rows_before);
    EXPECT_EQ(lamps(), (bnw_light_words{true, false, false, true}));
    EXPECT_FALSE(qubel_busy_p());
  }
}

TEST(engine_death, AThrowThatIsNoExceptionEndsTheProcessWithMinusOne) {
  // The threadsafe style runs the test program anew for the child process, which suits code that
  // starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  death_test_root root;
  // An exit status keeps eight bits, so -1 is seen as 255. The environment is built inside the
  // statement and so belongs to the child that is to end.
  EXPECT_EXIT(
      {
        media_test::media_env env;
        log_capture log;
        bnw::bnw_try_start(0, [] { return bnw::bnw_start([] { throw 7; }, "cali") != nullptr; });
        bnw_release();
      },
      ::testing::ExitedWithCode(255), "");
}

TEST_F(engine, AFailingJournalAndAThrowingErrorHandlerStillLeaveTheEngineIdle) {
  // Without its table the journal write fails. Together with the two throwing handlers this puts a
  // failure into three steps after the body, and none of them may keep the claim from being given
  // back.
  sqlite3_exec(db_s_handle(), "DROP TABLE exception", nullptr, nullptr, nullptr);
  boost::signals2::scoped_connection throwing =
      bnw_sig_error().connect([](const botex&) { throw std::runtime_error("handler fails"); });
  boost::signals2::scoped_connection botex_throwing =
      bnw_sig_end().connect([](const std::string&) { BOTEX_THROW(BE_GENERIC, botex_info_json("end fails")); });
  log_capture log;
  ASSERT_TRUE(start("cali", [] { BOTEX_THROW(BE_DEVICE, botex_info_json("socket")); }));
  bnw_release();
  EXPECT_FALSE(qubel_busy_p());
  EXPECT_FALSE(bnw_engine_lock().held());
  EXPECT_TRUE(log.contains("handler fails"));
  // Running a second body proves that the engine is usable again, which the idle flags alone would
  // not. The throwing end handler is still connected during this run.
  std::atomic<bool> second{false};
  ASSERT_TRUE(start("cali", [&] { second = true; }));
  bnw_release();
  EXPECT_TRUE(second.load());
}

TEST_F(engine, OnlyOneOfTwoStartsFromOneThreadRunsAndTheLoserChangesNothing) {
  gate hold, entered;
  // The body signals that it is running and then blocks, so the second start surely meets a live
  // run. The gates are captured by reference and must outlive it.
  ASSERT_TRUE(start("cali", [&] {
    entered.open();
    hold.wait();
  }));
  ASSERT_TRUE(entered.wait());
  bool launched = false;
  // Had this start won, the run word would be BNW_STOP. It stays 0, so the word is written after
  // the claim is gained, and the launch function is not called at all for a loser.
  EXPECT_FALSE(bnw::bnw_try_start(BNW_STOP, [&] {
    launched = true;
    return bnw::bnw_start([] {}, "ever") != nullptr;
  }));
  EXPECT_FALSE(launched);
  EXPECT_EQ(bnw::bnw_semaphore.load(), 0);
  EXPECT_EQ(bnw_run_name(), "cali");
  EXPECT_TRUE(qubel_busy_p());
  // The claim of what must not overlap a run is refused as well.
  EXPECT_FALSE(static_cast<bool>(bnw_engine_claim()));
  EXPECT_FALSE(bnw_reset());
  EXPECT_EQ(bnw::bnw_semaphore.load(), 0);
  // The gate must open before bnw_release, which would otherwise wait for a body that waits for
  // the gate.
  hold.open();
  bnw_release();
  EXPECT_FALSE(qubel_busy_p());
}

TEST_F(engine, TwoThreadsStartingAtOnceGetExactlyOneRun) {
  for (int round = 0; round < 20; ++round) {
    gate hold;
    std::atomic<int> bodies{0};
    // The latch lets both threads go together, and twenty rounds give their order a chance to
    // vary.
    std::latch go(2);
    // Each thread writes its own element and both are read after the joins, so plain bools are
    // enough.
    bool won[2] = {false, false};
    std::vector<std::thread> starters;
    for (int t = 0; t < 2; ++t)
      starters.emplace_back([&, t] {
        go.arrive_and_wait();
        won[t] = start(t ? "ever" : "cali", [&] {
          ++bodies;
          // The winner stays in its body until both starters have returned. If it could finish
          // sooner, the second start might rightly succeed and the round would show two winners.
          hold.wait();
        });
      });
    for (auto& s : starters) s.join();
    EXPECT_NE(won[0], won[1]);
    hold.open();
    bnw_release();
    EXPECT_EQ(bodies.load(), 1);
    EXPECT_EQ(bnw_run_name(), won[1] ? "ever" : "cali");
  }
}

TEST_F(engine, ADirectStartDuringARunWaitsForItAndThenRunsUnderItsNewName) {
  gate hold, entered;
  std::atomic<bool> second{false};
  ASSERT_TRUE(start("cali", [&] {
    entered.open();
    hold.wait();
  }));
  ASSERT_TRUE(entered.wait());
  std::atomic<bool> returned{false};
  std::thread direct([&] {
    // bnw_start is called without bnw_try_start and so without the claim that would refuse it; it
    // waits for the earlier run instead.
    bnw::bnw_start([&] { second = true; }, "ever");
    returned = true;
  });
  // The new name appears while the old body is still blocked, so during such a wait the run name
  // is already that of the coming run.
  ASSERT_TRUE(eventually([] { return bnw_run_name() == "ever"; }));
  EXPECT_FALSE(returned.load());
  EXPECT_FALSE(second.load());
  hold.open();
  direct.join();
  // bnw_start returns once its run is launched, not when it has ended, so this wait is needed
  // before reading `second`.
  bnw_release();
  EXPECT_TRUE(second.load());
}

TEST_F(engine, ABodyCannotWaitForItsOwnThread) {
  std::vector<std::error_code> codes;
  ASSERT_TRUE(start("cali", [&] {
    // Both calls wait for the current run, which here is the calling thread. The wait raises
    // resource_deadlock_would_occur instead of hanging. Wrapping them in std::function gives the
    // list a single type.
    for (auto call : {std::function<void()>(&bnw_release), std::function<void()>([] { bnw::bnw_start([] {}, "x"); })}) {
      try {
        call();
      } catch (const std::system_error& e) {
        codes.push_back(e.code());
      }
    }
  }));
  bnw_release();
  const auto deadlock = std::make_error_code(std::errc::resource_deadlock_would_occur);
  EXPECT_EQ(codes, (std::vector<std::error_code>{deadlock, deadlock}));
  // The start refused in this way leaves the name alone, unlike a start from another thread, which
  // renames the run before waiting.
  EXPECT_EQ(bnw_run_name(), "cali");
}

TEST_F(engine, StartReleaseAndStartAgainInOneProcess) {
  std::atomic<int> runs{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(start("cali", [&] { ++runs; }));
    bnw_release();
    bnw_release();  // nothing left to wait for
  }
  EXPECT_EQ(runs.load(), 3);
  // A start whose launch fails gives its claim back; one that raises too.
  EXPECT_FALSE(bnw::bnw_try_start(0, [] { return false; }));
  EXPECT_FALSE(qubel_busy_p());
  EXPECT_THROW(bnw::bnw_try_start(0, []() -> bool { throw std::runtime_error("no thread"); }), std::runtime_error);
  EXPECT_FALSE(qubel_busy_p());
}

// A script that starts a run and then releases the engine from its bound functions holds the Lua
// lock while the run calls the triage hook for a chip: the release lends the lock while it
// waits, so the run sorts its chip through the hook and ends, and the release returns.
TEST_F(engine, AScriptReleasingTheEngineLendsTheLuaLockToTheRunsHook) {
  lua_init();
  lua_test::run("function parcel_triage(c, n) return n end");
  // Starting from -1 separates a hook that answered, which returns its second argument 3, from one
  // that was not reached.
  std::atomic<int> sorted{-1};
  std::promise<void> released;
  std::future<void> done = released.get_future();
  std::thread script([&] {
    const lua_lock held;  // as a script's run holds it
    if (start("ever", [&] { sorted = lua_parcel_triage(5, 3); })) bnw_release();
    released.set_value();
  });
  if (!ready_within(done, std::chrono::seconds(30))) {
    // The script and the run wait for each other for good: nothing can end them.
    ADD_FAILURE() << "the release waits for the run, the run for the script's Lua lock";
    // Destroying a joinable thread would end the process by itself, so it is detached first. _Exit
    // skips the usual flushing, hence the explicit one before it, which keeps the failure text.
    script.detach();
    std::fflush(nullptr);
    std::_Exit(1);
  }
  script.join();
  EXPECT_EQ(sorted.load(), 3);
  EXPECT_FALSE(lua_lock::held_here());
  lua_uninit();
}

TEST_F(engine, AClaimOnAnotherThreadRefusesStartsUntilGivenBack) {
  gate claimed, give_back;
  std::thread holder([&] {
    // The claim lasts as long as this object. Joining the thread before the second start ensures
    // that it has been given back.
    bnw_engine_claim claim;
    EXPECT_TRUE(claim);
    claimed.open();
    give_back.wait();
  });
  ASSERT_TRUE(claimed.wait());
  EXPECT_FALSE(start("cali", [] {}));
  give_back.open();
  holder.join();
  EXPECT_TRUE(start("cali", [] {}));
  bnw_release();
}

TEST_F(engine, TheWordKeepingStartLeavesTheRunWord) {
  bnw_request_stop();
  // This form takes no run word and leaves BNW_STOP standing through the run. The start helper
  // used next sets the word to 0.
  ASSERT_TRUE(bnw::bnw_try_start([] { return bnw::bnw_start([] {}, "cpk") != nullptr; }));
  bnw_release();
  EXPECT_EQ(bnw::bnw_semaphore.load(), BNW_STOP);
  ASSERT_TRUE(start("cali", [] {}));
  bnw_release();
  EXPECT_EQ(bnw::bnw_semaphore.load(), 0);
}

TEST_F(engine, TheRunWordOperations) {
  // The returned value tells whether a run is going on: false here and true during the run below.
  // The word is set in both cases.
  EXPECT_EQ(bnw_request_pause(), Json::Value(false));
  EXPECT_EQ(bnw::bnw_semaphore.load(), BNW_PAUSE);
  EXPECT_TRUE(bnw_paused());
  // A pause also counts as a stop request, so bnw_stop_requested alone does not tell the two
  // apart; bnw_paused does.
  EXPECT_TRUE(bnw_stop_requested());
  gate hold, entered;
  ASSERT_TRUE(start("cali", [&] {
    entered.open();
    hold.wait();
  }));
  ASSERT_TRUE(entered.wait());
  EXPECT_EQ(bnw::bnw_semaphore.load(), 0);  // the starter set it back
  EXPECT_FALSE(bnw_stop_requested());
  EXPECT_EQ(bnw_request_pause(), Json::Value(true));
  // A stop replaces the pause in the same word, so the engine is no longer paused.
  EXPECT_EQ(bnw_request_stop(), Json::Value(true));
  EXPECT_EQ(bnw::bnw_semaphore.load(), BNW_STOP);
  EXPECT_FALSE(bnw_paused());
  EXPECT_TRUE(bnw_stop_requested());
  hold.open();
  bnw_release();
  EXPECT_EQ(bnw::bnw_semaphore.load(), BNW_STOP);  // kept across runs
  bnw_semaphore_clear();
  EXPECT_FALSE(bnw_stop_requested());
}

TEST_F(engine, TheLightSwitchesTheWordsItsTextContains) {
  // The flags stand in the order red, yellow, green, buzz.
  struct row {
    const char* text;
    bnw_light_words lit;
  };
  // Words are found anywhere in the text, without separators and in any order, so "greenyellow"
  // lights two. Case matters, so "Green" lights nothing, and an empty text switches everything
  // off.
  const std::vector<row> rows = {
      {"red,buzz", {true, false, false, true}},  {"", {false, false, false, false}},
      {"greenyellow", {false, true, true, false}}, {"Green", {false, false, false, false}},
      {"yellow red green", {true, true, true, false}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    // The text is read from the settings at each call, so a change takes effect the next time the
    // light is set.
    machine_conf.alarm_error_status = r.text;
    bnw_light_error();
    EXPECT_EQ(lamps(), r.lit);
  }
  machine_conf.alarm_ready_status = "green";
  bnw_light_ready();
  EXPECT_EQ(lamps(), (bnw_light_words{false, false, true, false}));
  // Without an alarm the light switches nothing.
  ka_alarm_set(nullptr);
  log_capture log;
  // An unchanged number of card writes shows that nothing was switched, not even off.
  const size_t puts = card_puts().size();
  bnw_light_busy();
  EXPECT_EQ(card_puts().size(), puts);
  EXPECT_TRUE(log.contains("no alarm"));
}

TEST_F(engine, TheStampsReadEveryStoredFormAndWriteWholeSeconds) {
  head_test::manual_clock clock;
  clock.advance(std::chrono::hours(30) + std::chrono::milliseconds(1500));  // 2024-03-02 06:00:01.5
  // Never written: the time of the first reading, and the same again afterwards.
  const bpt::ptime first = get_db_last_backup();
  EXPECT_EQ(bpt::to_simple_string(first), "2024-Mar-02 06:00:01");
  clock.advance(std::chrono::hours(1));
  EXPECT_EQ(get_db_last_backup(), first);

  struct row {
    const char* stored;
    const char* reads;
  };
  // A date alone reads as midnight, a "T" or a space may separate date and time, and a stored
  // fraction is kept when read.
  for (const row& r : {row{"2024-03-05", "2024-Mar-05 00:00:00"}, row{"2024-03-05T06:07:08", "2024-Mar-05 06:07:08"},
                       row{"2024-03-05 06:07:08.250", "2024-Mar-05 06:07:08.250000"},
                       row{"2024-03-05 06:07:08", "2024-Mar-05 06:07:08"}}) {
    SCOPED_TRACE(r.stored);
    running_set_string("bnw_last_start", r.stored);
    EXPECT_EQ(bpt::to_simple_string(get_bnw_last_start()), r.reads);
  }
  // Text that is not a time raises an error instead of being replaced by the current time, as a
  // value not yet written would be.
  running_set_string("bnw_last_stop", "yesterday");
  EXPECT_ANY_THROW(get_bnw_last_stop());

  // Writing cuts the fraction instead of rounding it: 08.999999 is stored as 08, not 09.
  set_bnw_last_stop(bpt::time_from_string("2024-03-05 06:07:08.999999"));
  EXPECT_EQ(running_get_string("bnw_last_stop", ""), "2024-03-05 06:07:08");
  set_bnw_last_start(bpt::time_from_string("2024-03-06 01:02:03"));
  EXPECT_EQ(running_get_string("bnw_last_start", ""), "2024-03-06 01:02:03");
  // An explicit write replaces the time that the first reading stored.
  set_db_last_backup(bpt::time_from_string("2024-03-07 01:02:03"));
  EXPECT_EQ(bpt::to_simple_string(get_db_last_backup()), "2024-Mar-07 01:02:03");
}

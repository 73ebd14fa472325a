// Homing: the order of the card calls and signals, the readiness checks before and during the
// homing moves, the ends of a probe (done, time-out, refused calls) and the simulated card.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/botex.h"
#include "guarded_head.h"
#include "head/ka_head_clock.h"
#include "support/expect.h"
#include "support/log_capture.h"

using namespace head_test;

namespace {

// Severity numbers as the log capture records them: check_full_homing() compares r.severity with
// kTrace itself and passes kDebug to count_at().
constexpr int kTrace = 0;
constexpr int kDebug = 1;

// The homing calls of the journal, in order.
std::vector<std::string> homing_calls() {
  std::vector<std::string> out;
  // An entry must match from the first character up to its opening bracket. No entry is the start
  // of another, so a journal call is copied at most once and the list keeps the journal's order.
  for (const auto& call : journal_calls())
    for (const char* entry : {"cmmCfgSetSoftLimit(", "cmmHomeMoveStart(", "cmmHomeMoveAllStart(", "cmmStSetCount("})
      if (call.rfind(entry, 0) == 0) out.push_back(call);
  return out;
}

// Records the position signals by name, in order.
class signal_listener {
 public:
  signal_listener() {
    const std::pair<const char*, boost::signals2::signal<void(double)>*> signals[] = {
        {"x", &sig_head_x},   {"y", &sig_head_y},   {"z", &sig_head_z},  {"r1", &sig_head_r1},
        {"r2", &sig_head_r2}, {"r3", &sig_head_r3}, {"r4", &sig_head_r4}};
    for (const auto& [name, signal] : signals) {
      // The name is copied into a local string because a structured binding cannot be captured by
      // a lambda in C++17.
      const std::string n = name;
      // The slots hold this, so the listener must stay where it was built; its mutex member
      // already makes it impossible to copy or move.
      connections_.emplace_back(signal->connect([this, n](double v) {
        // Name and value are pushed under one lock, so that index i in both lists belongs to the
        // same signal, whichever thread raised it.
        std::lock_guard<std::mutex> lock(mutex_);
        names_.push_back(n);
        values_.push_back(v);
      }));
    }
  }
  // Returns a copy made under the lock, so the caller can walk it while further signals arrive.
  std::vector<std::string> names() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return names_;
  }
  std::vector<double> values() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> names_;
  std::vector<double> values_;
  // Declared last and so destroyed first: the slots are disconnected while the mutex and the two
  // lists still exist.
  std::vector<boost::signals2::scoped_connection> connections_;
};

// A clock of 100-ns ticks that answers from a list and then keeps its last value.
class scripted_ticks {
 public:
  // The list must hold at least one tick, since next() falls back on the last one. The callback
  // that takes microseconds does nothing, so waits through it cost no real time. The installed
  // clock holds this until the destructor resets it.
  explicit scripted_ticks(std::vector<uint64_t> ticks) : ticks_(std::move(ticks)) {
    head_clock_install({{}, [this] { return next(); }, [](std::chrono::microseconds) {}, {}});
  }
  ~scripted_ticks() { head_clock_reset(); }
  int asked() const { return asked_.load(); }

 private:
  uint64_t next() {
    // The counter gives both the index and the number of questions asked. With three ticks the
    // fourth question has i = 3, which is cut to 2 and returns the last tick again.
    const int i = asked_++;
    return ticks_[std::min<std::size_t>(i, ticks_.size() - 1)];
  }
  std::vector<uint64_t> ticks_;
  std::atomic<int> asked_{0};
};

}  // namespace

class homing : public guarded_head {
 public:
  homing() = default;
  explicit homing(const std::string& model) : guarded_head(model) {}
  // Homing moves end at the first poll.
  void quick_homing() { start_guarded_card(wired_nozzles, 5, 0); }
};

// Code 23: two nozzles on the shared rotation axis 3, which homing brings home first.
class homing_tq05e : public homing {
 public:
  // Set in the constructor because gtest builds the fixture before it calls SetUp(), where the
  // base class brings up the card and the head.
  homing_tq05e() : homing("tq05e") { wired_nozzles = 2; }
  void SetUp() override {
    homing::SetUp();
    // The nozzles from the base SetUp() are replaced before make_head() runs. The journal is
    // cleared last, so that calls made during this set-up do not count as homing calls.
    nozzles.clear();
    for (int i = 0; i < 2; ++i)
      nozzles.push_back(std::make_shared<CKaNozzle>("Nozzle" + std::to_string(i + 1), std::make_shared<CRotateAxis>(3, 3600)));
    make_head();
    journal_clear();
  }
};

class homing_tq05 : public homing {
 public:
  homing_tq05() : homing("tq05") {}
};

namespace {

std::vector<std::string> expected_homing_calls(bool with_r) {
  // The second argument of cmmCfgSetSoftLimit is 0 while homing runs and 1 afterwards: the limits
  // go off first and come back once X, Y and Z are home. With the rotation axis the list has 3 + 1
  // + 11 = 15 calls, without it 14.
  std::vector<std::string> calls = {"cmmCfgSetSoftLimit(0,0,-10.0,9999999.0)", "cmmCfgSetSoftLimit(1,0,-10.0,9999999.0)",
                                    "cmmCfgSetSoftLimit(2,0,-10.0,9999999.0)"};
  if (with_r) calls.push_back("cmmHomeMoveStart(3,0)");
  for (const char* c : {"cmmHomeMoveStart(2,0)", "cmmHomeMoveAllStart(2,[0,1],[0,0])",
                        "cmmCfgSetSoftLimit(0,1,-500.0,9999999.0)", "cmmCfgSetSoftLimit(1,1,-500.0,9999999.0)",
                        "cmmCfgSetSoftLimit(2,1,-500.0,9999999.0)", "cmmStSetCount(0,0,0)", "cmmStSetCount(1,0,0)",
                        "cmmStSetCount(2,0,0)", "cmmStSetCount(0,1,0)", "cmmStSetCount(1,1,0)", "cmmStSetCount(2,1,0)"})
    calls.push_back(c);
  return calls;
}

void check_full_homing(test_head& head, bool with_r) {
  // Listener and log capture must exist before HomeProbe() runs, or they would miss its first
  // signals and records.
  signal_listener listener;
  log_capture log;
  EXPECT_EQ(head.HomeProbe(), 0);
  EXPECT_EQ(homing_calls(), expected_homing_calls(with_r));
  EXPECT_EQ(count_at(log, kDebug, "Probing r"), with_r ? 1 : 0);
  EXPECT_EQ(count_at(log, kDebug, "Probing z"), 1);
  EXPECT_EQ(count_at(log, kDebug, "Probing xy"), 1);
  // The dump lists every axis the card has, before and after the reset, at trace level.
  int dumps = 0;
  for (const auto& r : log.records())
    if (r.severity == kTrace && r.message.find("axis counter(s):\\n") != std::string::npos) {
      ++dumps;
      EXPECT_NE(r.message.find("axis counter after reset.\\n"), std::string::npos);
      EXPECT_NE(r.message.find("axis: 7 comm cnt: "), std::string::npos);
      EXPECT_NE(r.message.find("axis: 7 gen cnt: "), std::string::npos);
    }
  EXPECT_EQ(dumps, 1) << testing::PrintToString(log.messages());
  std::vector<std::string> expected;
  // Each homing move raises the signal of its own axes: r1, then z, then x and y. After that all
  // seven positions follow once more. That makes 11 signals with the rotation axis and 10 without.
  if (with_r) expected.push_back("r1");
  for (const char* s : {"z", "x", "y", "x", "y", "z", "r1", "r2", "r3", "r4"}) expected.push_back(s);
  EXPECT_EQ(listener.names(), expected);
  const auto values = listener.values();
  // An ASSERT, because the loop below uses the index of one list in the other.
  ASSERT_EQ(values.size(), expected.size());
  // X, Y and Z stand at their home; a head without nozzles 3 and 4 gives their angles as 0.
  for (std::size_t i = 0; i < values.size(); ++i)
    if (expected[i] != "r1" && expected[i] != "r2") EXPECT_EQ(values[i], 0.0) << expected[i];
  EXPECT_TRUE(head.lock_free());
}

}  // namespace

TEST_F(homing_tq05e, homes_the_rotation_axis_first_then_z_then_xy) {
  quick_homing();
  // The axes start away from home, so that the 0.0 values checked later come from homing and not
  // from the starting position.
  place_axis(0, 30.0);
  place_axis(1, 40.0);
  place_axis_z(5.0);
  journal_clear();
  check_full_homing(*head, true);
}

// The tq05 model runs the same sequence without cmmHomeMoveStart(3,0), the "Probing r" record and
// the leading r1 signal.
TEST_F(homing_tq05, leaves_the_rotation_axes_alone) {
  quick_homing();
  place_axis_z(5.0);
  journal_clear();
  check_full_homing(*head, false);
}

TEST_F(homing, each_readiness_check_refuses_before_homing_and_at_a_poll) {
  struct check_case {
    const char* what;
    // Called with true it brings the fault about, with false it takes it away. The ASSERTs inside
    // the lambdas leave just the lambda, not the test.
    std::function<void(homing&, bool)> set;
    const char* text;
  };
  const check_case cases[] = {
      {"servo", [](homing&, bool on) { card_flag("servo_alarm.1", on); }, "servo_ready() failed / Please check servo status."},
      {"door",
       [](homing&, bool on) {
         card_flag("door_open", on);
         // The door reading follows the input with a delay, so the test waits until it shows the
         // new state; otherwise homing might still see the old one.
         ASSERT_TRUE(eventually([on] { return machine_door_ensured() != on; }));
       },
       "IsDoorClosed() failed / Please secure the door."},
      {"air", [](homing&, bool on) { card_flag("air_lost", on); }, "IsAirGood() failed / Please check air supply."},
      {"nozzle",
       [](homing& f, bool on) {
         if (on) f.nozzles[2]->cylinder_down(true, false);
         else f.nozzles[2]->cylinder_up(true, false);
         // The sensor reads true with the cylinder up, so the wait ends when it is the opposite of
         // on.
         ASSERT_TRUE(eventually([&] { return f.nozzles[2]->cylinder_sensor() != on; }));
       },
       "nozzle_ready() failed / Please check nozzle status."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Before homing: nothing is touched.
    quick_homing();
    c.set(*this, true);
    journal_clear();
    EXPECT_TRUE(expect_botex(BE_GENERIC, c.text, [&] { head->HomeProbe(); }));
    EXPECT_TRUE(homing_calls().empty());
    EXPECT_TRUE(head->lock_free());
    // While Z homes: the next poll throws the same text and Z is stopped.
    start_guarded_card(4, 5, 100);
    // The restarted card must show all nozzles ready first, otherwise HomeProbe() would already
    // refuse at its start and the check during polling would not be reached.
    ASSERT_TRUE(eventually([&] { return head->nozzle_ready(); }));
    // With axis 2 stuck the Z homing does not finish, which keeps the poll loop running until the
    // fault is seen.
    card_control_text(R"({"op":"stuck","axis":2,"on":true})");
    log_capture log;
    raised error;
    // HomeProbe() blocks, so it runs on its own thread. The result is written there and read after
    // join(), so it needs no lock.
    std::thread homing_thread([&] { error = catch_botex([&] { head->HomeProbe(); }); });
    // The "Probing z" record shows that the checks at the start have passed; a fault set from here
    // on can be found by a poll alone.
    ASSERT_TRUE(eventually([&] { return count_at(log, kDebug, "Probing z") == 1; }));
    c.set(*this, true);
    homing_thread.join();
    EXPECT_TRUE(error.thrown);
    EXPECT_EQ(error.code, BE_GENERIC);
    EXPECT_EQ(error.info, c.text);
    EXPECT_TRUE(journal_has("cmmSxStopEmg(2)"));
    // XY homing comes after Z, so a stop during Z must leave it unstarted.
    EXPECT_FALSE(journal_has("cmmHomeMoveAllStart("));
    EXPECT_TRUE(head->lock_free());
    c.set(*this, false);
  }
}

class two_step_head : public test_head {
 public:
  using test_head::test_head;
  // The cylinders read as ready here, so that only the per-nozzle check of homing sees them.
  bool nozzle_ready() override { return true; }
};

TEST_F(homing, a_cylinder_out_of_place_leaves_the_limits_disabled) {
  quick_homing();
  // A second head on the same nozzles. Its override lets HomeProbe() get past the general
  // readiness checks with a cylinder down.
  auto quiet = std::make_shared<two_step_head>(nozzles);
  quiet->Conf_Load();
  // Index 1 appears as "Nozzle: 2" in the message, which counts from one.
  nozzles[1]->cylinder_down(true, false);
  ASSERT_TRUE(eventually([&] { return !nozzles[1]->cylinder_sensor(); }));
  journal_clear();
  EXPECT_TRUE(expect_botex(BE_GENERIC,
                           "Failed to check cylinder sensor. / Cylinder of Nozzle: 2 is not in right position.",
                           [&] { quiet->HomeProbe(); }));
  // The cylinder check comes after the limits are switched off and before the first homing move.
  // Its exception leaves HomeProbe() there, so neither the limits nor the counters are set again.
  const std::vector<std::string> disabled_only = {"cmmCfgSetSoftLimit(0,0,-10.0,9999999.0)",
                                                  "cmmCfgSetSoftLimit(1,0,-10.0,9999999.0)",
                                                  "cmmCfgSetSoftLimit(2,0,-10.0,9999999.0)"};
  EXPECT_EQ(homing_calls(), disabled_only);
}

TEST_F(homing, a_probe_times_out_only_after_sixty_seconds) {
  card_control_text(R"({"op":"stuck","axis":2,"on":true})");
  const uint64_t t0 = 5000;
  // Sixty seconds are 600000000 ticks of 100 ns. The first tick is the start time. The poll at
  // exactly 600000000 still goes on, and the one at 600000001 throws, so the limit itself is
  // allowed.
  scripted_ticks ticks({t0, t0 + 600000000, t0 + 600000001});
  // HomeProbe() is bypassed to run a single probe, so the test takes the head lock itself.
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Failed to probe z, timeout error.", [&] { head->with_lock([&] { head->probe_z(); }); }));
  // t0, the poll exactly at the limit, the poll after it.
  EXPECT_EQ(ticks.asked(), 3);
  // Three clock questions but two polls, because the first question fetches the start time.
  EXPECT_EQ(calls_of("cmmHomeIsBusy").size(), 2u);
  EXPECT_EQ(calls_of("cmmSxStopEmg"), std::vector<std::string>{"cmmSxStopEmg(2)"});
}

TEST_F(homing, xy_homing_waits_for_both_axes) {
  card_control_text(R"({"op":"stuck","axis":1,"on":true})");
  const uint64_t t0 = 7;
  // One start time and four polls. The first three lie far inside the limit and the fourth is one
  // tick past it, which gives the four polls of axis 1 counted below.
  scripted_ticks ticks({t0, t0 + 1, t0 + 2, t0 + 3, t0 + 600000001});
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Failed to probe xy, timeout error.", [&] { head->with_lock([&] { head->probe_xy(); }); }));
  EXPECT_EQ(calls_of("cmmHomeMoveAllStart"), std::vector<std::string>{"cmmHomeMoveAllStart(2,[0,1],[0,0])"});
  int y_polls = 0;
  for (const auto& call : calls_of("cmmHomeIsBusy"))
    if (call.rfind("cmmHomeIsBusy(1,", 0) == 0) ++y_polls;
  EXPECT_EQ(y_polls, 4);
  // Both axes were started by one call, so both are stopped, although Y alone was stuck.
  EXPECT_EQ(calls_of("cmmSxStopEmg"), (std::vector<std::string>{"cmmSxStopEmg(0)", "cmmSxStopEmg(1)"}));
}

TEST_F(homing, a_homing_done_at_the_first_poll_checks_nothing) {
  quick_homing();
  card_flag("door_open", true);
  ASSERT_TRUE(eventually([] { return !machine_door_ensured(); }));
  place_axis_z(4.0);
  signal_listener listener;
  // Cleared after the door and Z are set up, so that the list of input reads at the end speaks for
  // probe_z() alone.
  journal_clear();
  head->with_lock([&] { head->probe_z(); });
  EXPECT_EQ(listener.names(), std::vector<std::string>{"z"});
  EXPECT_EQ(listener.values(), std::vector<double>{0.0});
  // No readiness check read the door input.
  EXPECT_TRUE(calls_of("cmmDiGetOne").empty());
}

TEST_F(homing, a_refused_homing_call_shows_the_card_error) {
  struct fault_case {
    const char* entry;
    std::function<void(test_head&)> probe;
    // Tells whether an emergency stop must follow. A refused start has set nothing moving, while a
    // refused poll leaves a homing move under way that has to be stopped.
    bool stops;
  };
  const fault_case cases[] = {
      {"cmmHomeMoveStart", [](test_head& h) { h.probe_z(); }, false},
      {"cmmHomeIsBusy", [](test_head& h) { h.probe_z(); }, true},
      {"cmmHomeMoveAllStart", [](test_head& h) { h.probe_xy(); }, false},
      {"cmmHomeIsBusy", [](test_head& h) { h.probe_xy(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    // No case takes its fault back; each starts the card again instead.
    start_guarded_card(4);
    card_control_text(std::string(R"({"op":"fault","entry":")") + c.entry + R"(","code":-5,"text":"refused"})");
    const raised error = catch_botex([&] { head->with_lock([&] { c.probe(*head); }); });
    EXPECT_TRUE(error.thrown);
    EXPECT_EQ(error.code, BE_COMIZOA);
    EXPECT_EQ(calls_of("cmmErrShowLast").size(), 1u);
    EXPECT_EQ(calls_of("cmmSxStopEmg").empty(), !c.stops);
  }
}

TEST_F(homing, runs_straight_through_on_the_simulated_card) {
  start_fake_card();
  head->Conf_Load();
  // No journal or script here: the run is judged by its return value and by Z ending at 0.0.
  EXPECT_EQ(head->HomeProbe(), 0);
  EXPECT_EQ(head->get_z(), 0.0);
}

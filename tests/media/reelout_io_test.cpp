// The I/O-stepped tape output on the card library stand-in: the feeder's power, the pulses of
// an advance, the ready wait, the pocket check, how the chips recorded in the pockets move,
// and how a failure is held and handed out; and that the built-in simulator never sleeps.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/blocking_service.h"
#include "core/io_service.h"
#include "core/sleep.h"
#include "media/kio_reelout_io.h"
#include "media_fixture.h"
#include "motion/api_comizoa.h"
#include "motion/ka_sleep.h"
#include "options/options.h"
#include "support/cmm/sim_card.h"
#include "support/gate.h"
#include "support/log_capture.h"
#include "support/threads.h"
#include "support/wait.h"

namespace {

using namespace media_test;

// The feeder as wired on the tq05 family: ready (input 31) drops while the step output (26) is
// on and comes back 20 ms after it goes off, only while the power output (10) is on.
const char* const kFeederCard =
    R"({"rules": [{"input": 31, "outputs": [10], "outputs_off": [26], "rise_ms": 20}]})";

// A feeder whose record move fails.
class failing_move : public CTapeOut_io {
 public:
  failing_move() : CTapeOut_io("TapeOut1/io", "TapeOut1") {}
  int64_t move_pocket_records() override { throw std::runtime_error("boom"); }
};

class io_tape_out : public media {
 protected:
  void SetUp() override {
    use_model_conf();
    io_service_start();
    blocking_service_start();
    options_set_reelout_timing_high(30);
    options_set_reelout_timing_wait(20);
    options_set_reelout_timing_timeout(10);
    ka_sleep_set_sleeper([this](std::chrono::microseconds us) {
      ++sleeps;
      std::this_thread::sleep_for(us);
    });
  }
  void TearDown() override {
    blocking_service_stop();
    blocking_service_thread_join();
    io_service_stop();
    io_service_thread_join();
    ka_sleep_set_sleeper(nullptr);
    reelout_io_set_check(nullptr, nullptr);
  }
  void use_card() {
    ASSERT_TRUE(card_start(kFeederCard));
    card_control_text(R"({"op":"journal_clear"})");
  }
  std::shared_ptr<CTapeOut_io> make(int cells = 4) {
    options_io_put_int("io_reelout_cell_number", cells);
    auto t = std::make_shared<CTapeOut_io>("TapeOut1/io", "TapeOut1");
    t->conf_load();
    return t;
  }
  static std::vector<put_t> puts_on(int channel) {
    std::vector<put_t> out;
    for (const auto& p : card_puts())
      if (p.channel == channel) out.push_back(p);
    return out;
  }
  // Each cell's parcel id, -1 for an empty one.
  static std::vector<int64_t> held(CTapeOut_io& t) {
    std::vector<int64_t> out;
    for (const auto& [name, cell] : t.GetSlotMap()) out.push_back(cell->Payload() ? cell->LastPayload() : -1);
    return out;
  }
  // Loads new parcels into the cells marked true; returns the ids (-1 where empty).
  static std::vector<int64_t> fill(CTapeOut_io& t, const std::vector<bool>& which) {
    std::vector<int64_t> ids;
    size_t i = 0;
    for (auto& [name, cell] : t.GetSlotMap()) ids.push_back(which.at(i++) ? load_new_parcel(*cell) : -1);
    return ids;
  }

  std::atomic<int> sleeps{0};
  log_capture log;
};

TEST_F(io_tape_out, OpenPowersOnOnlyWhenOffAndClosePowersOffOnlyOnAuto) {
  use_card();
  auto tape = make();
  tape->Open();
  tape->Open();
  auto p = puts_on(10);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].state, 1);
  EXPECT_TRUE(eventually([&] { return tape->IoReady() == 1; }));

  machine_conf.reelout_poweroff = "manual";
  tape->Close();
  EXPECT_EQ(puts_on(10).size(), 1u);
  machine_conf.reelout_poweroff = "auto";
  tape->Close();
  p = puts_on(10);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[1].state, 0);
  EXPECT_EQ(tape->IoReady(), 0);  // the feeder without power is not ready
}

TEST_F(io_tape_out, StepPulsesEachPocketAndWaitsForIt) {
  use_card();
  auto tape = make();
  tape->Open();
  log.clear();
  tape->Step(3);
  EXPECT_TRUE(tape->Wait());
  const auto p = puts_on(26);
  ASSERT_EQ(p.size(), 6u);
  for (size_t i = 0; i < p.size(); ++i) EXPECT_EQ(p[i].state, i % 2 == 0 ? 1 : 0) << i;
  for (size_t i = 0; i + 1 < p.size(); i += 2) EXPECT_GE(p[i + 1].t_us - p[i].t_us, 30000) << i;
  // After the pulse: the wait, the ready input (20 ms after the pulse) and the settling time.
  for (size_t i = 1; i + 1 < p.size(); i += 2) EXPECT_GE(p[i + 1].t_us - p[i].t_us, 20000 + 10000) << i;

  std::vector<std::string> steps;
  for (const auto& m : log.messages()) {
    const auto at = m.find(" - step");
    if (at != std::string::npos && m.find("kio_reelout_io.cpp") != std::string::npos) steps.push_back(m.substr(at + 3));
  }
  std::vector<std::string> expected{"steps: 3"};
  for (int left : {2, 1, 0})
    for (const std::string& s : {"step: " + std::to_string(left), std::string("step on"), std::string("step off"),
                                std::string("step wait"), std::string("step ready"), std::string("step end")})
      expected.push_back(s);
  expected.push_back("step end msg send.");
  EXPECT_EQ(steps, expected);
  EXPECT_EQ(tape->Last_Error(), std::make_pair(true, std::string()));
}

TEST_F(io_tape_out, PocketRecordsMoveUpToTheFirstEmptyCell) {
  use_card();
  auto tape = make();
  tape->Open();
  auto ids = fill(*tape, {true, true, false, true});
  tape->Step(1);
  tape->Wait();
  EXPECT_EQ(held(*tape), (std::vector<int64_t>{ids[1], -1, -1, ids[3]}));

  // A first cell without a chip: a warning, and the rest still moves.
  auto two = make(2);
  for (auto& [name, cell] : two->GetSlotMap())
    if (cell->Payload()) cell->Unload();
  auto second = fill(*two, {false, true});
  log.clear();
  two->Step(1);
  two->Wait();
  EXPECT_TRUE(log.contains("No payload found at first slot;"));
  EXPECT_EQ(held(*two), (std::vector<int64_t>{second[1], -1}));
}

TEST_F(io_tape_out, AFeederThatNeverGetsReadyHoldsTheFailure) {
  use_card();
  auto tape = make();
  tape->Open();
  card_control_text(R"({"op":"input","channel":31,"value":0})");
  // The pauses pass on the test clock only: the five seconds of polls take no real time.
  ka_sleep_set_sleeper([this](std::chrono::microseconds) { ++sleeps; });
  const auto start = sleep_clock_now();
  tape->Step(2);
  const auto [ok, text] = tape->Last_Error();
  EXPECT_GE(sleep_clock_now() - start, std::chrono::milliseconds(5000));
  EXPECT_FALSE(ok);
  EXPECT_EQ(text, "Reelout I/O is not ready.");
  EXPECT_EQ(puts_on(26).size(), 2u);  // no second pass
  EXPECT_EQ(tape->Last_Error(), std::make_pair(true, std::string()));

  // Held again; now every Step throws until it is handed out, also for no pockets.
  tape->Step(1);
  tape->Wait();
  for (int n : {1, 0, -1})
    EXPECT_TRUE(expect_botex(BE_GENERIC, "TapeOut1 / Found a stepping error!\nReelout I/O is not ready.",
                             [&] { tape->Step(n); }))
        << n;
  card_control_text(R"({"op":"input","channel":31,"value":null})");
  tape->Open();  // clears the held failure; its text stays until handed out
  tape->Step(0);
  EXPECT_EQ(tape->Last_Error(), std::make_pair(true, std::string("Reelout I/O is not ready.")));
}

TEST_F(io_tape_out, PocketCheckAndRecordMoveFailuresAreHeld) {
  use_card();
  machine_conf.reelout_check_enabled = true;
  auto tape = make();
  tape->Open();
  int waits = 0;
  reelout_io_set_check([&] { return ++waits, std::string("{id:1,status=bad}"); }, [] { return false; });
  auto ids = fill(*tape, {true, true, false, false});
  tape->Step(3);
  EXPECT_EQ(tape->Last_Error(), std::make_pair(false, std::string("Visual reelout check failed.")));
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(puts_on(26).size(), 2u);
  EXPECT_EQ(held(*tape), ids);  // no record moved

  // A match: the records move.
  reelout_io_set_check([] { return std::string("{id:1,status=ok}"); }, [] { return true; });
  tape->Step(1);
  EXPECT_EQ(tape->Last_Error(), std::make_pair(true, std::string()));
  EXPECT_EQ(held(*tape), (std::vector<int64_t>{ids[1], -1, -1, -1}));

  // A check that raises is held like a failed record move.
  reelout_io_set_check([] { return std::string(); }, []() -> bool { throw std::runtime_error("bad reelout check"); });
  tape->Step(1);
  EXPECT_EQ(tape->Last_Error(), std::make_pair(false, std::string("Found a marking failure: bad reelout check")));

  machine_conf.reelout_check_enabled = false;
  auto failing = std::make_shared<failing_move>();
  failing->conf_load();
  failing->Step(2);
  failing->Wait();
  EXPECT_TRUE(expect_botex(BE_GENERIC, "TapeOut1 / Found a stepping error!\nFound a marking failure: boom",
                           [&] { failing->Step(1); }));
  EXPECT_EQ(failing->Last_Error(), std::make_pair(false, std::string("Found a marking failure: boom")));
  EXPECT_EQ(puts_on(26).size(), 2u + 2u + 2u + 2u);  // one pass each
}

TEST_F(io_tape_out, TheBuiltInSimulatorNeverSleeps) {
  machine_conf.comizoa_mounted = "fake";
  comizoa_init();
  auto tape = make();
  tape->Open();
  EXPECT_EQ(tape->IoReady(), 1);
  tape->Step(3);
  EXPECT_EQ(tape->Last_Error(), std::make_pair(true, std::string()));
  EXPECT_EQ(sleeps.load(), 0);
}

TEST_F(io_tape_out, WaitFromSeveralThreadsCoversEveryQueuedJob) {
  use_card();
  auto tape = make();
  tape->Open();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] {
    tape->Step(1);
    EXPECT_TRUE(tape->Wait());
  });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(tape->Wait());
  EXPECT_EQ(puts_on(26).size(), 8u);
  EXPECT_GT(sleeps.load(), 0);
}

// The last pass's advance is still pulsing, and another is queued, when the machine's release
// closes the tape output: both end, the chips move along with the tape, and only then is the
// feeder powered off; nothing is switched after the close.
TEST_F(io_tape_out, CloseEndsTheAdvancesAskedForBeforeItPowersOff) {
  use_card();
  machine_conf.reelout_poweroff = "auto";
  auto tape = make();
  tape->Open();
  const auto ids = fill(*tape, {true, true, true, true});
  // The first pulse holds at the gate: that advance is in flight.
  gate pulse;
  std::atomic<int> pauses{0};
  struct sleeper_reset {
    ~sleeper_reset() { ka_sleep_set_sleeper(nullptr); }
  } reset;
  ka_sleep_set_sleeper([&](std::chrono::microseconds us) {
    if (pauses++ == 0)
      pulse.wait(std::chrono::duration_cast<std::chrono::seconds>(scaled(std::chrono::seconds(60))));
    else
      std::this_thread::sleep_for(us);
  });
  tape->Step(1);
  tape->Step(1);
  ASSERT_TRUE(eventually([&] { return pauses.load() == 1; }));

  std::atomic<pid_t> closer{0};
  std::atomic<bool> closed{false};
  std::atomic<size_t> switched_at_close{0};
  auto close = std::async(std::launch::async, [&] {
    closer = this_thread_tid();
    tape->Close();
    switched_at_close = card_puts().size();
    closed = true;
  });
  EXPECT_TRUE(eventually([&] { return closed.load() || (closer.load() != 0 && thread_asleep(closer.load())); }));
  pulse.open();
  ASSERT_TRUE(ready_within(close));
  close.get();
  tape->Wait();

  EXPECT_EQ(card_puts().size(), switched_at_close.load()) << "switched after the close";
  const auto steps = puts_on(26);
  ASSERT_EQ(steps.size(), 4u);
  const auto power = puts_on(10);
  ASSERT_FALSE(power.empty());
  EXPECT_EQ(power.back().state, 0);
  EXPECT_GT(power.back().t_us, steps.back().t_us);
  EXPECT_EQ(held(*tape), (std::vector<int64_t>{ids[2], ids[3], -1, -1}));
  EXPECT_EQ(tape->Last_Error(), std::make_pair(true, std::string()));
}

}  // namespace

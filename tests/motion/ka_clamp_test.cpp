#include "motion/ka_clamp.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/settings_db.h"
#include "core/paths.h"
#include "core/sleep.h"
#include "motion/fp0r_service.h"
#include "motion/ka_clamp_03.h"
#include "motion/ka_clamp_05.h"
#include "motion/ka_clamp_05e.h"
#include "motion/api_comizoa.h"
#include "options/options.h"
#include "plc_fixture.h"
#include "plc_sim.h"
#include "support/gate.h"
#include "support/wait.h"

using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;

namespace {

// The settle times are options, kept in the settings database.
struct clamp_options {
  clamp_options() {
    paths_setup();
    db_settings_init();
  }
  ~clamp_options() { db_settings_close(); }
};

void ka_clamp_set_waits(int on_ms, int off_ms) {
  options_set_clamp_on_wait(on_ms);
  options_set_clamp_off_wait(off_ms);
}

struct clamp05_machine {
  plcsim::plc_stand_in plc;
  plc_config conf{"tq05a", plc.slave_path()};
  clamp_options options;
  std::shared_ptr<CKaClamp> clamp = std::make_shared<CKaClamp_05>("Clamp_B2");
  clamp05_machine() {
    ka_clamp_set_waits(300, 100);
    fp0r_start_srv_for_tq05();
  }
  ~clamp05_machine() { fp0r_stop_srv_for_tq05(); }
};

}  // namespace

TEST(Clamp05, SwitchesThroughThePlcAndWaitsForTheMechanics) {
  clamp05_machine m;
  EXPECT_FALSE(m.clamp->State());
  // Off already: nothing to send.
  m.clamp->Switch(false);
  EXPECT_TRUE(m.plc.frames().empty());

  m.clamp->Switch(true);
  ASSERT_EQ(m.plc.frames().size(), 1u);
  EXPECT_EQ(m.plc.frames()[0].text, "%01#WCSY00031**\r");
  EXPECT_TRUE(m.clamp->State());
  EXPECT_GE(clk::now() - m.plc.frames()[0].at, 300ms);

  // Unchanged: nothing sent and the settle time is not restarted (with a restart at the
  // new 60 s this wait would hang).
  ka_clamp_set_waits(60000, 100);
  const auto before = clk::now();
  m.clamp->Switch(true);
  m.clamp->Wait();
  EXPECT_LT(clk::now() - before, 30s);
  EXPECT_EQ(m.plc.frames().size(), 1u);

  m.clamp->Switch(false);
  ASSERT_EQ(m.plc.frames().size(), 2u);
  EXPECT_EQ(m.plc.frames()[1].text, "%01#WCSY00030**\r");
  m.clamp->Wait();
  EXPECT_GE(clk::now() - m.plc.frames()[1].at, 100ms);
  EXPECT_FALSE(m.clamp->State());
  EXPECT_EQ(m.plc.outputs(), 0u);
}

TEST(Clamp05, SilentPlcFailsTheSwitchAndKeepsTheState) {
  clamp05_machine m;
  m.plc.set_silent(true);
  EXPECT_EQ(catch_botex([&] { m.clamp->Switch(true); }).info, "Failed to switch clamp: Clamp_B2");
  EXPECT_FALSE(m.clamp->State());
}

TEST(Clamp05, UnmountedPlcSwitchesWithoutCommands) {
  plcsim::plc_stand_in plc;
  plc_config conf("tq05a", plc.slave_path());
  clamp_options options;
  machine_conf.fp0r_mounted = "fake";
  ka_clamp_set_waits(200, 0);
  fp0r_start_srv_for_tq05();
  auto clamp = std::make_shared<CKaClamp_05>("Clamp_A1");
  const auto before = clk::now();
  clamp->Switch(true);
  EXPECT_TRUE(clamp->State());
  EXPECT_GE(clk::now() - before, 200ms);
  EXPECT_TRUE(plc.frames().empty());
  fp0r_stop_srv_for_tq05();
}

// Device workers switch their clamps while the interface and the API read them.
TEST(Clamp05, SeveralThreadsSwitchAndReadOneClamp) {
  plc_config conf("tq05a");
  clamp_options options;
  machine_conf.fp0r_mounted = "fake";
  ka_clamp_set_waits(0, 0);
  auto clamp = std::make_shared<CKaClamp_05>("Clamp_C1");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&clamp, t] {
      for (int i = 0; i < 500; ++i) {
        if (t % 2 == 0) clamp->Switch((i + t) % 2 == 0);
        clamp->State();
        clamp->Wait();
      }
    });
  for (auto& th : threads) th.join();
  clamp->Switch(false);
  EXPECT_FALSE(clamp->State());
  clamp->Switch(true);
  EXPECT_TRUE(clamp->State());
}

TEST(Clamp05e, SwitchesAndReadsTheCardOutput) {
  plc_config conf("tq05e");
  clamp_options options;
  machine_conf.comizoa_mounted = "fake";
  machine_conf.clamp_b1_clamp_o = 5;
  comizoa_fake_load();
  int puts = 0;
  auto card_put = _cmmDoPutOne;
  _cmmDoPutOne = [&](int32_t channel, int32_t value) {
    ++puts;
    return card_put(channel, value);
  };
  ka_clamp_set_waits(200, 0);
  auto clamp = std::make_shared<CKaClamp_05e>("Clamp_B1");
  auto output = [] {
    int32_t v = -1;
    _cmmDoGetOne(5, &v);
    return v;
  };

  // Off already: nothing written, no settle time.
  clamp->Switch(false);
  EXPECT_EQ(puts, 0);
  EXPECT_FALSE(clamp->State());

  const auto before = clk::now();
  clamp->Switch(true);
  EXPECT_EQ(puts, 1);
  EXPECT_EQ(output(), 1);
  EXPECT_TRUE(clamp->State());
  EXPECT_GE(clk::now() - before, 200ms);
  clamp->Switch(true);
  EXPECT_EQ(puts, 1);

  // The state is the card's, whoever set it.
  _cmmDoPutOne(5, 0);
  EXPECT_FALSE(clamp->State());
}

TEST(Clamp05e, ClampWithoutAnOutputCannotSwitch) {
  plc_config conf("tq05e");
  comizoa_fake_load();
  auto clamp = std::make_shared<CKaClamp_05e>("Clamp_C1");
  EXPECT_THROW(clamp->Switch(true), std::bad_function_call);
  EXPECT_THROW(clamp->State(), std::bad_function_call);
  EXPECT_NO_THROW(clamp->Wait());
}

// The relay clamp's second after a switch is the program's pause, held at a gate here: the
// PLC's reports of the clamp's state go on meanwhile, and once the quit is raised there is
// no pause at all.
TEST(Clamp03, ThePauseLeavesTheStateFreeAndTheQuitEndsIt) {
  auto clamp = std::make_shared<CKaClamp_03>("Clamp_A1");
  gate entered, release;
  std::atomic<int> pauses{0};
  std::atomic<std::chrono::nanoseconds::rep> asked{0};
  sleep_clock_install([&](std::chrono::nanoseconds d) {
    asked = d.count();
    ++pauses;
    entered.open();
    release.pass();
  });
  std::thread waiter([&] { clamp->Wait(); });
  const bool paused = entered.wait(std::chrono::duration_cast<std::chrono::seconds>(scaled(10s)));
  EXPECT_TRUE(paused) << "the wait does not rest on the program's pause";
  if (paused) {
    clamp->OnData("\x01", 1);
    EXPECT_TRUE(clamp->State());
  }
  release.open();
  waiter.join();
  EXPECT_EQ(asked.load(), std::chrono::nanoseconds(1s).count());

  quit_stop().request();
  clamp->Wait();
  EXPECT_EQ(pauses.load(), 1);
  sleep_clock_install(nullptr);
}

// A clamp carries the event signal of every machine part and stays non-copyable.
static_assert(std::is_base_of_v<CBackEnd<int>, CKaClamp>);
static_assert(!std::is_copy_constructible_v<CKaClamp> && !std::is_copy_assignable_v<CKaClamp>);

// The device's clamp operations: on the card library stand-in with a card-output clamp and
// real settle times, on the simulated card, without a clamp, and with a clamp that never
// leaves its state.
#include <chrono>

#include <gtest/gtest.h>

#include "device_fixture.h"
#include "motion/ka_clamp_05e.h"
#include "support/cmm/sim_card.h"
#include "support/expect.h"
#include "support/test_clock.h"

using namespace device_test;
using clk = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// A tq05e machine on the card stand-in: Clamp_A1 is card output 6.
class card_clamp : public ::testing::Test {
 protected:
  device_env env{"tq05e"};
  void SetUp() override {
    ASSERT_EQ(machine_conf.clamp_a1_clamp_o, 6);
    ASSERT_TRUE(card_start("{}"));
    options_set_clamp_on_wait(300);
    options_set_clamp_off_wait(200);
  }
  // Made after the card is loaded: the clamp binds the card's output calls.
  std::shared_ptr<CKaClamp> make_clamp() { return std::make_shared<CKaClamp_05e>("Clamp_A1"); }
};

struct switch_t {
  int channel, state;
  bool operator==(const switch_t&) const = default;
};
void PrintTo(const switch_t& s, std::ostream* os) { *os << "{" << s.channel << ", " << s.state << "}"; }

std::vector<switch_t> switches() {
  std::vector<switch_t> out;
  for (const auto& p : card_puts()) out.push_back({p.channel, p.state});
  return out;
}

}  // namespace

TEST_F(card_clamp, SwitchesAndWaitsForTheSettleTime) {
  auto clamp = make_clamp();
  auto d = make_device("A1", "M2", clamp);

  auto t0 = clk::now();
  d->__clamp_on_and_wait__();
  EXPECT_GE(clk::now() - t0, 300ms);
  EXPECT_EQ(switches(), (std::vector<switch_t>{{6, 1}}));
  EXPECT_TRUE(clamp->State());

  // On already: nothing switched by either form.
  d->__clamp_on__();
  d->__clamp_on_and_wait__();
  EXPECT_EQ(switches().size(), 1u);

  t0 = clk::now();
  d->__clamp_off_and_wait__();
  EXPECT_GE(clk::now() - t0, 200ms);
  EXPECT_EQ(switches(), (std::vector<switch_t>{{6, 1}, {6, 0}}));
  EXPECT_FALSE(clamp->State());

  d->__clamp_on__();
  EXPECT_TRUE(clamp->State());
  d->__clamp_off__();
  EXPECT_FALSE(clamp->State());
  EXPECT_EQ(switches(), (std::vector<switch_t>{{6, 1}, {6, 0}, {6, 1}, {6, 0}}));

  // Close switches off (already off here: nothing) and lets go of the clamp.
  d->Close();
  d->OpenTop();
  d->__clamp_on__();
  EXPECT_EQ(switches().size(), 4u);
}

TEST_F(card_clamp, AClampThatNeverReadsOnFailsTheWaitAfterFourSeconds) {
  options_set_clamp_on_wait(0);
  // Every read-back of output 6 fails, so the clamp reads off whatever was written.
  card_control_text(R"({"op":"fault","entry":"cmmDoGetOne","code":-5,"axis":6})");
  auto clamp = make_clamp();  // the device holds it weakly, as the machine's clamp map owns it
  auto d = make_device("A1", "M2", clamp);
  test_clock clock;  // the polls pass on it: four seconds without waiting
  const auto t0 = sleep_clock_now();
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Failed to wait on clamp: A1", [&] { d->__clamp_on_and_wait__(); }));
  EXPECT_GE(sleep_clock_now() - t0, 4s);
  EXPECT_EQ(switches(), (std::vector<switch_t>{{6, 1}}));
  // One read before the switch, then a poll every 100 ms at most: never more than about 40.
  const auto reads = card_journal("cmmDoGetOne").size();
  EXPECT_GE(reads, 2u);
  EXPECT_LE(reads, 45u);
}

namespace {

class any_card : public ::testing::Test {
 protected:
  device_env env;
};

}  // namespace

TEST_F(any_card, AClampThatNeverReadsOffFailsTheWaitAfterFourSeconds) {
  auto clamp = std::make_shared<test_clamp>(true);
  clamp->stuck = true;
  auto d = make_device("C2", "M2", clamp);
  test_clock clock;
  const auto t0 = sleep_clock_now();
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Failed to wait on clamp: C2", [&] { d->__clamp_off_and_wait__(); }));
  EXPECT_GE(sleep_clock_now() - t0, 4s);
  EXPECT_EQ(clamp->switches(), std::vector<bool>{false});
}

TEST_F(any_card, OnTheSimulatedCardOrWithoutAClampTheClampOperationsDoNothing) {
  auto clamp = std::make_shared<test_clamp>(false);
  clamp->stuck = true;  // a wait would hang for 4 s and fail
  auto with_clamp = make_device("A1", "M2", clamp);
  auto without = make_device("A2", "M2");

  machine_conf.comizoa_mounted = "fake";
  for (auto* d : {with_clamp.get(), without.get()}) {
    d->__clamp_on__();
    d->__clamp_off__();
    d->__clamp_on_and_wait__();
    d->__clamp_off_and_wait__();
    EXPECT_EQ(d->BeginCellPlace(0, "M1"), 0);
  }
  EXPECT_TRUE(clamp->switches().empty());
  EXPECT_EQ(clamp->states, 0);

  machine_conf.comizoa_mounted = "card";
  without->__clamp_on__();
  without->__clamp_off__();
  without->__clamp_on_and_wait__();
  without->__clamp_off_and_wait__();
  without->OpenTop();
  without->CloseTop();
}

TEST_F(any_card, OpenTopAndCloseTopSwitchOnlyWhenNeededAlsoOnTheSimulatedCard) {
  machine_conf.comizoa_mounted = "fake";
  auto clamp = std::make_shared<test_clamp>(false);
  auto d = make_device("A1", "M2", clamp);
  d->CloseTop();
  EXPECT_TRUE(clamp->switches().empty());
  d->OpenTop();
  EXPECT_TRUE(clamp->on());
  d->OpenTop();
  EXPECT_EQ(clamp->switches(), std::vector<bool>{true});
  d->CloseTop();
  EXPECT_FALSE(clamp->on());
  EXPECT_EQ(clamp->switches(), (std::vector<bool>{true, false}));
}

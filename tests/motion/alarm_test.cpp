// The tower light on the card library stand-in: lamp and buzzer outputs, the buzzer timer and
// its replacement, Off, Close and the object's end while a timer is pending.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "config/config.h"
#include "config/settings_db.h"
#include "core/io_service.h"
#include "motion/api_comizoa.h"
#include "motion/ka_alarm.h"
#include "motioninit_util.h"
#include "options/options.h"
#include "support/log_capture.h"
#include "support/expect.h"

using namespace motioninit_test;

namespace {

// Default channels of the tq05 family.
constexpr int RED = 20, YELLOW = 21, GREEN = 22, BUZZ = 23;

std::set<int> outputs_on() {
  std::set<int> on;
  const Json::Value state = card_control_text(R"({"op":"state"})");
  for (const auto& ch : state["outputs"]) on.insert(ch.asInt());
  return on;
}

// The buzzer's part of the journal, in order. The tests count these entries to tell whether a
// timer has acted: switching on gives one, and the end of the timer another.
std::vector<put_t> buzzer_puts() {
  std::vector<put_t> out;
  for (const auto& p : card_puts())
    if (p.channel == BUZZ) out.push_back(p);
  return out;
}

class tower_light : public testing::Test {
 protected:
  // As a member it is built before SetUp() runs, so the machine's home is in place when the
  // settings are opened.
  machine_home m{"tq05a"};
  void SetUp() override {
    db_settings_init();
    ASSERT_TRUE(card_start("{}"));
    io_service_start();
    // Comes last, so that nothing written while starting up is counted as the alarm's work.
    journal_clear();
  }
  void TearDown() override {
    // The service is stopped and its thread joined before the settings are closed, so no timer
    // handler can still be running when they go.
    io_service_stop();
    io_service_thread_join();
    db_settings_close();
  }
  // The buzzer length in use: mode and the configured seconds of each mode.
  void buzz_mode(int mode, int no_s, int short_s, int long_s) {
    // Mode 0 uses no_s, mode 1 short_s and mode 2 long_s. The alarm reads them when it starts the
    // buzzer, so this has to be called before Set().
    options_set_machine_buzz(mode);
    machine_conf.alarm_length_no = no_s;
    machine_conf.alarm_length_short = short_s;
    machine_conf.alarm_length_long = long_s;
  }
};

// The journal stamps its entries in microseconds, while the lengths are configured in seconds.
constexpr int64_t kSecondUs = 1'000'000;

}  // namespace

TEST_F(tower_light, red_and_buzzer_on_then_the_buzzer_stops_after_the_short_length) {
  ASSERT_EQ(conf_alarm_red_o(), RED);
  ASSERT_EQ(conf_alarm_buzz_o(), BUZZ);
  buzz_mode(1, 0, 2, 20);
  CBotAlarm alarm;
  // The arguments are red, yellow, green and buzzer. All four outputs are written each time, the
  // ones that stay off included, so a Set() also clears the lamps of the one before.
  EXPECT_EQ(alarm.Set(true, false, false, true), 0);

  auto p = card_puts();
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ((std::vector<std::pair<int, int>>{{p[0].channel, p[0].state}, {p[1].channel, p[1].state},
                                              {p[2].channel, p[2].state}, {p[3].channel, p[3].state}}),
            (std::vector<std::pair<int, int>>{{RED, 1}, {YELLOW, 0}, {GREEN, 0}, {BUZZ, 1}}));
  EXPECT_EQ(outputs_on(), (std::set<int>{RED, BUZZ}));

  // Asserted, not just expected, because b[1] below needs the second entry.
  ASSERT_TRUE(eventually([] { return buzzer_puts().size() == 2; }));
  auto b = buzzer_puts();
  EXPECT_EQ(b[1].state, 0);
  // Only a lower bound: a busy machine may run the timer late, but it must not run early.
  EXPECT_GE(b[1].t_us - b[0].t_us, 2 * kSecondUs);
  EXPECT_EQ(outputs_on(), (std::set<int>{RED}));
}

TEST_F(tower_light, buzzer_lengths_follow_machine_buzz) {
  // Mode 0 only blips; modes 1 and 2 pick their own lengths (here 1 s and 2 s).
  struct mode_case {
    int mode;
    int64_t at_least_us;
  };
  for (mode_case c : {mode_case{0, 0}, mode_case{1, kSecondUs}, mode_case{2, 2 * kSecondUs}}) {
    SCOPED_TRACE(c.mode);
    buzz_mode(c.mode, 0, 1, 2);
    // The counts below start from an empty journal for each mode. The timer of the mode before has
    // already ended, as its second entry was waited for.
    journal_clear();
    CBotAlarm alarm;
    alarm.Set(false, false, false, true);
    ASSERT_TRUE(eventually([] { return buzzer_puts().size() == 2; }));
    auto b = buzzer_puts();
    EXPECT_EQ(b[0].state, 1);
    EXPECT_EQ(b[1].state, 0);
    EXPECT_GE(b[1].t_us - b[0].t_us, c.at_least_us);
    if (c.mode == 2) {
      EXPECT_GT(b[1].t_us - b[0].t_us, kSecondUs);
    }
  }
}

TEST_F(tower_light, a_second_set_replaces_the_pending_timer) {
  buzz_mode(1, 0, 1, 20);
  log_capture log;
  CBotAlarm alarm;
  alarm.Set(true, false, false, true);
  alarm.Set(false, true, false, true);
  // Taken at once, while the last buzzer entry is still the switching on by the second Set().
  const int64_t second_on = buzzer_puts().back().t_us;

  ASSERT_TRUE(eventually([] { return buzzer_puts().size() == 3; }));
  auto b = buzzer_puts();
  EXPECT_EQ(b[2].state, 0);
  // Measured from the second Set(). Had the first timer stayed alive, it would have cut the buzzer
  // off one second after the first.
  EXPECT_GE(b[2].t_us - second_on, kSecondUs);
  ASSERT_TRUE(eventually([&] { return log.contains("canceled?"); }));
  // The replaced timer logs this once; the one that runs to its end does not.
  EXPECT_EQ(log.count("canceled?"), 1);
  EXPECT_EQ(outputs_on(), (std::set<int>{YELLOW}));
}

TEST_F(tower_light, set_without_buzzer_silences_at_once_and_the_cancelled_timer_leaves_it_off) {
  buzz_mode(1, 0, 1, 20);
  log_capture log;
  CBotAlarm alarm;
  alarm.Set(false, false, true, true);
  alarm.Set(false, false, true, false);
  EXPECT_EQ(outputs_on(), (std::set<int>{GREEN}));
  ASSERT_TRUE(eventually([&] { return log.contains("canceled?"); }));
  // Past the cancelled timer's deadline nothing else touches the buzzer.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // One entry for on and one for off, both from the two Set() calls. The 1100 ms pause outlasts
  // the one-second length, so a timer still alive would have added a third.
  EXPECT_EQ(buzzer_puts().size(), 2u);
}

TEST_F(tower_light, off_switches_all_off_and_leaves_the_timer_to_end) {
  buzz_mode(1, 0, 1, 20);
  CBotAlarm alarm;
  alarm.Set(true, true, true, true);
  // Drops the four writes of Set(), so that the next four are those of Off(), which has an order
  // of its own with yellow first.
  journal_clear();
  EXPECT_EQ(alarm.Off(), 0);
  auto p = card_puts();
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ((std::vector<int>{p[0].channel, p[1].channel, p[2].channel, p[3].channel}),
            (std::vector<int>{YELLOW, RED, GREEN, BUZZ}));
  for (const auto& x : p) EXPECT_EQ(x.state, 0);
  EXPECT_TRUE(outputs_on().empty());
  // The timer still ends and switches the silent buzzer off once more.
  ASSERT_TRUE(eventually([] { return buzzer_puts().size() == 2; }));
  EXPECT_EQ(buzzer_puts()[1].state, 0);
}

TEST_F(tower_light, close_switches_all_off_and_cancels_the_timer) {
  buzz_mode(1, 0, 1, 20);
  log_capture log;
  CBotAlarm alarm;
  alarm.Set(true, false, false, true);
  journal_clear();
  EXPECT_EQ(alarm.Close(), 0);
  EXPECT_TRUE(log.contains("~CBotAlarm::Close"));
  auto p = card_puts();
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ((std::vector<int>{p[0].channel, p[1].channel, p[2].channel, p[3].channel}),
            (std::vector<int>{YELLOW, RED, GREEN, BUZZ}));
  EXPECT_TRUE(outputs_on().empty());
  ASSERT_TRUE(eventually([&] { return log.contains("canceled?"); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // Unlike after Off(), no fifth write follows once the deadline has passed, because Close()
  // cancelled the timer.
  EXPECT_EQ(card_puts().size(), 4u);
}

TEST_F(tower_light, a_timer_pending_when_the_object_ends_touches_nothing) {
  buzz_mode(1, 0, 1, 20);
  log_capture log;
  {
    // Held in a block so that the object is destroyed while its one-second timer is still running.
    auto alarm = std::make_unique<CBotAlarm>();
    alarm->Set(false, false, false, true);
  }
  EXPECT_TRUE(log.contains("~CBotAlarm"));
  ASSERT_TRUE(eventually([&] { return log.contains("canceled?"); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // The single entry is the switching on by Set(): neither the destructor nor the cancelled timer
  // writes to the card.
  EXPECT_EQ(buzzer_puts().size(), 1u);
}

// A plain TEST without the fixture, so no card is started and the card functions stay unbound.
TEST(tower_light_unbound, lamps_need_the_card_and_the_buzzer_does_not) {
  machine_home m("tq05a");
  // The precondition of the test: calling an empty std::function is what throws
  // std::bad_function_call, so a binding left in place would make the lamp checks meaningless.
  ASSERT_FALSE(_cmmDoPutOne);
  CBotAlarm alarm;
  EXPECT_THROW(alarm.Red(true), std::bad_function_call);
  EXPECT_THROW(alarm.Yellow(true), std::bad_function_call);
  EXPECT_THROW(alarm.Green(true), std::bad_function_call);
  // The buzzer reports success without a card, where the lamps throw.
  EXPECT_EQ(alarm.Buzz(true), 0);
}

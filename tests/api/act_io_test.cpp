// The machine I/O actions through their entries (the script path): the inputs, the tower
// light and its buzzer timer, the clamps of the three kinds, the nozzles' air, the tape steps
// and the tray, on machines built on the card library stand-in or the simulated card.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "api/act_io.h"
#include "api/def_action_api.h"
#include "core/display_signal.h"
#include "head/ka_head.h"
#include "head/ka_nozzle.h"
#include "machine/ka_avatar.h"
#include "machine_api_fixture.h"
#include "media/kio_reelin.h"
#include "media/kio_reelout.h"
#include "motion/fp0r_service.h"
#include "options/options.h"
#include "plc_sim.h"
#include "support/expect.h"
#include "support/wait.h"

using namespace machine_api_test;

namespace {

class io_actions : public built_on_card {
 protected:
  void SetUp() override { build(); }
};

// The last state written to each channel since the card loaded, -1 when none.
int io_last_put(int channel) {
  // Later writes overwrite earlier ones in the loop, so the newest wins. Starting at -1 keeps
  // "never written" apart from "written 0".
  int state = -1;
  for (const auto& p : card_puts())
    if (p.channel == channel) state = p.state;
  return state;
}
// Keeps the order of writing, so back() is the newest write, and an unchanged size means the
// channel was left alone, which the last state cannot show.
std::vector<put_t> io_puts_on(int channel) {
  std::vector<put_t> out;
  for (const auto& p : card_puts())
    if (p.channel == channel) out.push_back(p);
  return out;
}

TEST(io_action_flags, TrueOrOneInAnyCaseIsOn) {
  // The whole text has to match apart from case: blanks are not trimmed, and "01" is not read as
  // the number 1.
  for (const char* on : {"true", "TRUE", "True", "tRuE", "1"}) EXPECT_TRUE(act_alarm_flag(opt(on))) << on;
  for (const char* off : {"", "0", "false", "yes", "on", " true", "true ", "01", "2"})
    EXPECT_FALSE(act_alarm_flag(opt(off))) << off;
  EXPECT_FALSE(act_alarm_flag(none));
}

TEST_F(io_actions, AlarmWithLightsTheLampsAndTheBuzzerStopsAfterItsLength) {
  // The buzzer is enabled with a length of 1, which the check on the write times below takes as
  // one second.
  options_set_machine_buzz(1);
  machine_conf.alarm_length_short = 1;
  const int red = conf_alarm_red_o(), yellow = conf_alarm_yellow_o(), green = conf_alarm_green_o(),
            buzz = conf_alarm_buzz_o();
  EXPECT_EQ(api_action_alarm_with(opt("TRUE"), opt("0"), opt("false"), opt("1")), kTrue);
  EXPECT_EQ(io_last_put(red), 1);
  EXPECT_EQ(io_last_put(yellow), 0);
  EXPECT_EQ(io_last_put(green), 0);
  EXPECT_EQ(io_last_put(buzz), 1);
  // Read while the buzzer is still on, so back() is the write that started it. Comparing the times
  // of the two writes leaves out the delay of the polling in between.
  const int64_t on_at = io_puts_on(buzz).back().t_us;
  ASSERT_TRUE(eventually([&] { return io_last_put(buzz) == 0; }));
  EXPECT_GE(io_puts_on(buzz).back().t_us - on_at, 1'000'000);

  // A request with everything off right after one with the buzzer cancels its timer.
  EXPECT_EQ(api_action_alarm_with(opt("1"), opt("1"), opt("1"), opt("1")), kTrue);
  EXPECT_EQ(api_action_alarm_with(opt("false"), opt("false"), opt("false"), opt("false")), kTrue);
  for (int channel : {red, yellow, green, buzz}) EXPECT_EQ(io_last_put(channel), 0) << channel;
  // Counts writes, because a timer still running would write another 0 and the last state would
  // look the same. The sleep of 1500 ms outlasts the buzzer's 1000 ms.
  const size_t buzz_puts = io_puts_on(buzz).size();
  std::this_thread::sleep_for(scaled(std::chrono::milliseconds(1500)));
  EXPECT_EQ(io_puts_on(buzz).size(), buzz_puts);

  // Absent fields are off.
  api_action_alarm_with(opt("1"), opt("1"), opt("1"), none);
  EXPECT_EQ(api_action_alarm_with(none, none, none, none), kTrue);
  for (int channel : {red, yellow, green, buzz}) EXPECT_EQ(io_last_put(channel), 0) << channel;
}

TEST_F(io_actions, SafetyInputsReadOnlyWhenTheCheckIsOn) {
  head_test::force_input(0, "0");
  machine_conf.machine_air_ensure = false;
  // Drops input reads made earlier, such as during the build. With the check off the answer is
  // kTrue although the input is forced to 0, and the card is not asked at all.
  head_test::journal_clear();
  EXPECT_EQ(api_action_air_is_ready(), kTrue);
  EXPECT_TRUE(head_test::calls_of("cmmDiGetOne").empty());
  machine_conf.machine_air_ensure = true;
  EXPECT_EQ(api_action_air_is_ready(), kFalse);
  head_test::force_input(0, "1");
  EXPECT_EQ(api_action_air_is_ready(), kTrue);
  head_test::card_flag("door_open", true);
  // The door answer follows the flag with a delay, so it is polled, unlike the air input, which
  // shows its new value on the next call.
  EXPECT_TRUE(eventually([] { return api_action_door_is_secured() == kFalse; }));
}

TEST_F(io_actions, NozzleAirWritesPuffBeforeSuck) {
  // The field counts from 0 and n from 1: "1x" and "1.9" both read as 1, so nozzle 2 is switched,
  // and an absent field means nozzle 1.
  struct {
    const char* what;
    opt nozzle;
    std::string (*entry)(const opt&);
    int n;            // the nozzle switched, 1 to 4
    int puff, suck;   // the values written
  } cases[] = {
      {"suck, no field", none, api_action_nozzle_suck, 1, 0, 1},
      {"puff 1x", opt("1x"), api_action_nozzle_puff, 2, 1, 0},
      {"shut 3", opt("3"), api_action_nozzle_shut, 4, 0, 0},
      {"suck 1.9", opt("1.9"), api_action_nozzle_suck, 2, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    head_test::journal_clear();
    const size_t before = card_puts().size();
    EXPECT_EQ(c.entry(c.nozzle), kTrue);
    const auto puts = card_puts();
    // Exactly two writes are expected, also for shut, which writes 0 to both. The test must stop
    // if they are missing, since the lines below index them.
    ASSERT_EQ(puts.size(), before + 2);
    // The puff channel comes first, so when suction starts the puff output has already been
    // written 0.
    EXPECT_EQ(puts[before].channel, nozzle_channel(c.n, "puff_o"));
    EXPECT_EQ(puts[before].state, c.puff);
    EXPECT_EQ(puts[before + 1].channel, nozzle_channel(c.n, "suck_o"));
    EXPECT_EQ(puts[before + 1].state, c.suck);
  }
  // Numbers outside 0 to 3 give "n/a", while texts that std::stoi cannot convert let its own
  // exception through. That differs from the head's nto action, which reads "abc" as 0.
  struct {
    const char* nozzle;
    const char* text;
    bool botex;
  } refusals[] = {
      {"-1", "n/a", true},
      {"4", "n/a", true},
      {"abc", "invalid stoi argument", false},
      {"99999999999", "stoi argument out of range", false},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.nozzle);
    const size_t before = card_puts().size();
    for (auto entry : {api_action_nozzle_suck, api_action_nozzle_puff, api_action_nozzle_shut}) {
      const thrown_any t = catch_any([&] { entry(opt(r.nozzle)); });
      EXPECT_EQ(t.botex, r.botex);
      EXPECT_EQ(t.text, r.text);
    }
    // Compared after the three entries have run, so none of them wrote an output before refusing.
    EXPECT_EQ(card_puts().size(), before);
  }
}

// A tape input that counts the steps asked of it and can fail one.
class counting_tape_in : public CTapeIn {
 public:
  // Step raises the count before comparing it, so a failing step is counted too, and fail_at 0
  // never matches because the first count is 1.
  counting_tape_in() : CTapeIn("TapeIn1/air", "TapeIn1") {}
  int Step() override {
    if (++steps == fail_at) BOTEX_THROW(BE_GENERIC, botex_info_json("TapeIn1 / Found a stepping in error!"));
    return 0;
  }
  int Stop() override { return 0; }
  void Wait() override {}
  std::atomic<int> steps{0};
  int fail_at = 0;
};

class counting_tape_out : public CTapeOut {
 public:
  // Keeps the argument of each successful Step. With failed set, the next Step throws, clears the
  // flag and records nothing, so one failure is reported once.
  counting_tape_out() : CTapeOut("TapeOut1/rs232", "TapeOut1") {}
  void Close() override {}
  int IoReady() override { return 1; }
  void Step(int n) override {
    if (failed) {
      failed = false;
      BOTEX_THROW(BE_GENERIC, botex_info_json("TapeOut1 / Found a stepping out error!"));
    }
    calls.push_back(n);
  }
  std::pair<bool, std::string> Last_Error() override { return {true, ""}; }
  bool Wait() override { return true; }
  std::vector<int> calls;
  bool failed = false;
};

TEST_F(io_actions, TapeStepCounts) {
  auto in1 = std::make_shared<counting_tape_in>();
  auto in2 = std::make_shared<counting_tape_in>();
  auto out = std::make_shared<counting_tape_out>();
  // These replace the media the machine works with, and the end of the test puts nullptr in their
  // place.
  ka_reelin1_set(in1);
  ka_reelin2_set(in2);
  ka_reelout_set(out);
  // An input is stepped once per count in a loop, so 0 and -3 give no call. The output gets the
  // number in a single call: "3 steps" makes three Step() calls on an input and one Step(3) on the
  // output.
  struct {
    opt step;
    int steps;      // the input's Step calls
    int out_count;  // the count the output is asked for
  } counts[] = {{opt("0"), 0, 0},      {opt("-3"), 0, -3},         {none, 1, 1},
                {opt("3"), 3, 3},      {opt("3 steps"), 3, 3},     {opt("10000"), 10000, 10000}};
  for (const auto& c : counts) {
    SCOPED_TRACE(c.step.value_or("absent"));
    in1->steps = 0;
    in2->steps = 0;
    out->calls.clear();
    EXPECT_EQ(api_action_reelin1_step(c.step), kTrue);
    EXPECT_EQ(api_action_reelin2_step(c.step), kTrue);
    EXPECT_EQ(api_action_reelout_step(c.step), kTrue);
    EXPECT_EQ(in1->steps.load(), c.steps);
    EXPECT_EQ(in2->steps.load(), c.steps);
    // The output takes the count once, also 0 or less: it reports an earlier failure first.
    EXPECT_EQ(out->calls, std::vector<int>{c.out_count});
  }
  struct {
    const char* step;
    const char* text;
    bool botex;
  } refusals[] = {
      {"10001", "wrong step.", true},
      {"2147483647", "wrong step.", true},
      {"abc", "invalid stoi argument", false},
      {"99999999999", "stoi argument out of range", false},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.step);
    in1->steps = 0;
    in2->steps = 0;
    out->calls.clear();
    for (auto entry : {api_action_reelin1_step, api_action_reelin2_step, api_action_reelout_step}) {
      const thrown_any t = catch_any([&] { entry(opt(r.step)); });
      EXPECT_EQ(t.botex, r.botex);
      EXPECT_EQ(t.text, r.text);
    }
    EXPECT_EQ(in1->steps.load(), 0);
    EXPECT_EQ(in2->steps.load(), 0);
    EXPECT_TRUE(out->calls.empty());
  }
  // A failed step ends the loop; the next request steps again.
  in1->steps = 0;
  // Of five steps asked, the second throws and the count stays at 2. The next request makes steps
  // 3 and 4, which are past fail_at, so it succeeds and the total is 4.
  in1->fail_at = 2;
  EXPECT_TRUE(expect_botex(BE_GENERIC, "TapeIn1 / Found a stepping in error!", [] { api_action_reelin1_step(opt("5")); }));
  EXPECT_EQ(in1->steps.load(), 2);
  EXPECT_EQ(api_action_reelin1_step(opt("2")), kTrue);
  EXPECT_EQ(in1->steps.load(), 4);
  // A request for 0 steps still reaches the output and brings up the pending failure; the repeat
  // finds the flag cleared.
  out->failed = true;
  EXPECT_TRUE(expect_botex(BE_GENERIC, "TapeOut1 / Found a stepping out error!", [] { api_action_reelout_step(opt("0")); }));
  EXPECT_EQ(api_action_reelout_step(opt("0")), kTrue);

  // Without the medium: "n/a", whatever "step" holds.
  ka_reelin1_set(nullptr);
  // "abc" would otherwise end in a conversion error and 10001 in "wrong step.", so "n/a" shows
  // that the medium is looked up before the field is read.
  ka_reelin2_set(nullptr);
  ka_reelout_set(nullptr);
  for (auto entry : {api_action_reelin1_step, api_action_reelin2_step, api_action_reelout_step})
    for (const opt& step : {opt("abc"), opt("10001"), none})
      EXPECT_TRUE(expect_botex(BE_GENERIC, "n/a", [&] { entry(step); }));
}

TEST(io_action_media, ASingleRemoteFeederHasNoSecondTapeInput) {
  machine_test::machine_env env;
  options_set_machine_io("TapeIn-to-TapeOut");
  machine_conf.reelin_if = "remote";
  machine_conf.reelout_if = "remote";
  machine_test::built_machine machine(machine_test::built_machine::upto::create);
  // The first input has to exist, or the "n/a" below could just mean that no tape medium was
  // created at all.
  ASSERT_TRUE(ka_reelin1());
  EXPECT_TRUE(expect_botex(BE_GENERIC, "n/a", [] { api_action_reelin2_step(opt("abc")); }));
}

class tray_actions : public built_on_card {
 protected:
  // Sets options and configuration before build(), so the machine is created with the tray kind
  // already chosen. Tests call this themselves because the kind differs between them.
  void build_tray(bool automatic) {
    options_set_machine_io("Tray-to-Tray");
    options_set_tray_inf_io(automatic);
    machine_conf.automatictray_ready_i = 30;
    machine_conf.automatictray_xchg_o = 31;
    machine_conf.zero_position = "40 60 0";
    build();
  }
};

TEST_F(tray_actions, ManualTrayIsReadyAndAsksForAReplacementOverTheZeroPosition) {
  build_tray(false);
  // Input 30 is the automatic tray's ready input; a manual tray answers ready even while it reads
  // 0.
  head_test::force_input(30, "0");
  EXPECT_EQ(api_action_tray_is_ready(), kTrue);
  // For a manual tray the error is the normal outcome: the head first goes to the zero position,
  // then the error's text asks the operator to change the tray. The height is 3.0 and not the 0 in
  // the position.
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Please replace the Tray with a new one.", [] { api_action_tray_xchg(); }));
  EXPECT_TRUE(near(ka_head()->get_x(), 40));
  EXPECT_TRUE(near(ka_head()->get_y(), 60));
  EXPECT_TRUE(near(ka_head()->get_z(), 3.0));
}

TEST_F(tray_actions, AutomaticTrayAnswersItsInputAndExchanges) {
  build_tray(true);
  EXPECT_EQ(api_action_tray_is_ready(), kTrue);
  head_test::force_input(30, "0");
  EXPECT_EQ(api_action_tray_is_ready(), kFalse);
  // An input still held at 0 would keep the tray from becoming ready, and the exchange below could
  // not succeed.
  head_test::force_input(30, "null");
  std::vector<std::string> shown;
  std::mutex mutex;
  boost::signals2::scoped_connection c = display_signal.connect([&](const std::string& text) {
    // Guards the list in case the signal is raised on another thread; the comparison below takes
    // the same lock.
    std::lock_guard<std::mutex> lock(mutex);
    shown.push_back(text);
  });
  EXPECT_EQ(api_action_tray_xchg(), kTrue);
  std::lock_guard<std::mutex> lock(mutex);
  // Compares the whole list, so the order counts and an extra message would fail the test. The
  // second text replaces the progress message once the exchange is over.
  EXPECT_EQ(shown, (std::vector<std::string>{"Automatic tray replacing is in progress.", "Machine is running."}));
  EXPECT_TRUE(near(ka_head()->get_x(), 40));
}

class tray_on_fake_card : public built_on_card {
 protected:
  // Runs before the test calls build(), so the machine starts with both checks off. An air input
  // that reads 0 counts as not ready, as the safety input test shows.
  tray_on_fake_card() : built_on_card("tq05a", machine_test::card::fake) {
    // The simulated card's inputs read 0.
    machine_conf.machine_air_ensure = false;
    machine_conf.machine_door_ensure = false;
  }
};

TEST_F(tray_on_fake_card, AnAutomaticTrayThatNeverGetsReadyFails) {
  options_set_machine_io("Tray-to-Tray");
  options_set_tray_inf_io(true);
  // This input stays 0 on the simulated card, so the ready signal never comes. The exchange has to
  // give up with an error and not wait forever.
  machine_conf.automatictray_ready_i = 25;
  machine_conf.zero_position = "40 60 0";
  build();
  EXPECT_TRUE(expect_botex(BE_GENERIC, "AutoTray eXchng failed.", [] { api_action_tray_xchg(); }));
}

TEST(io_actions_without_machine, RefuseBeforeTheMachineExists) {
  machine_test::machine_env env;
  EXPECT_TRUE(expect_botex(BE_GENERIC, "n/a", [] { api_action_alarm_with(none, none, none, none); }));
  EXPECT_TRUE(expect_botex(BE_GENERIC, "n/a", [] { api_action_tray_is_ready(); }));
  EXPECT_TRUE(expect_botex(BE_GENERIC, "n/a", [] { api_action_tray_xchg(); }));
  EXPECT_TRUE(expect_botex(BE_GENERIC, "n/a", [] { api_action_nozzle_suck(none); }));
  // The clamp actions have no "n/a" of their own here: an absent name is reported first, and
  // without a machine no name is known, so even "A1" is wrong.
  EXPECT_TRUE(expect_botex(BE_GENERIC, "need clamp.", [] { api_action_clamp_on(none); }));
  for (const char* name : {"A1", "a1", ""})
    EXPECT_TRUE(expect_botex(BE_GENERIC, "wrong clamp.", [&] { api_action_clamp_info(opt(name)); })) << name;
}

// Clamps switched by a card output (tq05e): nothing written when already in that state, and
// the state is answered only once the switch has settled.
class card_clamps : public built_on_card {
 protected:
  card_clamps() : built_on_card("tq05e") {}
};

TEST_F(card_clamps, SwitchOnlyWhenChangedAndAnswerOnceSettled) {
  // Both waits are set to 200 ms before the build; the off wait is the one measured below.
  options_set_clamp_on_wait(200);
  options_set_clamp_off_wait(200);
  build();
  const int channel = conf_clamp_a1_clamp_o();
  EXPECT_TRUE(expect_botex(BE_GENERIC, "need clamp.", [] { api_action_clamp_on(none); }));
  // Names are matched exactly: "a1" is refused although "A1" exists.
  for (const char* name : {"a1", "", "Z9"})
    EXPECT_TRUE(expect_botex(BE_GENERIC, "wrong clamp.", [&] { api_action_clamp_on(opt(name)); })) << name;
  // Shows that the refused names wrote nothing and that the build left this channel alone, so the
  // counts below start from 0.
  EXPECT_TRUE(io_puts_on(channel).empty());

  EXPECT_EQ(api_action_clamp_on(opt("A1")), kTrue);
  EXPECT_EQ(io_puts_on(channel).size(), 1u);
  EXPECT_EQ(api_action_clamp_on(opt("A1")), kTrue);
  EXPECT_EQ(io_puts_on(channel).size(), 1u);

  // Taken before the switch, so the span covers the whole settling time. clamp_off may return
  // early; it is clamp_info that must not answer before the 200 ms are over.
  const auto switched = std::chrono::steady_clock::now();
  EXPECT_EQ(api_action_clamp_off(opt("A1")), kTrue);
  EXPECT_EQ(api_action_clamp_info(opt("A1")), kFalse);
  EXPECT_GE(std::chrono::steady_clock::now() - switched, std::chrono::milliseconds(200));
  // The clamp is off, yet the answer is kTrue: the wait reports that the switch has settled, not
  // which state it is in.
  EXPECT_EQ(api_action_clamp_wait(opt("A1")), kTrue);
}

// Relay clamps on the PLC link (tq03): one byte per switch.
TEST(relay_clamps, SendTheSiteNumberAndWaitASecond) {
  machine_test::machine_env env("tq03", machine_test::card::fake);
  plcsim::plc_stand_in plc(plcsim::mode::relay);
  // The PLC, the link and the machine are created in this order and destroyed in reverse, so the
  // machine goes while its link and the PLC still exist.
  machine_test::plc_link link(plc);
  machine_test::built_machine machine;
  // The machine's own start sends codes of its own; the switches' codes follow them.
  const auto settled = [&plc] {
    // Waits up to 200 ms for one more code than there is now; if the count has not changed by
    // then, the line is quiet.
    const size_t n = plc.codes().size();
    plc.wait_codes(n + 1, std::chrono::milliseconds(200));
    return plc.codes().size() == n;
  };
  EXPECT_TRUE(eventually(settled));
  // Taken once the line is quiet. Each switch then raises it by one and waits for that many codes,
  // so back() is the code of the switch just made.
  size_t sent = plc.codes().size();
  EXPECT_EQ(api_action_clamp_on(opt("A1")), kTrue);
  ASSERT_TRUE(plc.wait_codes(++sent, scaled(std::chrono::seconds(5))));
  // For A1 the code is 1 for on and 11 for off. The PLC reports its state with the same numbers,
  // sent below as the bytes 0x01 and 0x0b.
  EXPECT_EQ(plc.codes().back().code, 1);
  EXPECT_EQ(api_action_clamp_off(opt("A1")), kTrue);
  ASSERT_TRUE(plc.wait_codes(++sent, scaled(std::chrono::seconds(5))));
  EXPECT_EQ(plc.codes().back().code, 11);
  // The clock starts after the off code has arrived, so the wait takes a full second from its own
  // call and does not count time since the switch.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(api_action_clamp_wait(opt("A1")), kTrue);
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1000));

  // The state is what the PLC reports back, not what was asked.
  EXPECT_EQ(api_action_clamp_info(opt("A1")), kFalse);
  // The last request was off, so kTrue can come only from this report. It arrives over the link
  // with a delay, hence the polling.
  plc.send(std::string(1, '\x01'));
  EXPECT_TRUE(eventually([] { return api_action_clamp_info(opt("A1")) == kTrue; }));
  plc.send(std::string(1, '\x0b'));
  EXPECT_TRUE(eventually([] { return api_action_clamp_info(opt("A1")) == kFalse; }));
}

// Text-command clamps (tq05a) through a PLC that answers with an error.
TEST(text_clamps, APlcThatRefusesFailsTheSwitch) {
  machine_test::machine_env env("tq05a", machine_test::card::fake);
  plcsim::plc_stand_in plc(plcsim::mode::text);
  machine_conf.fp0r_mounted = "real";
  machine_conf.fp0r_port = plc.slave_path();
  // The link to the PLC is started before the machine is built and stopped after the inner block
  // has destroyed it, so the machine has the link for its whole life.
  fp0r_start_srv_for_tq05();
  {
    machine_test::built_machine machine;
    // Set after the build, so the commands of the machine's start are answered normally and the
    // error meets the clamp switch.
    plc.set_error_answer("41");
    EXPECT_TRUE(expect_botex(BE_GENERIC, "Failed to switch clamp: Clamp_A1", [] { api_action_clamp_on(opt("A1")); }));
  }
  fp0r_stop_srv_for_tq05();
}

}  // namespace

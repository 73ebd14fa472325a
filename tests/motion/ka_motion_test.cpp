// Card errors, speed profiles, the status text, the servo alarm scan and the safety timer.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "config/config_test_util.h"
#include "core/botex.h"
#include "core/io_service.h"
#include "core/json_utils.h"
#include "motion/api_comizoa.h"
#include "motion/ka_motion.h"
#include "motion/ka_motion_timer.h"
#include "options/options.h"
#include "options/options_test_util.h"
#include "support/cmm/sim_card.h"
#include "support/log_capture.h"
#include "support/expect.h"

namespace {

// Compared with the severity of captured log records in speed_parse, so a failed size check logged
// at another severity is not counted.
constexpr int kFatal = 5;


}  // namespace

// ---- card errors ------------------------------------------------------------------------------

TEST(motion_check_rc, success_is_silent_and_failure_carries_the_cards_last_error) {
  // Two axes are enough, since the failing move below goes to axis 0.
  ASSERT_TRUE(card_start(R"({"axes": 2})"));
  log_capture log;
  motion_check_rc(0);
  EXPECT_TRUE(log.records().empty());

  // The fault is armed for a single call, so only the move below fails. The journal is cleared
  // after the start-up and the silent check, so both journal counts at the end cover nothing but
  // that move and the error handling it causes.
  card_control_text(R"({"op":"fault","entry":"cmmSxMoveTo","code":-77,"text":"Axis jammed","times":1})");
  card_control_text(R"({"op":"journal_clear"})");
  // The move returns the failing code and motion_check_rc turns it into a botex. Its text joins
  // the card's message and last code, here "Axis jammed" and -77.
  EXPECT_TRUE(expect_botex(BE_COMIZOA, "Axis jammed [-77];", [&] { motion_check_rc(_cmmSxMoveTo(0, 10.0, 1)); }));
  EXPECT_EQ(log.count("BRAVE [BOT_ERROR::BE_COMIZOA]"), 1);
  EXPECT_EQ(log.count("Axis jammed [-77];"), 1);
  // Once for the log line, once for the payload.
  EXPECT_EQ(card_journal("cmmErrGetLastCode").size(), 2u);
  EXPECT_EQ(card_journal("cmmErrGetString").size(), 2u);
}

// ---- speed profiles ---------------------------------------------------------------------------

namespace {

// One text and its outcome. The expected profile is compared only when error is null, while
// fatal_logged is checked for every case, whether the parse returns or throws.
struct parse_case {
  const char* text;
  bool fatal_logged;
  speed_cfg_t expected;
  const char* error;  // what() of the conversion error, or "botex" for the refusal of a short text
};

// GoogleTest finds this overload through the argument's namespace and prints the quoted text for a
// failing case instead of the bytes of the struct.
void PrintTo(const parse_case& c, std::ostream* os) { *os << '"' << c.text << '"'; }

// The parameter's error field selects one of three paths: null compares the profile, "botex"
// expects the refusal of a short text, and other strings must equal what() of the conversion
// error.
class speed_parse : public testing::TestWithParam<parse_case> {};

}  // namespace

TEST_P(speed_parse, splits_at_every_blank_and_converts_each_field_in_full) {
  const parse_case& c = GetParam();
  log_capture log;
  int fatal = 0;
  // Matches the end of the message, so only the field count check is counted and not some other
  // fatal record. It reads the log when called, which is why it has to run after the parse.
  auto count_fatal = [&] {
    for (const auto& r : log.records())
      if (r.severity == kFatal && r.message.ends_with(" - check vs.size() == 4 failed. ")) ++fatal;
  };
  if (c.error == nullptr) {
    speed_cfg_t p = motion_parse_speed_cfg(c.text);
    EXPECT_EQ(p.mode, c.expected.mode);
    EXPECT_EQ(p.spd, c.expected.spd);
    EXPECT_EQ(p.acc, c.expected.acc);
    EXPECT_EQ(p.dec, c.expected.dec);
  } else if (std::string(c.error) == "botex") {
    // The assertion on thrown comes before the code is read, because without an exception there is
    // no code to compare.
    const raised thrown = catch_botex([&] { motion_parse_speed_cfg(c.text); });
    ASSERT_TRUE(thrown.thrown);
    EXPECT_EQ(thrown.code, BE_GENERIC);
  } else {
    EXPECT_EQ(thrown_what<std::exception>([&] { motion_parse_speed_cfg(c.text); }), c.error);
  }
  count_fatal();
  // A logged size check does not by itself mean a refusal. Five fields log it and still give a
  // profile from the first four, whereas three fields log it and then throw.
  EXPECT_EQ(fatal, c.fatal_logged ? 1 : 0);
}

// The size check comes before the conversions: "-1  0.1 0.1 0.1" splits into five fields, logs the
// failed check and only then fails on the empty second one. A trailing blank also makes a fifth,
// empty field, but the first four convert and are returned. "1.5" is refused as a mode because
// stoi stops at the point and leftover characters count as an error, and 3000000000 exceeds the
// int maximum of 2147483647.
INSTANTIATE_TEST_SUITE_P(
    texts, speed_parse,
    testing::Values(parse_case{"-1 0.1 0.1 0.1", false, {-1, 0.1, 0.1, 0.1}, nullptr},
                    parse_case{"2\t0.5\t0.25\t1e-1", false, {2, 0.5, 0.25, 0.1}, nullptr},
                    parse_case{"+3 1 2 3", false, {3, 1, 2, 3}, nullptr},
                    parse_case{"2 0.5 0.5 0.5 9", true, {2, 0.5, 0.5, 0.5}, nullptr},
                    // two separators in a row: an empty second field
                    parse_case{"-1  0.1 0.1 0.1", true, {}, "invalid stod argument"},
                    parse_case{"-1 0.1 0.1 0.1 ", true, {-1, 0.1, 0.1, 0.1}, nullptr},
                    parse_case{"x 0.1 0.1 0.1", false, {}, "invalid stoi argument"},
                    parse_case{"1.5 0.1 0.1 0.1", false, {}, "invalid stoi argument"},
                    parse_case{"-1 0.1x 0.1 0.1", false, {}, "invalid stod argument"},
                    parse_case{"3000000000 0.1 0.1 0.1", false, {}, "stoi argument out of range"},
                    parse_case{"-1 0.1 0.1", true, {}, "botex"},
                    parse_case{"", true, {}, "botex"}));

namespace {

struct speed_choice_case {
  int machine_speed;
  const char* expected;  // the text picked for every axis kind, with the kind's letter in front
};

class speed_choice : public testing::TestWithParam<speed_choice_case> {};

}  // namespace

TEST_P(speed_choice, picks_the_profile_of_the_machine_speed) {
  // Each key gets its own profile so that a mixed-up key shows.
  const char* kinds = "xyzr";
  // The mode encodes both choices: the tens give the speed and the units the axis. Fast z, with k
  // = 2, becomes "32 0.3 0.1 0.1", so a wrong speed and a wrong axis give different numbers.
  for (int k = 0; k < 4; ++k) {
    // The three arrays, the letters in kinds and the results in got must all keep the order x, y,
    // z, r, since k indexes each of them.
    std::string* slow[] = {&machine_conf.speed_slow_axis_x_cfg, &machine_conf.speed_slow_axis_y_cfg,
                           &machine_conf.speed_slow_axis_z_cfg, &machine_conf.speed_slow_axis_r_cfg};
    std::string* medium[] = {&machine_conf.speed_medium_axis_x_cfg, &machine_conf.speed_medium_axis_y_cfg,
                             &machine_conf.speed_medium_axis_z_cfg, &machine_conf.speed_medium_axis_r_cfg};
    std::string* fast[] = {&machine_conf.speed_fast_axis_x_cfg, &machine_conf.speed_fast_axis_y_cfg,
                           &machine_conf.speed_fast_axis_z_cfg, &machine_conf.speed_fast_axis_r_cfg};
    *slow[k] = fmt::format("{} 0.{} 0.1 0.1", 10 + k, k + 1);
    *medium[k] = fmt::format("{} 0.{} 0.1 0.1", 20 + k, k + 1);
    *fast[k] = fmt::format("{} 0.{} 0.1 0.1", 30 + k, k + 1);
  }
  const int speed = GetParam().machine_speed;
  speed_cfg_t got[] = {motion_speed_cfg_x(speed), motion_speed_cfg_y(speed), motion_speed_cfg_z(speed),
                       motion_speed_cfg_r(speed)};
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(kinds[k]);
    // The digit is the tens part of the expected mode. With "2" and k = 1 the y axis must report
    // mode 21 and speed 0.2.
    const int base = GetParam().expected[0] - '0';
    if (base == 0) {  // the built-in default
      EXPECT_EQ(got[k].mode, -1);
      EXPECT_EQ(got[k].spd, 0.1);
    } else {
      EXPECT_EQ(got[k].mode, base * 10 + k);
      // Exact comparison works here because dividing a small whole number by 10.0 rounds to the
      // same double as reading the decimal text, such as 3 / 10.0 and "0.3".
      EXPECT_EQ(got[k].spd, (k + 1) / 10.0);
    }
    EXPECT_EQ(got[k].acc, 0.1);
    EXPECT_EQ(got[k].dec, 0.1);
  }
}

// Speeds 0, 1 and 2 select slow, medium and fast. The values just outside that range, 3 and -1,
// fall back to the default profile instead of failing.
INSTANTIATE_TEST_SUITE_P(speeds, speed_choice,
                         testing::Values(speed_choice_case{0, "1"}, speed_choice_case{1, "2"},
                                         speed_choice_case{2, "3"}, speed_choice_case{3, "0"},
                                         speed_choice_case{-1, "0"}));

// Without an argument the function takes the speed from the option. The second half shows that a
// changed option counts from the next call on.
TEST(speed_choice, follows_the_machine_speed_option) {
  options_test::env env;
  machine_conf.speed_slow_axis_z_cfg = "5 0.5 0.5 0.5";
  machine_conf.speed_fast_axis_z_cfg = "7 0.7 0.7 0.7";
  EXPECT_EQ(motion_speed_cfg_z().mode, 5);  // the option's default: slow
  options_set_machine_speed(2);
  EXPECT_EQ(motion_speed_cfg_z().mode, 7);
  EXPECT_EQ(motion_speed_cfg_z().spd, 0.7);
}

namespace {

// A machine whose axis 0 has the limits 100000, 1000000, 1000000 and axis 1 the limits 200, 200, 200,
// on the card library stand-in.
class motion_speed : public testing::Test {
 protected:
  void SetUp() override {
    // Held in a member so that the test home lasts until the fixture is destroyed, not just until
    // SetUp returns.
    home_ = conf_test_home("tq05a");
    conf_load_text(
        "AXIS_0: {VELOC_LIMIT: 100000, ACCEL_LIMIT: 1000000, DECEL_LIMIT: 1000000}\n"
        "AXIS_1: {VELOC_LIMIT: 200, ACCEL_LIMIT: 200, DECEL_LIMIT: 200}\n");
    ASSERT_TRUE(card_start(R"({"axes": 8})"));
  }
  // Reads back what the card holds, so the tests check the values that arrived and not those
  // passed in. It uses EXPECT because GoogleTest's ASSERT macros need a function returning void.
  std::array<double, 3> pattern(int axis, int32_t* mode = nullptr) {
    int32_t m = 0;
    std::array<double, 3> v{};
    EXPECT_EQ(_cmmCfgGetSpeedPattern(axis, &m, &v[0], &v[1], &v[2]), 0);
    if (mode) *mode = m;
    return v;
  }
  std::unique_ptr<test_home> home_;
};

}  // namespace

TEST_F(motion_speed, scales_the_profile_by_the_axis_limits) {
  // The default profile multiplies each limit by 0.1: 100000 becomes 10000 and 1000000 becomes
  // 100000. The mode is passed on unscaled.
  motion_set_speed(0, motion_parse_speed_cfg(motion_default_speed_cfg));
  int32_t mode = 0;
  EXPECT_EQ(pattern(0, &mode), (std::array<double, 3>{10000.0, 100000.0, 100000.0}));
  EXPECT_EQ(mode, -1);

  // With limits of 200 the products are 100.5, 120 and 140, so the speed lies just above the bound
  // and the other two are clear of it.
  motion_set_speed(1, speed_cfg_t{2, 0.5025, 0.6, 0.7});  // 100.5 passes
  EXPECT_EQ(pattern(1, &mode)[0], 200 * 0.5025);
  EXPECT_EQ(mode, 2);
}

TEST_F(motion_speed, refuses_a_product_at_or_below_100_and_writes_nothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // On axis 1 each row spoils one factor and leaves the others at a passing value. The products at
  // fault are 100, 20, 0 and -200, then NaN and infinity. A plain "<= 100.0" is false for those
  // last two, so refusing them takes a test for finite values as well.
  const speed_cfg_t refused[] = {
      {2, 0.5, 1, 1},  // exactly 100.0: the bound is inclusive
      {2, 1, 0.1, 1},
      {2, 1, 1, 0},
      {2, 1, 1, -1},
      {2, nan, 1, 1},  // not finite
      {2, 1, inf, 1},
  };
  // Taken once before the loop and compared after it, so a write by any of the refused profiles
  // would show.
  const auto before = pattern(1);
  for (const auto& p : refused) {
    SCOPED_TRACE(fmt::format("{} {} {}", p.spd, p.acc, p.dec));
    // A new capture for each row keeps the count of one error record per refusal.
    log_capture log;
    card_control_text(R"({"op":"journal_clear"})");
    EXPECT_TRUE(expect_botex(BE_GENERIC, "This is a fatal error!\nspd <= 100.0 || acc <= 100.0 || dec <= 100.0",
                             [&] { motion_set_speed(1, p); }));
    // The refusal has to come before the card call, so not even the valid factors of the profile
    // are sent.
    EXPECT_TRUE(card_journal("cmmCfgSetSpeedPattern").empty());
    EXPECT_EQ(log.count("BRAVE [BOT_ERROR::BE_GENERIC]"), 1);
  }
  EXPECT_EQ(pattern(1), before);

  log_capture log;
  EXPECT_THROW(motion_set_speed(1, speed_cfg_t{2, 0.5, 1, 1}), botex);
  // The log line gives limits, factors and products in turn, which shows the factor at fault: 200
  // x 0.5 => 100.
  EXPECT_EQ(log.count("200, 200, 200 x 0.5, 1, 1 => 100, 200, 200."), 1);
}

TEST_F(motion_speed, an_axis_without_limits_and_a_card_failure_are_errors) {
  // The card was started with axes 0 to 7, so these are the first index past the end and one below
  // the start.
  for (int axis : {8, -1}) {
    const raised thrown = catch_botex([&] { motion_set_speed(axis, speed_cfg_t{}); });
    ASSERT_TRUE(thrown.thrown);
    EXPECT_EQ(thrown.code, BE_GENERIC);
  }

  card_control_text(R"({"op":"fault","entry":"cmmCfgSetSpeedPattern","code":-9,"text":"Busy card","times":1})");
  // The default-constructed profile has to pass the bound on axis 0, otherwise the call would end
  // in BE_GENERIC and never meet the armed fault.
  EXPECT_TRUE(expect_botex(BE_COMIZOA, "Busy card [-9];", [&] { motion_set_speed(0, speed_cfg_t{}); }));
}

// ---- status text and servo alarms -------------------------------------------------------------

namespace {

// Hand-made card answers, to show exact words in the text.
struct canned_card {
  int32_t di = 0, dout = 0;
  std::vector<int32_t> status;
};
// Kept at namespace scope so that the captureless functions below can read it at call time: a test
// may change the answers after binding. The values outlive a test, so each test that binds the
// card sets status itself.
canned_card canned;

// Loads the fake card first and then replaces four of its entries, leaving the rest as loaded.
void bind_canned_card() {
  comizoa_fake_load();
  _cmmDiGetMulti = [](int32_t, int32_t, int32_t* w) {
    *w = canned.di;
    return 0;
  };
  _cmmDoGetMulti = [](int32_t, int32_t, int32_t* w) {
    *w = canned.dout;
    return 0;
  };
  // The number of axes follows from the status list, so a test adds an axis simply by adding a
  // word.
  _cmmAdvGetNumAvailAxes = [](int32_t* n) {
    *n = static_cast<int32_t>(canned.status.size());
    return 0;
  };
  // The checked access throws for an axis beyond the list, so a scan running too far fails the
  // test instead of reading stray memory.
  _cmmStReadMioStatuses = [](int32_t axis, int32_t* w) {
    *w = canned.status.at(axis);
    return 0;
  };
}

// Builds a table line with the name padded to 15 characters and each value right-aligned in three,
// so "ALM" with 0 and 1 is followed by twelve blanks and then "  0  1".
std::string row(const char* name, std::initializer_list<int> values) {
  std::string out = fmt::format("\n{:<15}", name);
  for (int v : values) out += fmt::format("{:>3}", v);
  return out;
}

}  // namespace

TEST(motion_status, text_lays_out_io_words_and_status_bits) {
  bind_canned_card();
  canned.di = 1;                                 // bit 0: the last column
  canned.dout = static_cast<int32_t>(1u << 31);  // bit 31: the first column
  // Axis 1 sets bits 1, 10, 13 and 19, but only ALM and INP show a 1 for it: bits 10 and 19 have
  // no row. Because bit 10 is skipped, INP is the thirteenth row and yet shows bit 13, and SVON
  // shows bit 18.
  canned.status = {(1 << 0) | (1 << 18), (1 << 1) | (1 << 10) | (1 << 13) | (1 << 19)};
  std::string io = "\n I/O:", di = "\n  DI:", dout = "\n  DO:";
  // The heading counts columns from 0 while the words are written from the highest bit down, so
  // column i shows bit 31 - i.
  for (int i = 0; i < 32; ++i) {
    io += fmt::format("{:>3}", i);
    di += fmt::format("{:>3}", i == 31 ? 1 : 0);
    dout += fmt::format("{:>3}", i == 0 ? 1 : 0);
  }
  const std::string expected = io + di + dout + row("Axis", {0, 1}) + row("RDY", {1, 0}) + row("ALM", {0, 1}) + row("ELP", {0, 0}) +
             row("ELN", {0, 0}) + row("ORG", {0, 0}) + row("DIR", {0, 0}) + row("RSV1", {0, 0}) +
             row("PCS", {0, 0}) + row("ERC", {0, 0}) + row("EZ", {0, 0}) + row("LTC", {0, 0}) +
             row("SD", {0, 0}) + row("INP", {0, 1}) + row("DRP", {0, 0}) + row("DRN", {0, 0}) +
             row("STA", {0, 0}) + row("STP", {0, 0}) + row("SVON", {1, 0});
  EXPECT_EQ(motion_status_text(), expected);
}

TEST(motion_status, no_servo_alarm_reports_the_first_alarmed_axis_only) {
  bind_canned_card();
  // The value 2 is the ALM bit, set for axes 1 and 2. Only axis 1 may be named in the log.
  canned.status = {0, 2, 2, 0};
  log_capture log;
  EXPECT_FALSE(motion_no_servo_alarm());
  EXPECT_EQ(log.count("Servo "), 1);
  const auto messages = log.messages();
  ASSERT_EQ(messages.size(), 1u);
  // 0b10 is the status word in binary. The whole status text follows in the same record with its
  // line breaks escaped, hence the doubled backslash.
  EXPECT_NE(messages[0].find(" - Servo 1: 0b10\\n I/O:"), std::string::npos) << messages[0];
  // The table still shows both alarmed axes, although the message names only the first.
  EXPECT_NE(messages[0].find(as_one_line(row("ALM", {0, 1, 1, 0}))), std::string::npos);

  // Ready and servo-on bits without the ALM bit are no alarm, and a scan without an alarm logs
  // nothing.
  canned.status = {1, 1 << 18, 0, 0};
  log.clear();
  EXPECT_TRUE(motion_no_servo_alarm());
  EXPECT_TRUE(log.records().empty());
}

// ---- machine-safe flag and safety timer -------------------------------------------------------

TEST(safety_timer, ticks_keep_fixed_deadlines_and_log_the_count_every_60) {
  comizoa_fake_load();  // a card without axes: never an alarm
  motion_set_machine_safe(true);
  boost::asio::io_context context;
  auto timer = std::make_shared<boost::asio::steady_timer>(context);
  // Each tick must move the expiry one second on from the previous expiry, not from the current
  // time. With a start an hour back, a deadline based on the current time would miss the expected
  // first + 121 s by far.
  const auto first = std::chrono::steady_clock::now() - std::chrono::hours(1);  // far behind: late ticks
  timer->expires_at(first);
  auto counter = std::make_shared<int32_t>(0);
  log_capture log;
  // The ticks are called directly and the context is never run, so the waits they start cannot
  // call the handler and the count stays exact. The counter is logged before it is raised, which
  // gives 0, 60 and 120 in 121 calls.
  for (int tick = 0; tick < 121; ++tick) machine_safe_update({}, timer, counter);
  EXPECT_EQ(*counter, 121);
  EXPECT_EQ(timer->expiry(), first + std::chrono::seconds(121));
  EXPECT_EQ(log.count("machine_safe_update count: "), 3);
  EXPECT_EQ(log.count("machine_safe_update count: 0"), 1);
  EXPECT_EQ(log.count("machine_safe_update count: 60"), 1);
  EXPECT_EQ(log.count("machine_safe_update count: 120"), 1);
  EXPECT_EQ(log.count("machine is not safe."), 0);
  EXPECT_TRUE(motion_machine_safe_p());

  // A cancelled wait ends the chain with its debug record.
  log.clear();
  // The aborted code is what Asio passes to the handler of a cancelled wait. Such a call must
  // leave the counter alone.
  machine_safe_update(boost::asio::error::operation_aborted, timer, counter);
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_TRUE(log.messages()[0].ends_with(" - machine_safe_update canceled?"));
  EXPECT_EQ(*counter, 121);
}

TEST(safety_timer, an_unsafe_tick_logs_and_ends_the_chain) {
  bind_canned_card();
  canned.status = {2};
  motion_set_machine_safe(true);
  boost::asio::io_context context;
  auto timer = std::make_shared<boost::asio::steady_timer>(context);
  // Starting at 5 keeps this tick away from the multiples of 60 that log the count. The result of
  // 6 shows that an unsafe tick is still counted.
  auto counter = std::make_shared<int32_t>(5);
  log_capture log;
  machine_safe_update({}, timer, counter);
  EXPECT_FALSE(motion_machine_safe_p());
  EXPECT_EQ(log.count("Servo 0: 0b10"), 1);
  EXPECT_EQ(log.count("machine is not safe."), 1);
  EXPECT_EQ(*counter, 6);
  // No wait was started: running the context finds nothing to do.
  EXPECT_EQ(context.run(), 0u);
}

namespace {

// The shared I/O service running for the test, stopped at its end.
struct running_io {
  running_io() { io_service_start(); }
  // Runs even when an ASSERT leaves the test early. The timer is stopped before the service, and
  // the join comes last because the thread can end only once the service has been told to stop.
  ~running_io() {
    stop_machine_safe_update();
    io_service_stop();
    io_service_thread_join();
  }
};

}  // namespace

TEST(safety_timer, starts_only_when_safe_and_clears_the_flag_on_a_servo_alarm) {
  ASSERT_TRUE(card_start(R"({"axes": 4})"));
  running_io io;
  log_capture log;

  // Not safe: start only drops an old timer; nothing checks the card.
  motion_set_machine_safe(false);
  card_control_text(R"({"op":"journal_clear"})");
  start_machine_safe_update();
  EXPECT_TRUE(card_journal("cmmAdvGetNumAvailAxes").empty());
  stop_machine_safe_update();  // nothing pending: nothing happens

  motion_set_machine_safe(true);
  start_machine_safe_update();
  EXPECT_TRUE(motion_machine_safe_p());
  // The alarm is raised only after the start, so the start's own check passes and a later tick on
  // the service thread has to find it. That is why the next lines poll.
  card_control_text(R"({"op":"alarm","axis":2,"on":true})");
  ASSERT_TRUE(eventually([] { return !motion_machine_safe_p(); }));
  EXPECT_TRUE(eventually([&] { return log.count("machine is not safe.") == 1; }));
  EXPECT_EQ(log.count("Servo 2: "), 1);
  // The chain ended through the alarm, so there must be no record of a cancelled wait.
  EXPECT_EQ(log.count("machine_safe_update canceled?"), 0);
}

namespace {

// Atomic because the first check runs on the test's thread and later ones on the service thread.
std::atomic<int> alarm_checks{0};

}  // namespace

TEST(safety_timer, a_stop_while_a_tick_runs_ends_the_chain) {
  comizoa_fake_load();
  alarm_checks = 0;
  _cmmAdvGetNumAvailAxes = [](int32_t*) -> int32_t {
    // The first check is start's own, the second the first tick's: stop right inside it, where
    // no wait is pending for stop to cancel.
    if (++alarm_checks == 2) stop_machine_safe_update();
    return 0;
  };
  // The service starts after the entry has been replaced, so no tick can call the function object
  // while it is being assigned.
  running_io io;
  motion_set_machine_safe(true);
  start_machine_safe_update();
  ASSERT_TRUE(eventually([] { return alarm_checks >= 2; }));
  // A tick that armed itself again behind the stop would check the card one second later.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  // Still two after 2.5 seconds, time enough for two further ticks had the chain gone on. The flag
  // stays set, since a stop says nothing about the machine being unsafe.
  EXPECT_EQ(alarm_checks, 2);
  EXPECT_TRUE(motion_machine_safe_p());
}

TEST(safety_timer, stop_cancels_the_pending_tick) {
  ASSERT_TRUE(card_start(R"({"axes": 2})"));
  running_io io;
  log_capture log;
  motion_set_machine_safe(true);
  start_machine_safe_update();
  stop_machine_safe_update();
  // The cancelled handler runs on the service thread, so its record may appear only after the stop
  // has returned.
  EXPECT_TRUE(eventually([&] { return log.count("machine_safe_update canceled?") == 1; }));
  EXPECT_TRUE(motion_machine_safe_p());

  // A restart replaces the timer: the old one is cancelled, the new one keeps watching.
  start_machine_safe_update();
  // The start before this one found no pending wait, as the stop had already cancelled it. Only
  // this second start cancels a timer, which brings the total of records to two.
  start_machine_safe_update();
  EXPECT_TRUE(eventually([&] { return log.count("machine_safe_update canceled?") == 2; }));
}

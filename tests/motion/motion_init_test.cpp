// Motion initialisation against the card library stand-in: the axis table, the set-up calls in
// order, the site's set-up script, the axis-count check, servos, masks and the interrupt
// handler, and the shutdown order.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "config/config.h"
#include "core/botex.h"
#include "lua/scriptify.h"
#include "motion/api_comizoa.h"
#include "motion/ka_motion_init.h"
#include "motioninit_util.h"
#include "support/log_capture.h"
#include "support/expect.h"

using namespace motioninit_test;

namespace {

constexpr int kWarning = 3;

using K = motion_axis_kind;

// The thirteen set-up steps of one axis as the card sees them.
std::vector<std::string> axis_setup_calls(int a, K kind) {
  // The kind changes three settings: output mode, input mode and property 0. The remaining steps
  // are the same for linear and rotary axes.
  const bool linear = kind == K::linear;
  std::vector<std::string> calls = {
      fmt::format("cmmCfgSetOutMode({},{})", a, linear ? 4 : 0),
      fmt::format("cmmCfgSetUnitDist({},1.0)", a),
      fmt::format("cmmCfgSetUnitSpeed({},1.0)", a),
      fmt::format("cmmCfgSetInMode({},{},0)", a, linear ? 2 : 4),
      fmt::format("cmmCfgSetMioProperty({},0,{})", a, linear ? 1 : 0),
  };
  // Property 0 was written above with a value that depends on the kind; 1 to 28 are all zero. One
  // axis makes 5 + 28 + 7 = 40 calls.
  for (int p = 1; p <= 28; ++p) calls.push_back(fmt::format("cmmCfgSetMioProperty({},{},0)", a, p));
  // The order is part of the expectation. The interrupt mask set to 0 comes last, and other tests
  // use it as the mark that an axis is finished. The patterns come from a loop variable, so
  // fmt::runtime is needed to skip the compile-time format check.
  for (const char* tail : {"cmmCfgSetSoftLimit({},0,-99999999.0,99999999.0)", "cmmHomeSetConfig({},1,0,10000.0,1000.0)",
                           "cmmHomeSetSpeedPattern({},2,10000.0,100000.0,100000.0,1000.0)",
                           "cmmCfgSetSpeedRange({},655350.0)", "cmmSxOptSetIniSpeed({},0.0)",
                           "cmmCfgSetSpeedPattern({},2,10000.0,100000.0,100000.0)", "cmmIntSetMask({},0)"})
    calls.push_back(fmt::format(fmt::runtime(tail), a));
  return calls;
}


// The calls after the standard set-up (and the script): counts, servos, masks, handler.
std::vector<std::string> closing_calls(int available, int defined) {
  std::vector<std::string> calls = {"cmmAdvGetNumAvailAxes(ptr)", "cmmAdvGetNumDefinedAxes(ptr)"};
  // Servos follow the number of axes the card has, whereas the masks below go to all eight axes
  // whatever that number is.
  for (int a = 0; a < available; ++a) calls.push_back(fmt::format("cmmGnSetServoOn({},1)", a));
  for (int a = 0; a < 8; ++a) calls.push_back(fmt::format("cmmIntSetMask({},1)", a));
  calls.push_back("cmmIntHandlerEnable(1)");
  calls.push_back("cmmIntHandlerSetup(2,ptr,0,null)");
  return calls;
}

void write_file(const boost::filesystem::path& file, const std::string& text) {
  // The stream closes when it goes out of scope, so the whole text is in the file before
  // motion_init looks for it.
  std::ofstream out(file.string(), std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace

// ---- the axis table ---------------------------------------------------------------------------

TEST(motion_axes_of, every_model_code_and_an_unknown_one) {
  // The position in the list is the axis number, and K::none marks an axis that is not set up.
  const motion_axis_list front = {K::linear, K::linear, K::linear, K::none, K::none, K::none, K::none, K::none};
  const motion_axis_list axis3 = {K::linear, K::linear, K::linear, K::rotary, K::none, K::none, K::none, K::none};
  // Axis 3 stays empty here and the rotary axes begin at 4, so the axis numbers of these models
  // have a gap.
  const motion_axis_list axes4to7 = {K::linear, K::linear, K::linear, K::none,
                                     K::rotary, K::rotary, K::rotary, K::rotary};
  const std::map<int, motion_axis_list> expected = {
      {110, front}, {111, front}, {8, axis3},     {9, axis3},     {23, axis3},    {24, axis3},
      {6, axes4to7}, {22, axes4to7}, {25, axes4to7}, {30, axes4to7}, {31, axes4to7},
  };
  for (const auto& [code, list] : expected) {
    const motion_axis_list* got = motion_axes_of(code);
    // Fatal, because the pointer is dereferenced next and is null for an unknown code.
    ASSERT_NE(got, nullptr) << code;
    EXPECT_EQ(*got, list) << code;
  }
  // Mostly direct neighbours of known codes, such as 7 between 6 and 8 or 112 after 111, so a
  // range test in place of exact codes would be caught.
  for (int code : {0, 7, 10, 26, 112, -1}) EXPECT_EQ(motion_axes_of(code), nullptr) << code;
}

// ---- the whole initialisation, call by call ---------------------------------------------------

namespace {

// One model with the calls it should cause. The card's axis count is given separately, since it
// can be larger than the number of axes set up.
struct model_case {
  const char* model;
  std::vector<std::pair<int, K>> axes;  // the axes set up, in order
  int card_axes;
};

void PrintTo(const model_case& c, std::ostream* os) { *os << c.model; }

class motion_init_journal : public testing::TestWithParam<model_case> {};

}  // namespace

TEST_P(motion_init_journal, sets_up_the_models_axes_in_order_then_servos_masks_and_handler) {
  const model_case& c = GetParam();
  machine_home m(c.model);
  // Both counts are equal, so the axis-count check passes. The doubled braces are fmt's escape for
  // the JSON's own braces.
  ASSERT_TRUE(card_start(fmt::format(R"({{"axes": {0}, "defined_axes": {0}}})", c.card_axes)));
  lua_init();
  // Starting the card and Lua may leave calls behind; from here on the journal holds what
  // motion_init does.
  journal_clear();

  log_capture log;
  motion_init();

  std::vector<std::string> expected = {"cmmGnDeviceLoad(1,null)"};
  for (const auto& [axis, kind] : c.axes) {
    auto calls = axis_setup_calls(axis, kind);
    expected.insert(expected.end(), calls.begin(), calls.end());
  }
  auto closing = closing_calls(c.card_axes, c.card_axes);
  expected.insert(expected.end(), closing.begin(), closing.end());
  // Compares the complete list, so an extra, missing or swapped call fails. For tq02 that is 1
  // load, 4 x 40 set-up calls and 16 closing calls, 177 in all.
  EXPECT_EQ(journal_calls(), expected);

  for (const auto& [axis, kind] : c.axes) EXPECT_EQ(log.count(fmt::format("setting up axis {}.", axis)), 1);
  // One line per axis was found above; the equal total shows that no other axis was set up.
  EXPECT_EQ(log.count("setting up axis"), static_cast<int>(c.axes.size()));
  // The fresh home holds no set-up script, and its absence is not an error.
  EXPECT_FALSE(log.contains("Found and loading ems."));
  EXPECT_TRUE(log.contains(
      fmt::format("_cmmAdvGetNumAvailAxes({0}), _cmmAdvGetNumDefinedAxes({0}).", c.card_axes)));

  // Servos on for the card's axes, and the installed handler is ours.
  auto state = card_control_text(R"({"op":"state"})");
  for (int a = 0; a < c.card_axes; ++a) EXPECT_TRUE(state["axes"][a]["servo"].asBool()) << a;
  // Raises an alarm on the card. The log is counted straight afterwards, so the callback has to
  // have run by the time this returns.
  card_control_text(R"({"op":"alarm","axis":0})");
  EXPECT_EQ(log.count(" *motion error callback* "), 1);
}

// On tq03 seven axes are set up but the card has eight: axis 3 gets no set-up calls, yet its servo
// is still switched on.
INSTANTIATE_TEST_SUITE_P(
    models, motion_init_journal,
    testing::Values(model_case{"tq02", {{0, K::linear}, {1, K::linear}, {2, K::linear}, {3, K::rotary}}, 4},
                    model_case{"tq03",
                               {{0, K::linear},
                                {1, K::linear},
                                {2, K::linear},
                                {4, K::rotary},
                                {5, K::rotary},
                                {6, K::rotary},
                                {7, K::rotary}},
                               8}));

// ---- the site's set-up script -----------------------------------------------------------------

TEST(motion_ems, path_is_in_the_work_folder_with_the_model_suffix) {
  machine_home m("tq05ex");
  // The file name carries the model without its "tq": tq05ex gives machine05ex.
  EXPECT_EQ(motion_ems_path(), path_work() / "machine05ex_extra_motion_setup.lua");
}

TEST(motion_ems, runs_after_the_standard_set_up_and_before_the_axis_count_check) {
  machine_home m("tq02");
  ASSERT_TRUE(card_start(R"({"axes": 4, "defined_axes": 4})"));
  // The script's card calls run through Lua, so Lua is started before motion_init.
  lua_init();
  // The values differ from the standard set-up of axis 3, mode 0 and distance 1.0, so the script's
  // calls can be told apart in the journal.
  write_file(motion_ems_path(), "cmmCfgSetOutMode(3, 7)\ncmmCfgSetUnitDist(3, 0.5)\n");
  journal_clear();

  log_capture log;
  motion_init();

  auto calls = journal_calls();
  // Axis 3 is the last one on tq02, so this call ends the standard set-up. The masks set at the
  // close carry a 1 and cannot match it.
  auto last_setup = std::find(calls.begin(), calls.end(), "cmmIntSetMask(3,0)");
  ASSERT_NE(last_setup, calls.end());
  // Makes sure that the three entries after the mark exist before they are indexed.
  ASSERT_GE(calls.end() - last_setup, 4);
  EXPECT_EQ(last_setup[1], "cmmCfgSetOutMode(3,7)");
  EXPECT_EQ(last_setup[2], "cmmCfgSetUnitDist(3,0.5)");
  EXPECT_EQ(last_setup[3], "cmmAdvGetNumAvailAxes(ptr)");
  EXPECT_EQ(log.count("Found and loading ems."), 1);
}

TEST(motion_ems, a_failing_script_ends_the_initialisation_before_the_servos) {
  machine_home m("tq02");
  ASSERT_TRUE(card_start(R"({"axes": 4, "defined_axes": 4})"));
  lua_init();
  // The first line succeeds and the second raises the error, which shows that calls made before
  // the failure stay in effect.
  write_file(motion_ems_path(), "cmmCfgSetOutMode(3, 7)\nerror('site set-up refused')\n");
  journal_clear();

  const std::string what = thrown_what<std::runtime_error>([&] { motion_init(); });
  // rfind with position 0 matches at the very start only, so this is a test for the prefix.
  EXPECT_EQ(what.rfind("lua: error: ", 0), 0u) << what;
  EXPECT_NE(what.find("site set-up refused"), std::string::npos) << what;
  auto calls = journal_calls();
  // The script's call is the last one in the journal: not even the axis counts were read after the
  // error.
  EXPECT_EQ(calls.back(), "cmmCfgSetOutMode(3,7)");
  EXPECT_TRUE(card_journal("cmmGnSetServoOn").empty());
}

// ---- the axis-count check ---------------------------------------------------------------------

class motion_axis_check : public testing::TestWithParam<bool> {};

TEST_P(motion_axis_check, a_mismatch_warns_three_times_and_fails_unless_the_flag_allows_it) {
  const bool ignore = GetParam();
  {
    machine_home m("tq02");
    machine_conf.motion_ignore_axis_check = ignore;
    // The card has 4 axes but reports 8 as defined, which is the mismatch under test.
    ASSERT_TRUE(card_start(R"({"axes": 4, "defined_axes": 8})"));
    journal_clear();
    log_capture log;

    // Without the flag the mismatch throws before a servo is powered or the interrupt handler is
    // enabled.
    if (!ignore) {
      EXPECT_TRUE(
          expect_botex(BE_GENERIC, "Motion / cmmGnInitFromFile(conf.c_str()) != cmERR_NONE", [&] { motion_init(); }));
      EXPECT_TRUE(card_journal("cmmGnSetServoOn").empty());
      EXPECT_TRUE(card_journal("cmmIntHandlerEnable").empty());
    } else {
      motion_init();
      std::vector<std::string> servos;
      for (const auto& r : card_journal("cmmGnSetServoOn")) servos.push_back(call_text(r));
      // Servos go by the 4 available axes, not by the 8 defined ones.
      EXPECT_EQ(servos, (std::vector<std::string>{"cmmGnSetServoOn(0,1)", "cmmGnSetServoOn(1,1)",
                                                  "cmmGnSetServoOn(2,1)", "cmmGnSetServoOn(3,1)"}));
    }
    std::vector<std::string> warnings;
    // Keeps the warnings and cuts each message after its first " - ", so that the prefix of the
    // log line does not enter the comparison.
    for (const auto& r : log.records())
      if (r.severity == kWarning) warnings.push_back(r.message.substr(r.message.find(" - ") + 3));
    // The full list is compared for both flag values, so ignoring the mismatch still warns, and a
    // fourth warning would fail.
    EXPECT_EQ(warnings, (std::vector<std::string>{"Axis number is not matched.", "defined number: 8",
                                                  "Available number: 4"}));
  }
}

INSTANTIATE_TEST_SUITE_P(flag, motion_axis_check, testing::Bool());

// ---- failures on the way ----------------------------------------------------------------------

TEST(motion_init_failure, unbound_card_is_refused_and_uninit_does_nothing) {
  machine_home m("tq05a");
  // Neither card_start nor comizoa_init has run here, so the entry point is still unbound, which
  // is what motion_init refuses.
  ASSERT_FALSE(_cmmGnDeviceLoad);
  EXPECT_TRUE(expect_botex(BE_GENERIC, "_cmmGnDeviceLoad == 0", [&] { motion_init(); }));
  EXPECT_NO_THROW(motion_uninit());
}

TEST(motion_init_failure, card_errors_carry_the_cards_last_error_and_stop_at_the_failing_call) {
  machine_home m("tq02");
  ASSERT_TRUE(card_start(R"({"axes": 4, "defined_axes": 4})"));

  // The device does not open.
  card_control_text(R"({"op":"fault","entry":"cmmGnDeviceLoad","code":-5,"text":"No card found","times":1})");
  journal_clear();
  // The exception text is made of the card's error text and its code in brackets. The fault is set
  // for one time, so the next motion_init gets past the load.
  EXPECT_TRUE(expect_botex(BE_COMIZOA, "No card found [-5];", [&] { motion_init(); }));
  EXPECT_TRUE(card_journal("cmmCfgSetOutMode").empty());

  // A set-up call of axis 2 fails: nothing after it.
  card_control_text(
      R"({"op":"fault","entry":"cmmCfgSetSpeedRange","code":-9,"text":"Range refused","times":1,"axis":2})");
  journal_clear();
  EXPECT_TRUE(expect_botex(BE_COMIZOA, "Range refused [-9];", [&] { motion_init(); }));
  std::vector<std::string> calls;
  // After a failure the card is asked for its error, and those cmmErr calls are journalled too.
  // Without them the last entry is the call that failed.
  for (const auto& c : journal_calls())
    if (c.rfind("cmmErr", 0) != 0) calls.push_back(c);
  EXPECT_EQ(calls.back(), "cmmCfgSetSpeedRange(2,655350.0)");
  // Setting the output mode is the first step of an axis, so three such calls mean that axes 0, 1
  // and 2 were begun and axis 3 was not.
  EXPECT_TRUE(card_journal("cmmCfgSetOutMode").size() == 3u);
}

// ---- shutdown ---------------------------------------------------------------------------------

TEST(motion_uninit, interrupts_off_servos_off_then_unload_and_the_error_shown_when_unloading_fails) {
  machine_home m("tq02");
  ASSERT_TRUE(card_start(R"({"axes": 4, "defined_axes": 4})"));
  motion_init();

  journal_clear();
  motion_uninit();
  // Interrupts go off first and the unload comes last. The axis counts are read again in between,
  // and they decide which servos are switched off.
  EXPECT_EQ(journal_calls(),
            (std::vector<std::string>{"cmmIntHandlerEnable(0)", "cmmAdvGetNumAvailAxes(ptr)",
                                      "cmmAdvGetNumDefinedAxes(ptr)", "cmmGnSetServoOn(0,0)", "cmmGnSetServoOn(1,0)",
                                      "cmmGnSetServoOn(2,0)", "cmmGnSetServoOn(3,0)",
                                      "cmmGnDeviceUnload()"}));

  // Once taken down, the card is forgotten: a second uninit makes no call.
  journal_clear();
  motion_uninit();
  EXPECT_TRUE(journal_calls().empty());

  // A card that was taken down can be initialised again without a new card_start.
  motion_init();
  card_control_text(R"({"op":"fault","entry":"cmmGnDeviceUnload","code":-3,"text":"Busy","times":1})");
  journal_clear();
  motion_uninit();
  auto calls = journal_calls();
  // Guards the index size() - 2 below, which would wrap around on a shorter list.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "cmmGnDeviceUnload()");
  // A failed unload is not thrown: motion_uninit returns normally and lets the card library show
  // the error as its last call.
  EXPECT_EQ(calls.back(), "cmmErrShowLast(null)");
}

TEST(motion_uninit, a_card_motion_init_never_opened_is_left_alone) {
  machine_home m("tq02");
  ASSERT_TRUE(card_start(R"({"axes": 4, "defined_axes": 4})"));
  journal_clear();
  // The library is bound but motion_init has not opened the device, so there is nothing to take
  // down.
  motion_uninit();
  EXPECT_TRUE(journal_calls().empty());

  // Opened, then failed on the way: the card is still taken down.
  card_control_text(R"({"op":"fault","entry":"cmmCfgSetOutMode","code":-9,"text":"Refused","times":1})");
  // The fault hits the first set-up call, just after the device was loaded. From that load on the
  // card needs an unload, even though the initialisation did not finish.
  EXPECT_THROW(motion_init(), botex);
  journal_clear();
  motion_uninit();
  EXPECT_EQ(journal_calls().back(), "cmmGnDeviceUnload()");
}

TEST(motion_init_fake, the_built_in_simulator_always_initialises) {
  machine_home m("tq05a");
  machine_conf.comizoa_mounted = "fake";
  comizoa_init();
  EXPECT_NO_THROW(motion_init());
  EXPECT_NO_THROW(motion_uninit());
}

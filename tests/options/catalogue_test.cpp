// The catalogue as a whole: every option's default, its bounds with the exact refusal, and
// which accessors it has, checked through the descriptor table the generated code uses.
#include <cmath>
#include <set>

#include "options/options.h"
#include "options/options_catalogue.h"
#include "options_test_util.h"

using namespace options_test;

namespace {

// One accepted input and the text that get_s must return after it. The two differ where an option
// has a fixed print format: "2" given to io_trashtray_width reads back as "2.00".
struct accepted {
  const char* in;
  const char* out;  // text form read back
};

// Expected facts for one option. Rows must stand in the same order as options_table, because
// every_option_is_listed_once compares positions as well as names.
struct catalogue_row {
  const char* name;
  const char* default_text;  // on machine code 30 (tq05a), never set
  // Left empty exactly when the option's bounds are option_bounds::none. Entries are applied in
  // order, and the last one stays stored as the value that each refusal must leave alone.
  std::vector<accepted> accept;
  // Ranges ending at 2147483647 list just the value below the lower bound: a larger number already
  // fails in text conversion, with a different error from the bounds refusal checked here.
  std::vector<const char*> refuse;
};

// clang-format off
const std::vector<catalogue_row> k_rows = {
    {"machine_io", "Tray-to-Tray", {}, {}},
    {"machine_io_label", "S1", {}, {}},
    {"machine_io_model", "S4", {}, {}},
    {"machine_speed", "0", {{"0", "0"}, {"2", "2"}}, {"-1", "3"}},
    {"ng_corner_ord", "560 80 0.0", {}, {}},
    {"rally_point_ord", "560 180 0.0", {}, {}},
    {"nozzle_z_offsets", "0.0 0.0 0.0 0.0", {}, {}},
    {"automatic_vision", "1", {}, {}},
    {"automatic_vision_mode", "0", {}, {}},
    {"automatic_vision_empty_check", "0", {}, {}},
    {"automatic_device", "1", {}, {}},
    {"automatic_device_maximum_wait", "300", {}, {}},
    {"automatic_socket_recorrection", "3", {{"0", "0"}, {"2147483647", "2147483647"}}, {"-1"}},
    {"automatic_multipick", "4", {}, {}},
    {"automatic_multipick_in", "1", {}, {}},
    {"automatic_warn_at_device_disable", "0", {}, {}},
    {"automatic_device_max_fail_in_row", "4", {{"1", "1"}, {"2147483647", "2147483647"}}, {"0"}},
    {"automatic_stop_at_device_max_fail_in_row", "0", {}, {}},
    {"automatic_global_device_max_fail_in_row", "4", {{"1", "1"}, {"2147483647", "2147483647"}}, {"0"}},
    {"automatic_stop_at_ng_full", "0", {}, {}},
    {"automatic_economic", "0", {}, {}},
    {"automatic_warm_up", "300", {}, {}},
    {"automatic_clean_cut", "0", {}, {}},
    {"automatic_use_gateguard", "1", {}, {}},
    {"auto_fetch_usage_info", "0", {}, {}},
    {"auto_skip_failed_socket", "0", {}, {}},
    {"clamp_on_wait", "2000", {{"0", "0"}, {"2147483647", "2147483647"}}, {"-1"}},
    {"clamp_off_wait", "2000", {{"0", "0"}, {"2147483647", "2147483647"}}, {"-1"}},
    {"default_nozzle", "0", {{"0", "0"}, {"3", "3"}}, {"-1", "4"}},
    {"last_ref_nozzle", "0", {{"0", "0"}, {"3", "3"}}, {"-1", "4"}},
    {"machine_buzz", "0", {{"0", "0"}, {"2", "2"}}, {"-1", "3"}},
    {"io_tray_rows", "20", {{"1", "1"}, {"120", "120"}}, {"0", "121"}},
    {"io_tray_cols", "10", {{"1", "1"}, {"120", "120"}}, {"0", "121"}},
    {"io_ancillary_tray_rows", "4", {{"1", "1"}, {"120", "120"}}, {"0", "121"}},
    {"io_ancillary_tray_cols", "20", {{"1", "1"}, {"120", "120"}}, {"0", "121"}},
    {"io_trashtray_rows", "15", {{"1", "1"}, {"120", "120"}}, {"0", "121"}},
    {"io_trashtray_cols", "5", {{"1", "1"}, {"120", "120"}}, {"0", "121"}},
    {"io_trashtray_width", "20.00", {{"2", "2.00"}, {"200", "200.00"}}, {"1.99", "200.01"}},
    {"io_trashtray_height", "128.00", {{"2", "2.00"}, {"500", "500.00"}}, {"1.99", "500.01"}},
    {"io_reelin_cell_number", "1", {{"1", "1"}, {"1", "1"}}, {"0", "2"}},
    {"io_reelout_cell_number", "4", {{"1", "1"}, {"4", "4"}}, {"0", "5"}},
    {"io_tubein_cell_number", "8", {{"1", "1"}, {"8", "8"}}, {"0", "9"}},
    {"io_tubeout_cell_number", "8", {{"1", "1"}, {"8", "8"}}, {"0", "9"}},
    {"io_reelin_capacity", "0", {{"0", "0"}, {"2147483647", "2147483647"}}, {"-1"}},
    {"io_reelout_capacity", "0", {{"0", "0"}, {"2147483647", "2147483647"}}, {"-1"}},
    {"io_tubein_capacity", "100", {{"0", "0"}, {"2147483647", "2147483647"}}, {"-1"}},
    {"io_tubeout_capacity", "100", {{"0", "0"}, {"2147483647", "2147483647"}}, {"-1"}},
    {"io_use_reelin_capacity", "0", {}, {}},
    {"io_use_reelout_capacity", "0", {}, {}},
    {"io_use_tubein_capacity", "0", {}, {}},
    {"io_use_tubeout_capacity", "0", {}, {}},
    {"io_reelout_cell_clearance", "8.00", {}, {}},
    {"io_tubein_cell_clearance", "8.00", {}, {}},
    {"io_tubeout_cell_clearance", "8.00", {}, {}},
    {"laser_marker_clearance", "40", {}, {}},
    {"io_pick_angle", "0.00", {}, {}},
    {"io_place_angle", "0.00", {}, {}},
    {"io_place_angle_at_ng", "0.00", {}, {}},
    {"motion_auto_height_cfg_axis_z", "0.005 0.005 0.005", {}, {}},
    {"motion_cfg_axis_r", "1.000 1.000 1.000", {}, {}},
    {"motion_ix_cfg_axis_x", "1.000 1.000 1.000", {}, {}},
    {"motion_ix_cfg_axis_y", "1.000 1.000 1.000", {}, {}},
    {"motion_move_cfg_axis_x", "0.500 0.500 0.500", {}, {}},
    {"motion_move_cfg_axis_y", "0.500 0.500 0.500", {}, {}},
    {"motion_move_cfg_axis_z", "1.000 1.000 1.000", {}, {}},
    {"motion_move_cfg_axis_r", "1.000 1.000 1.000", {}, {}},
    {"motion_pp_pick_descend_cfg_z_at_slot", "1.000 1.000 1.000", {}, {}},
    {"motion_pp_pick_descend_cfg_z_at_socket", "1.000 1.000 1.000", {}, {}},
    {"motion_pp_pick_descend_cfg_z_at_correction", "1.000 1.000 1.000", {}, {}},
    {"motion_pp_pick_ascend_cfg_z_at_slot", "1.000 1.000 1.000", {}, {}},
    {"motion_pp_pick_ascend_cfg_z_at_socket", "1.000 1.000 1.000", {}, {}},
    {"motion_pp_pick_ascend_cfg_z_at_correction", "1.000 1.000 1.000", {}, {}},
    {"motion_pp_pick_gap_at_slot", "1.00", {{"-5", "-5.00"}, {"2", "2.00"}}, {"-5.01", "2.01"}},
    {"motion_pp_pick_gap_at_socket", "1.00", {{"-5", "-5.00"}, {"2", "2.00"}}, {"-5.01", "2.01"}},
    {"motion_pp_pick_gap_at_correction", "1.00", {{"-5", "-5.00"}, {"2", "2.00"}}, {"-5.01", "2.01"}},
    {"motion_pp_pick_wait_at_slot", "200", {}, {}},
    {"motion_pp_pick_wait_at_socket", "200", {}, {}},
    {"motion_pp_pick_wait_at_correction", "200", {}, {}},
    {"motion_pp_pick_stable_time_at_slot", "100", {}, {}},
    {"motion_pp_pick_stable_time_at_socket", "100", {}, {}},
    {"motion_pp_pick_stable_time_at_correction", "100", {}, {}},
    {"motion_pp_place_descend_cfg_z_at_slot", "1.000 1.000 1.000", {}, {}},
    {"motion_pp_place_descend_cfg_z_at_socket", "1.000 1.000 1.000", {}, {}},
    {"motion_pp_place_descend_cfg_z_at_correction", "1.000 1.000 1.000", {}, {}},
    {"motion_pp_place_ascend_cfg_z_at_slot", "1.000 1.000 1.000", {}, {}},
    {"motion_pp_place_ascend_cfg_z_at_socket", "1.000 1.000 1.000", {}, {}},
    {"motion_pp_place_ascend_cfg_z_at_correction", "1.000 1.000 1.000", {}, {}},
    {"motion_pp_place_gap_at_slot", "-1.00", {{"-5", "-5.00"}, {"2", "2.00"}}, {"-5.01", "2.01"}},
    {"motion_pp_place_gap_at_socket", "-1.00", {{"-5", "-5.00"}, {"2", "2.00"}}, {"-5.01", "2.01"}},
    {"motion_pp_place_gap_at_correction", "-1.00", {{"-5", "-5.00"}, {"2", "2.00"}}, {"-5.01", "2.01"}},
    {"motion_pp_place_wait_at_slot", "200", {}, {}},
    {"motion_pp_place_wait_at_socket", "200", {}, {}},
    {"motion_pp_place_wait_at_correction", "200", {}, {}},
    {"motion_pp_place_stable_time_at_slot", "100", {}, {}},
    {"motion_pp_place_stable_time_at_socket", "100", {}, {}},
    {"motion_pp_place_stable_time_at_correction", "100", {}, {}},
    {"motion_pp_place_puff_time_at_slot", "100", {}, {}},
    {"motion_pp_place_puff_time_at_socket", "100", {}, {}},
    {"motion_pp_place_puff_time_at_correction", "100", {}, {}},
    {"reelin_air_pull_time", "100", {}, {}},
    {"reelin_air_push_time", "100", {}, {}},
    {"reelin_ele_wait_time", "1000", {}, {}},
    {"reelout_timing_high", "100", {}, {}},
    {"reelout_timing_wait", "100", {}, {}},
    {"reelout_timing_timeout", "100", {}, {}},
    {"reelout_check_skip", "10", {{"0", "0"}, {"2147483647", "2147483647"}}, {"-1"}},
    {"tube_in_cell_wait", "1000", {{"0", "0"}, {"2147483647", "2147483647"}}, {"-1"}},
    {"tube_out_cell_wait", "1000", {{"0", "0"}, {"2147483647", "2147483647"}}, {"-1"}},
    {"tray_inf_io", "1", {}, {}},
    {"tray_as_trash", "0", {}, {}},
    {"use_ancillary_tray", "0", {}, {}},
    {"skip_ready_check", "9", {{"0", "0"}, {"2147483647", "2147483647"}}, {"-1"}},
    {"multipick_in_tolerance_x", "0.20", {}, {}},
    {"multipick_in_tolerance_y", "0.20", {}, {}},
    {"multipick_in_tolerance_z", "0.20", {}, {}},
    {"multipick_tolerance_x", "1.00", {}, {}},
    {"multipick_tolerance_y", "1.00", {}, {}},
    {"multipick_tolerance_z", "1.00", {}, {}},
    {"unattended_tolerance_x", "1.00", {}, {}},
    {"unattended_tolerance_y", "1.00", {}, {}},
    {"unattended_tolerance_z", "1.00", {}, {}},
    {"vision_scenario_socket_cell_et", "100", {}, {}},
    {"vision_scenario_input_cell_et", "100", {}, {}},
    {"vision_scenario_output_cell_et", "100", {}, {}},
    {"vision_scenario_identity_et", "100", {}, {}},
    {"vision_scenario_footprint_et", "100", {}, {}},
    {"vision_scenario_ref_point_et", "100", {}, {}},
    {"vision_scenario_bare_nozzle_et", "15", {}, {}},
    {"vision_scenario_ng_corner_et", "5", {}, {}},
    {"vision_scenario_rally_point_et", "5", {}, {}},
    {"vision_scenario_cpk_mark_et", "1000", {}, {}},
    {"z_limit_socket", "30.00", {{"0", "0.00"}, {"30", "30.00"}}, {"-0.01", "30.01"}},
    {"z_limit_tray", "30.00", {{"0", "0.00"}, {"30", "30.00"}}, {"-0.01", "30.01"}},
    {"z_limit_reelin", "30.00", {{"0", "0.00"}, {"30", "30.00"}}, {"-0.01", "30.01"}},
    {"z_limit_reelout", "30.00", {{"0", "0.00"}, {"30", "30.00"}}, {"-0.01", "30.01"}},
    {"z_limit_rally_point", "30.00", {{"0", "0.00"}, {"30", "30.00"}}, {"-0.01", "30.01"}},
};
// clang-format on

std::string refusal_text(const std::string& name, const std::string& value) {
  // This refusal quotes the number, so the row's refused texts must be spelled the way the number
  // prints. "1.99" comes back as (1.99), whereas a value of 500.0 is reported as (500).
  if (name == "io_trashtray_width") return "bad arguments. io_trashtray_width (" + value + ") in between 2 < 200";
  return "bad arguments.";
}

}  // namespace

// Compares names in both directions, then positions, so an option added to the table needs its row
// here at the same index.
TEST(options_catalogue, every_option_is_listed_once) {
  std::set<std::string> expected;
  // insert().second is false for a name already in the set. Without this check a duplicate row
  // would vanish in the set and the comparison below would still pass.
  for (const auto& r : k_rows) EXPECT_TRUE(expected.insert(r.name).second) << r.name;
  std::set<std::string> actual;
  for (const auto& d : options_table) EXPECT_TRUE(actual.insert(d.name).second) << d.name;
  EXPECT_EQ(actual, expected);
  // The address difference gives the row's index, which works because r is a reference into the
  // vector's contiguous storage; a copy of the row would break it. machine_io_label, for example,
  // is row 1 and must be found at options_table[1].
  for (const auto& r : k_rows) EXPECT_EQ(options_find(r.name), &options_table[&r - &k_rows[0]]) << r.name;
  EXPECT_EQ(options_find("no_such_option"), nullptr);
}

// Runs each row through default, accepted values and refusals in one environment. For
// machine_speed that means reading "0", storing "0" and then "2", and still reading "2" after "-1"
// and "3" are refused.
TEST(options_catalogue, defaults_bounds_and_refusals) {
  env e;
  // Values accepted for earlier rows stay stored while later rows read their defaults, so no
  // default may depend on an option changed before it. The machine_io_label row has no accepted
  // values, which keeps the label, and with it the per-layout keys, the same throughout.
  for (const auto& r : k_rows) {
    SCOPED_TRACE(r.name);
    const option_desc* d = options_find(r.name);
    // Must be an ASSERT, since d is dereferenced below. It ends the whole test, leaving the
    // remaining rows unchecked.
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->get_s(), r.default_text);
    // Ties the row to the descriptor: giving an option bounds, or removing them, fails here until
    // its accept list is changed to match.
    EXPECT_EQ(d->bounds != option_bounds::none, !r.accept.empty());
    // Tracks the text the option should hold at this point: the default at first, then the
    // read-back form of the latest accepted value.
    std::string now = r.default_text;
    for (const auto& a : r.accept) {
      // Uses set_value_s because set_s is null for options without a text setter, among them
      // bounded ones such as io_trashtray_width and skip_ready_check.
      d->set_value_s(a.in);
      now = a.out;
      EXPECT_EQ(d->get_s(), now) << a.in;
    }
    for (const char* bad : r.refuse) {
      thrown_any x = catch_any([&] { d->set_value_s(bad); });
      // A botex with BE_GENERIC marks a bounds refusal. Text that does not convert to a number
      // raises a different exception type, so a badly chosen entry in refuse shows up here.
      EXPECT_TRUE(x.botex) << bad;
      EXPECT_EQ(x.code, BE_GENERIC) << bad;
      EXPECT_EQ(x.text, refusal_text(r.name, bad)) << bad;
      // The check has to come before the store: io_tray_rows, left at "120" by its accepted
      // values, must still read "120" after "0" and after "121".
      EXPECT_EQ(d->get_s(), now) << "kept after " << bad;
    }
  }
}

// Values that are not finite would reach the head as angles, heights and speed factors;
// every real option and every profile factor refuses them, bounded or not.
TEST(options_catalogue, reals_and_profiles_refuse_values_that_are_not_finite) {
  env e;
  // Counted so that the loop cannot pass by matching nothing, for instance if options changed
  // their type in the table.
  int reals = 0, profiles = 0;
  for (const auto& d : options_table) {
    SCOPED_TRACE(d.name);
    std::vector<std::string> texts;
    if (d.type == option_type::real) {
      // The first three texts convert to a double that is not finite and must be stopped by the
      // option's own check. "1e999" overflows inside the conversion and never reaches that check.
      texts = {"nan", "inf", "-inf", "1e999"};
      ++reals;
    } else if (d.type == option_type::profile) {
      // Puts the bad factor in the first, second and third place in turn, so a check that covers
      // just some of the three fields fails.
      texts = {"nan 1 1", "1 inf 1", "1 1 -nan"};
      ++profiles;
    } else {
      continue;
    }
    // Read from the option instead of taken from the rows, so this test needs no knowledge of
    // defaults.
    const std::string before = d.get_s();
    for (const auto& t : texts) {
      thrown_any x = catch_any([&] { d.set_value_s(t); });
      // Asks for any exception, not a botex, because "1e999" is rejected by the conversion and not
      // by the option.
      EXPECT_TRUE(x.thrown) << t;
      // Three wordings are possible: the conversion's own error, the width refusal that quotes its
      // value, and the plain refusal. For the width just the start is compared, using rfind at
      // position 0 as a starts-with test, so the printed form of nan or inf does not matter.
      if (t == "1e999")
        EXPECT_EQ(x.text, "stod argument out of range");
      else if (std::string(d.name) == "io_trashtray_width")
        EXPECT_EQ(x.text.rfind("bad arguments. io_trashtray_width (", 0), 0u) << x.text;
      else
        EXPECT_EQ(x.text, "bad arguments.") << t;
      EXPECT_EQ(d.get_s(), before) << t;
    }
  }
  // Made up of two trash tray sizes, three clearances, three angles, six gaps, nine tolerances and
  // five z limits. A new real option raises this number.
  EXPECT_EQ(reals, 28);
  // Eight axis and height profiles plus twelve descend and ascend profiles.
  EXPECT_EQ(profiles, 20);
  // The typed setters refuse them as well, not only the text path.
  EXPECT_EQ(catch_any([] { options_set_io_pick_angle(NAN); }).text, "bad arguments.");
  // One infinite factor among valid ones is enough to refuse the whole profile.
  EXPECT_EQ(catch_any([] { options_set_motion_cfg_axis_r({1.0, INFINITY, 1.0}); }).text, "bad arguments.");
  // NaN compares false with both 0 and 30, so a test for "below the minimum or above the maximum"
  // alone would let it through even on a bounded option.
  EXPECT_EQ(catch_any([] { options_set_z_limit_socket(NAN); }).text, "bad arguments.");
  // Still the default, after the refused texts in the loop and the refused typed set above.
  EXPECT_EQ(options_get_io_pick_angle_s(), "0.00");
}

// Pins which accessors each option has. The sets name the exceptions; an option in none of them
// must have a typed getter, a text setter and a reset.
TEST(options_catalogue, accessors_follow_the_rows) {
  // These options are read through get_s. For reelout_check_skip that makes the text getter the
  // place where a stored value is checked against its bounds.
  const std::set<std::string> no_typed_getter = {
      "io_tubein_cell_clearance", "io_tubeout_cell_clearance", "io_use_reelin_capacity", "io_use_reelout_capacity",
      "io_use_tubein_capacity",   "io_use_tubeout_capacity",   "reelout_check_skip"};
  // set_s is null for these, so code walking the table must test it before calling; set_value_s
  // remains available for them.
  const std::set<std::string> no_text_setter = {
      "automatic_clean_cut", "automatic_global_device_max_fail_in_row", "automatic_use_gateguard",
      "io_trashtray_height", "io_trashtray_width",                      "motion_move_cfg_axis_r",
      "reelout_check_skip",  "skip_ready_check"};
  // Starts as a copy because an option without a text setter has no reset either. The ten names
  // added below have a text setter but no reset, giving eighteen in total.
  std::set<std::string> no_reset = no_text_setter;
  no_reset.insert({"auto_skip_failed_socket", "io_tubein_cell_clearance", "io_tubeout_cell_clearance",
                   "io_use_reelin_capacity", "io_use_reelout_capacity", "io_use_tubein_capacity",
                   "io_use_tubeout_capacity", "machine_io_label", "machine_io_model", "reelin_ele_wait_time"});
  for (const auto& d : options_table) {
    SCOPED_TRACE(d.name);
    EXPECT_EQ(d.has_get, !no_typed_getter.count(d.name));
    EXPECT_EQ(d.has_set_s, !no_text_setter.count(d.name));
    // The flag and the pointer must agree, so callers may test either one.
    EXPECT_EQ(d.set_s != nullptr, d.has_set_s);
    EXPECT_EQ(d.has_reset, !no_reset.count(d.name));
    EXPECT_EQ(d.reset != nullptr, d.has_reset);
    // These two are required for every option, which is why the tests above call them without a
    // null check.
    EXPECT_NE(d.get_s, nullptr);
    EXPECT_NE(d.set_value_s, nullptr);
  }
}

// Model-dependent defaults are computed at the read, from the running model.
struct model_defaults {
  // Passed to env as the machine code and also used as the test name suffix, so it must be unique
  // and limited to letters, digits and underscores.
  const char* model;
  const char* io_model;
  // Compared as exact text, so the number format counts: "0.0 0.0 0.0" and "0 0 0" would not
  // match.
  const char* ng_corner;
  const char* rally_point;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// model_defaults. Without it a failure would print the struct's raw bytes, which are just
// pointers.
void PrintTo(const model_defaults& m, std::ostream* os) { *os << m.model; }

// Holds no environment of its own, because env needs the model from GetParam() and is therefore
// built inside the test body.
class options_model_defaults : public ::testing::TestWithParam<model_defaults> {};

// Reads the computed defaults, covers one with a stored text, then resets it to show that the
// default is computed again for the running model.
TEST_P(options_model_defaults, follow_the_machine_code) {
  env e(GetParam().model);
  EXPECT_EQ(options_get_machine_io_model(), GetParam().io_model);
  EXPECT_EQ(options_get_ng_corner_ord(), GetParam().ng_corner);
  EXPECT_EQ(options_get_rally_point_ord(), GetParam().rally_point);
  options_set_ng_corner_ord("1 2 3");
  EXPECT_EQ(options_get_ng_corner_ord_s(), "1 2 3");
  // Removes the stored "1 2 3" instead of writing a fixed default over it, so "tq05e" returns to
  // "180 80 0.0" and "tq03" to "560 80 0.0".
  options_reset_ng_corner_ord();
  EXPECT_EQ(options_get_ng_corner_ord(), GetParam().ng_corner);
}

// The models vary the two dependencies separately: tq05e and tq05ex share both positions but
// differ in S4 and M8, while tq05ex and tq05x share M8 but differ in positions. tq02 covers the
// all-zero positions.
INSTANTIATE_TEST_SUITE_P(models, options_model_defaults,
                         ::testing::Values(model_defaults{"tq05e", "S4", "180 80 0.0", "180 180 0.0"},
                                           model_defaults{"tq05ex", "M8", "180 80 0.0", "180 180 0.0"},
                                           model_defaults{"tq03", "S4", "560 80 0.0", "560 180 0.0"},
                                           model_defaults{"tq05x", "M8", "560 80 0.0", "560 180 0.0"},
                                           model_defaults{"tq02", "S4", "0.0 0.0 0.0", "0.0 0.0 0.0"}),
                         [](const auto& info) { return std::string(info.param.model); });

// Looks up an exposure time by scenario name, without the option's prefix and suffix:
// "bare_nozzle" reads vision_scenario_bare_nozzle_et.
TEST(options_catalogue, vision_scenarios_select_their_exposure_time) {
  env e;
  EXPECT_EQ(options_vision_scenario_et("bare_nozzle"), 15);
  options_set_vision_scenario_bare_nozzle_et(20);
  // The lookup reads the option at each call, so a set takes effect at once.
  EXPECT_EQ(options_vision_scenario_et("bare_nozzle"), 20);
  EXPECT_EQ(options_vision_scenario_et("cpk_mark"), 1000);
  EXPECT_EQ(options_vision_scenario_et("socket_cell"), 100);
  // Names must match exactly: different case, empty text and a trailing blank are refused, with no
  // fallback to a default time.
  for (const char* bad : {"Bare_nozzle", "", "bare_nozzle "}) {
    thrown_any x = catch_any([&] { options_vision_scenario_et(bad); });
    EXPECT_EQ(x.code, BE_GENERIC);
    EXPECT_EQ(x.text, "No such scenario.");
  }
}

// The options in bulk: snapshot, apply and selection.
#include <json/reader.h>

#include <cstdlib>
#include <string>

#include "config/config.h"
#include "options/options.h"
#include "options/options_catalogue.h"
#include "options/options_json.h"
#include "options_test_util.h"

using namespace options_test;
using strings = std::vector<std::string>;

namespace {

// A parse failure is reported with the text but does not stop the test, and whatever the reader
// left in v is returned. The default reader also accepts a bare scalar as a whole document, which
// the requests such as "3", "null" or a lone string rely on.
Json::Value parse(const std::string& text) {
  Json::Value v;
  EXPECT_TRUE(Json::Reader().parse(text, v)) << text;
  return v;
}

// getMemberNames throws on a value such as an array or a string, so a result of the wrong kind
// becomes an empty list here and shows up as a plain mismatch. The names come out sorted, whatever
// the order of insertion.
strings members(const Json::Value& v) { return v.isObject() ? v.getMemberNames() : strings{}; }

}  // namespace

TEST(options_json, snapshot_holds_every_listed_option_as_text) {
  env e;
  options_set_io_trashtray_width(12.5);
  options_set_motion_move_cfg_axis_r({0.25, 0.5, 2});
  const Json::Value s = options_to_json();
  ASSERT_TRUE(s.isObject());
  // The total covers more than the option texts: machine_info and config are objects and
  // correction_site_mounted is a bool. They are checked by hand because the loop below demands a
  // string for every descriptor it visits.
  EXPECT_EQ(s.size(), 129u);
  EXPECT_TRUE(s["machine_info"].isObject());
  EXPECT_TRUE(s["config"].isObject());
  EXPECT_EQ(s["correction_site_mounted"], Json::Value(false));
  for (const option_desc* d : options_snapshot_order()) {
    ASSERT_TRUE(s.isMember(d->name)) << d->name;
    EXPECT_TRUE(s[d->name].isString()) << d->name;
    EXPECT_EQ(s[d->name].asString(), d->get_s()) << d->name;
  }
  for (const char* absent : {"default_nozzle", "last_ref_nozzle", "nozzle_z_offsets", "ng_corner_ord",
                             "rally_point_ord", "z_limit_socket", "z_limit_tray"})
    EXPECT_FALSE(s.isMember(absent)) << absent;
  // The text has a fixed number of decimals per option, not the shortest form: 12.5 set above
  // reads "12.50", and 0.25 in the axis triplet reads "0.250".
  EXPECT_EQ(s["io_trashtray_width"], "12.50");
  EXPECT_EQ(s["motion_move_cfg_axis_r"], "0.250 0.500 2.000");
  EXPECT_EQ(s["vision_scenario_cpk_mark_et"], "1000");
  EXPECT_EQ(s["machine_io"], "Tray-to-Tray");
  EXPECT_EQ(s["tray_inf_io"], "1");
}

TEST(options_json, snapshot_fails_on_a_stored_value_out_of_bounds) {
  env e;
  // Written straight into the database, so the 0 reaches the readers without having passed a
  // setter's check.
  e.write_row("io_tray_rows&*", "0");
  thrown_any x = catch_any([] { options_to_json(); });
  EXPECT_EQ(x.text, "bad arguments.");
  // A selection reads just the options it names: asking for the bad row throws, while io_tray_cols
  // still gives its default of 10 with the same bad row in place.
  EXPECT_THROW(options_with_json(parse(R"(["io_tray_rows"])")), botex);
  EXPECT_EQ(options_with_json(parse(R"(["io_tray_cols"])")), parse(R"({"io_tray_cols": "10"})"));
}

TEST(options_json, apply_stops_at_the_first_failure_keeping_what_went_before) {
  env e;
  signal_log sig;
  // The text "5 rows" is not the failure: its leading number is taken, so 5 is stored and
  // signalled. What fails is true for tray_as_trash, an option that accepts 1 in the next test.
  thrown_any x = catch_any(
      [] { options_from_json(parse(R"({"machine_speed": 1, "io_tray_rows": "5 rows", "tray_as_trash": true})")); });
  EXPECT_EQ(x.text, "invalid stol argument");
  EXPECT_EQ(options_get_machine_speed(), 1);
  EXPECT_EQ(options_get_io_tray_rows(), 5);
  EXPECT_FALSE(options_get_tray_as_trash());
  // The two options that went in keep their own signals, but the closing signal with two names is
  // missing because the exception leaves before it.
  EXPECT_EQ(sig.calls, (std::vector<strings>{{"machine_speed"}, {"io_tray_rows"}}));
}

TEST(options_json, apply_converts_json_values_to_text) {
  env e;
  signal_log sig;
  // Each member exercises one conversion: 2.9 is cut to 2, 12.345 is shown as "12.35", and null
  // leaves io_tray_cols at 10 without a signal. The empty text leaves machine_speed at 0, also
  // without a signal. The members are deliberately not in the order in which they are applied, as
  // the signals at the end show.
  options_from_json(parse(R"({"machine_speed": "", "io_tray_rows": 2.9, "tray_as_trash": 1, "io_tray_cols": null,
      "io_pick_angle": 12.345, "motion_cfg_axis_r": "0.5 0.25 1", "machine_io": "TapeIn-to-TapeOut",
      "machine_io_model": "H4", "vision_scenario_cpk_mark_et": "7", "default_nozzle": "2", "config": 5})"));
  EXPECT_EQ(options_get_machine_speed(), 0);
  EXPECT_EQ(options_get_io_tray_rows(), 2);
  EXPECT_TRUE(options_get_tray_as_trash());
  EXPECT_EQ(options_get_io_tray_cols(), 10);
  EXPECT_EQ(options_get_io_pick_angle_s(), "12.35");
  EXPECT_EQ(options_get_motion_cfg_axis_r_s(), "0.500 0.250 1.000");
  EXPECT_EQ(options_get_machine_io(), "TapeIn-to-TapeOut");
  EXPECT_EQ(options_get_machine_io_model(), "H4");
  EXPECT_EQ(options_get_vision_scenario_cpk_mark_et(), 1000);  // in the snapshot, never applied
  // default_nozzle is no part of the bulk interface: the snapshot leaves it out, and a value sent
  // for it is ignored without an error. The same holds for the number sent as config.
  EXPECT_EQ(options_get_default_nozzle(), 0);
  // In the order of application; the media mode is not announced; the two-name close.
  EXPECT_EQ(sig.calls, (std::vector<strings>{{"motion_cfg_axis_r"}, {"io_tray_rows"}, {"io_pick_angle"},
                                             {"tray_as_trash"}, {"machine_io_model"},
                                             {"automatic_vision", "automatic_device"}}));
}

TEST(options_json, numbers_become_plain_decimal_text) {
  const struct {
    const char* json;
    std::string text;
  } cases[] = {
      {"2.9", "2.9"},
      {"-0.5", "-0.5"},
      {"2e3", "2000"},
      {"1e21", "1000000000000000000000"},
      {"1e-7", "0.0000001"},
      {"12345678901", "12345678901"},
  };
  // The number is wrapped in an array and taken out again, so it passes through the reader as it
  // would inside a request.
  for (const auto& c : cases) EXPECT_EQ(options_json_text(parse(std::string("[") + c.json + "]")[0]), c.text) << c.json;
  // Every double reads back as itself, without an exponent however large or small.
  for (double d : {0.1 + 0.2, 1.0 / 3, -1e300, 1e-300, 4.9e-324, 1.7976931348623157e308}) {
    // Equality is exact, so the text must carry enough digits: 0.1 + 0.2 is 0.30000000000000004,
    // and rounding it to fifteen digits would read back as 0.3. The list also holds the smallest
    // subnormal and the largest finite double.
    const std::string text = options_json_text(Json::Value(d));
    EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
  }
}

TEST(options_json, numbers_out_of_an_integer_range_are_refused_and_nothing_is_stored) {
  env e;
  // The last two values would fit in 64 bits but lie beyond 2147483647, the top of a 32-bit int,
  // so they must be refused as well and not wrapped or cut.
  for (const char* value : {"1e21", "-1e300", "12345678901", "3e9"}) {
    thrown_any x = catch_any([&] { options_from_json(parse(std::string(R"({"automatic_warm_up": )") + value + "}")); });
    EXPECT_EQ(x.text, "stol argument out of range") << value;
    EXPECT_EQ(options_get_automatic_warm_up(), 300) << value;
  }
  // The getter alone cannot tell a missing row from one that holds the default 300. rows_like
  // first waits for the queued writes, so an empty list means that no write was made under any
  // suffix.
  EXPECT_EQ(e.rows_like("automatic_warm_up%"), strings{});
  // In range, an exponent is just another way to write the number.
  options_from_json(parse(R"({"automatic_warm_up": 2.5e2})"));
  EXPECT_EQ(options_get_automatic_warm_up(), 250);
}

TEST(options_json, apply_of_nothing_still_signals) {
  env e;
  signal_log sig;
  // Null counts as an empty object here, and each call ends with the closing signal although no
  // option was applied. Other kinds that are not objects throw instead, as the next test shows.
  options_from_json(Json::Value());
  options_from_json(Json::Value(Json::objectValue));
  EXPECT_EQ(sig.calls, (std::vector<strings>{{"automatic_vision", "automatic_device"},
                                             {"automatic_vision", "automatic_device"}}));
}

TEST(options_json, apply_failures) {
  env e;
  signal_log sig;
  struct row {
    const char* body;
    const char* error;  // empty: the JSON library's type error
  };
  const row rows[] = {
      {R"({"machine_speed": 1, "tray_as_trash": true})", "invalid stol argument"},
      {R"({"automatic_stop_at_ng_full": 1, "machine_io": "", "tray_inf_io": 0})", "Not a valid io string."},
      {R"({"io_pick_angle": [1]})", ""},
      {R"({"io_pick_angle": {"a": 1}})", ""},
      {R"({"io_trashtray_width": 1.99})", "bad arguments. io_trashtray_width (1.99) in between 2 < 200"},
      {R"({"motion_pp_pick_gap_at_slot": "nan"})", "bad arguments."},
      {R"({"machine_buzz": 3})", "bad arguments."},
      {R"({"motion_cfg_axis_r": "1 1"})", ""},
  };
  // The rows share one environment, so the checks after the loop see what each partial application
  // left behind. In the second row automatic_stop_at_ng_full is stored, the empty machine_io
  // throws, and tray_inf_io keeps its default of 1.
  for (const auto& r : rows) {
    thrown_any x = catch_any([&] { options_from_json(parse(r.body)); });
    EXPECT_TRUE(x.thrown) << r.body;
    if (*r.error) {
      EXPECT_EQ(x.text, r.error) << r.body;
    }
  }
  EXPECT_TRUE(options_get_automatic_stop_at_ng_full());  // before machine_io: applied
  EXPECT_TRUE(options_get_tray_inf_io());                // after it: untouched
  // The refused 1.99 has not replaced the default of 20, so the bounds are checked before the
  // value is stored.
  EXPECT_EQ(options_get_io_trashtray_width(), 20.0);
  for (const auto& call : sig.calls) EXPECT_EQ(call.size(), 1u);  // never the closing signal

  // Not an object: refused at the first lookup, before anything is applied.
  for (const char* body : {"[1]", "\"machine_speed\"", "3"})
    EXPECT_THROW(options_from_json(parse(body)), Json::LogicError) << body;
}

TEST(options_json, snapshot_posted_back_applies_unchanged) {
  env e;
  options_set_motion_pp_place_gap_at_socket(-2.5);
  options_set_reelout_check_skip(4);
  options_set_skip_ready_check(0);
  options_set_automatic_clean_cut(true);
  options_set_machine_io("TubeIn-to-TapeOut");
  const Json::Value before = options_to_json();
  Json::Value posted = before;
  // This option appears in the snapshot but is not applied, so the changed text must leave no
  // trace in the comparison below. The objects under config and machine_info are posted back too
  // and must be tolerated.
  posted["vision_scenario_cpk_mark_et"] = "5";
  options_from_json(posted);
  EXPECT_EQ(options_to_json(), before);
  EXPECT_EQ(options_get_reelout_check_skip_s(), "4");
}

TEST(options_json, the_label_is_applied_late) {
  env e;
  // The label in force when an option is applied decides where its value is stored. io_tray_rows
  // and machine_io go in while the label is still S1; skip_ready_check follows the change to S4.
  options_from_json(parse(R"({"machine_io_label": "S4", "io_tray_rows": 7, "skip_ready_check": 3,
                              "machine_io": "TapeIn-to-Tray"})"));
  // One write makes two rows, one under "*" and one under the current label.
  EXPECT_EQ(e.rows_like("io_tray_rows%"), (strings{"io_tray_rows&*", "io_tray_rows&S1"}));
  EXPECT_EQ(e.rows_like("skip_ready_check%"), (strings{"skip_ready_check&*", "skip_ready_check&S4"}));
  EXPECT_EQ(e.rows_like("io.%"), strings{"io.S1.io"});
  EXPECT_EQ(options_get_machine_io_label(), "S4");
}

TEST(options_json, selection) {
  env e;
  struct row {
    const char* request;
    const char* result;
  };
  // Unknown names and scalars that are not strings are skipped, names are case-sensitive, and a
  // repeated name gives one member. When nothing is selected the result is null, not an empty
  // object. correction_site_mounted is in the snapshot but cannot be selected.
  const row rows[] = {
      {R"(["machine_speed", "no_such_option"])", R"({"machine_speed": "0"})"},
      {R"([])", "null"},
      {R"(["no_such_option", 1, true, null, "Machine_speed", "correction_site_mounted"])", "null"},
      {R"(["default_nozzle", "z_limit_socket"])", "null"},
      {R"(["machine_speed", "machine_speed", "tray_inf_io"])", R"({"machine_speed": "0", "tray_inf_io": "1"})"},
      {R"("machine_speed")", "null"},
      {R"({})", "null"},
      {R"(null)", "null"},
  };
  for (const auto& r : rows) EXPECT_EQ(options_with_json(parse(r.request)), parse(r.result)) << r.request;

  const Json::Value both = options_with_json(parse(R"(["config", "config", "machine_info"])"));
  EXPECT_EQ(members(both), (strings{"config", "machine_info"}));
  EXPECT_TRUE(both["config"].isObject());

  // Unlike a stray number or null, a nested array or object in the list throws. A request that is
  // itself an object passes when empty, but throws once it has a member.
  EXPECT_THROW(options_with_json(parse(R"([["machine_speed"]])")), Json::LogicError);
  EXPECT_THROW(options_with_json(parse(R"(["machine_speed", {"a": 1}])")), Json::LogicError);
  EXPECT_THROW(options_with_json(parse(R"({"a": "machine_speed"})")), Json::LogicError);
}

TEST(options_json, selection_with_a_forced_job_quantity) {
  env e;
  machine_conf.force_job_qty = 5;
  // A quantity of 5 is added to every selection, even an empty one, which turns the null result
  // into an object. It stays a number, while the option values are text.
  EXPECT_EQ(options_with_json(parse("[]")), parse(R"({"force_job_qty": 5})"));
  EXPECT_TRUE(options_with_json(parse("[]"))["force_job_qty"].isIntegral());
  EXPECT_EQ(options_with_json(parse(R"(["machine_buzz"])")), parse(R"({"force_job_qty": 5, "machine_buzz": "0"})"));
  // With -1 nothing is added, and the empty selection is null again.
  machine_conf.force_job_qty = -1;
  EXPECT_EQ(options_with_json(parse("[]")), Json::Value());
}

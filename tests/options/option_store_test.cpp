// The machinery every option shares: per-layout keys and their fallback, the cache the
// settings store keeps within a run, resets, text forms, validation on read, the signal.
#include <atomic>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "config/config.h"
#include "options/options.h"
#include "options/options_catalogue.h"
#include "options/options_json.h"
#include "options_test_util.h"
#include "support/log_capture.h"

using namespace options_test;
using strings = std::vector<std::string>;

TEST(option_store, per_layout_value_falls_back_from_label_to_layout_to_default) {
  env e;
  e.write_row("io_tray_rows&*", "33");
  e.write_row("io_tray_cols&*", "11");
  e.write_row("io_tray_cols&S1", "12");
  EXPECT_EQ(options_get_io_ancillary_tray_rows(), 4);  // no rows: the default
  EXPECT_EQ(options_get_io_tray_rows(), 33);           // only the layout-wide row
  EXPECT_EQ(options_get_io_tray_cols(), 12);           // the label's own row wins
}

TEST(option_store, a_set_writes_the_layout_wide_key_and_the_label_key) {
  env e;
  options_set_machine_speed(2);
  EXPECT_EQ(e.rows_like("machine_speed%"), (strings{"machine_speed&*", "machine_speed&S1"}));
  options_set_machine_io_label("A&B");
  options_set_machine_speed(1);
  EXPECT_EQ(e.rows_like("machine_speed%"), (strings{"machine_speed&*", "machine_speed&AB", "machine_speed&S1"}));
  // A machine-wide option keeps its single key whatever the label.
  options_set_clamp_on_wait(10);
  options_set_motion_auto_height_cfg_axis_z({0.01, 0.02, 0.03});
  EXPECT_EQ(e.rows_like("clamp_on_wait%"), strings{"clamp_on_wait"});
  options_set_machine_io_label("S9");
  EXPECT_EQ(options_get_motion_auto_height_cfg_axis_z_s(), "0.010 0.020 0.030");
  options_reset_motion_auto_height_cfg_axis_z();
  EXPECT_TRUE(e.rows_like("motion_auto_height%").empty());
  EXPECT_EQ(options_get_motion_auto_height_cfg_axis_z_s(), "0.005 0.005 0.005");
}

// The settings store caches what it served, defaults included: a label read before a write
// under another label keeps the value it saw; a label not read before sees the new value.
TEST(option_store, labels_within_one_run) {
  env e;
  EXPECT_EQ(options_get_machine_speed(), 0);
  options_set_machine_io_label("S2");
  EXPECT_EQ(options_get_machine_speed(), 0);  // S2 read now, fixed at 0 for this run
  options_set_machine_io_label("S1");
  options_set_machine_speed(2);
  options_set_machine_io_label("S4");  // never read: falls back to the layout-wide 2
  EXPECT_EQ(options_get_machine_speed(), 2);
  options_set_machine_io_label("S2");
  EXPECT_EQ(options_get_machine_speed(), 0);
  options_set_machine_speed(1);  // a set under the label replaces it at once
  EXPECT_EQ(options_get_machine_speed(), 1);
  options_set_machine_io_label("S1");
  EXPECT_EQ(options_get_machine_speed(), 2);
}

TEST(option_store, reset_erases_the_layout_wide_key_and_the_current_label_only) {
  env e;
  options_set_machine_speed(2);
  options_set_machine_io_label("S4");
  options_set_machine_speed(1);
  options_reset_machine_speed();
  EXPECT_EQ(e.rows_like("machine_speed%"), strings{"machine_speed&S1"});
  EXPECT_EQ(options_get_machine_speed(), 0);
  options_set_machine_io_label("S1");
  EXPECT_EQ(options_get_machine_speed(), 2);
}

TEST(option_store, text_forms) {
  env e;
  struct row {
    const option_desc* d;
    const char* in;
    const char* out;
  };
  const row rows[] = {
      {options_find("tray_as_trash"), "2", "1"},
      {options_find("tray_as_trash"), "0", "0"},
      {options_find("tray_as_trash"), "-7", "1"},
      {options_find("io_tray_rows"), " 42abc", "42"},
      {options_find("io_tray_rows"), "+7", "7"},
      {options_find("machine_speed"), "1.9", "1"},
      {options_find("machine_buzz"), "2xyz", "2"},
      {options_find("automatic_vision_mode"), "-2147483648", "-2147483648"},
      {options_find("io_pick_angle"), "2.5", "2.50"},
      {options_find("io_pick_angle"), " 90", "90.00"},
      {options_find("io_pick_angle"), "1e2x", "100.00"},
      {options_find("io_pick_angle"), "-0.004", "-0.00"},
      {options_find("motion_cfg_axis_r"), "0.25 0.5 2", "0.250 0.500 2.000"},
      {options_find("motion_cfg_axis_r"), "0.25\t0.5\t2", "0.250 0.500 2.000"},
      {options_find("motion_cfg_axis_r"), "0.5 0.5 0.5 ", "0.500 0.500 0.500"},
      {options_find("motion_cfg_axis_r"), "0.5  0.25 \t 1", "0.500 0.250 1.000"},  // a run of blanks counts once
      {options_find("motion_cfg_axis_r"), "1 2 3 4", "1.000 2.000 3.000"},
      {options_find("motion_cfg_axis_r"), "0.0001 1 1", "0.000 1.000 1.000"},
      {options_find("nozzle_z_offsets"), "1 2", "1 2"},
      {options_find("machine_io_label"), "Line 7", "Line 7"},
  };
  for (const auto& r : rows) {
    ASSERT_NE(r.d, nullptr);
    r.d->set_s(r.in);
    EXPECT_EQ(r.d->get_s(), r.out) << r.d->name << " <- '" << r.in << "'";
  }
  const triplet_t t = options_get_motion_cfg_axis_r();
  EXPECT_EQ(t.first, 0.0);
  EXPECT_EQ(t.second, 1.0);
  options_set_motion_cfg_axis_r_s("0.25 0.5 2");
  const triplet_t u = options_get_motion_cfg_axis_r();
  EXPECT_EQ(u.first, 0.25);
  EXPECT_EQ(u.second, 0.5);
  EXPECT_EQ(u.third, 2.0);
}

TEST(option_store, text_that_does_not_convert_changes_nothing) {
  env e;
  signal_log sig;
  struct row {
    const char* name;
    const char* in;
    const char* error;  // empty: any conversion error of the profile parser
  };
  const row rows[] = {
      {"io_tray_rows", "abc", "invalid stol argument"},
      {"io_tray_rows", "99999999999", "stol argument out of range"},
      {"io_tray_rows", "-2147483649", "stol argument out of range"},
      {"io_use_reelin_capacity", "on", "invalid stol argument"},
      {"io_pick_angle", "deg", "invalid stod argument"},
      {"io_pick_angle", "1e400", "stod argument out of range"},
      {"motion_cfg_axis_r", " 0.5 0.5 0.5", ""},
      {"motion_cfg_axis_r", "fast", ""},
      {"motion_cfg_axis_r", "1 2", ""},
      {"motion_cfg_axis_r", "1 2 x", ""},
      {"motion_cfg_axis_r", "1,0 2 3", ""},
  };
  for (const auto& r : rows) {
    const option_desc* d = options_find(r.name);
    const std::string before = d->get_s();
    thrown_any x = catch_any([&] { d->set_s(r.in); });
    EXPECT_TRUE(x.thrown) << r.name << " <- " << r.in;
    EXPECT_FALSE(x.botex) << r.name << " <- " << r.in;
    if (*r.error) {
      EXPECT_EQ(x.text, r.error) << r.in;
    }
    EXPECT_EQ(d->get_s(), before) << r.in;
  }
  EXPECT_TRUE(sig.calls.empty());
  EXPECT_TRUE(e.rows_like("io_%").empty());
  EXPECT_TRUE(e.rows_like("motion_%").empty());
}

TEST(option_store, profile_with_extra_fields_logs_the_failed_check) {
  env e;
  log_capture logs;
  options_set_motion_move_cfg_axis_x_s("0.5 0.5 0.5 ");
  EXPECT_TRUE(logs.contains("check vs.size() == 3 failed. "));
  EXPECT_EQ(options_get_motion_move_cfg_axis_x_s(), "0.500 0.500 0.500");
}

// Such a text stored behind the setters' back (an old database, a hand edit) is logged at every
// read, not only at the first after a change.
TEST(option_store, a_stored_profile_of_other_than_three_fields_is_logged_at_every_read) {
  env e;
  settings_put_text("motion_auto_height_cfg_axis_z", "0.5 0.25 1 7");
  log_capture logs;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(options_get_motion_auto_height_cfg_axis_z_s(), "0.500 0.250 1.000");
  EXPECT_EQ(logs.count("check vs.size() == 3 failed. "), 3);
}

TEST(option_store, change_signal) {
  env e;
  signal_log sig;
  options_set_machine_speed(1);
  options_set_machine_speed(1);  // unchanged, still announced
  options_set_tray_as_trash_s("1");
  options_set_tray_as_trash_s("");  // empty text: ignored
  EXPECT_THROW(options_set_machine_speed(3), botex);
  EXPECT_THROW(options_set_machine_speed_s("x"), std::invalid_argument);
  options_reset_machine_speed();
  options_set_machine_io("TapeIn-to-Tray");  // the media mode is never announced here
  options_set_machine_io_s("Tray-to-Tray");
  options_set_motion_move_cfg_axis_r({1, 1, 1});
  EXPECT_EQ(sig.calls, (std::vector<strings>{{"machine_speed"}, {"machine_speed"}, {"tray_as_trash"},
                                             {"motion_move_cfg_axis_r"}}));
}

TEST(option_store, a_stored_value_out_of_bounds_fails_every_read_until_set_or_reset) {
  env e;
  e.write_row("machine_speed&S1", "3");
  e.write_row("io_trashtray_width&*", "500.0");
  EXPECT_EQ(catch_any([] { options_get_machine_speed(); }).text, "bad arguments.");
  EXPECT_EQ(catch_any([] { options_get_machine_speed_s(); }).text, "bad arguments.");
  EXPECT_EQ(catch_any([] { options_get_io_trashtray_width(); }).text,
            "bad arguments. io_trashtray_width (500) in between 2 < 200");
  options_set_machine_io_label("S4");  // not read before: falls back to the layout-wide row
  EXPECT_EQ(options_get_machine_speed(), 0);
  options_set_machine_io_label("S1");
  EXPECT_THROW(options_get_machine_speed(), botex);
  options_set_machine_speed(1);
  EXPECT_EQ(options_get_machine_speed(), 1);
  e.write_row("clamp_off_wait", "-1");
  EXPECT_THROW(options_get_clamp_off_wait(), botex);
  options_reset_clamp_off_wait();
  EXPECT_EQ(options_get_clamp_off_wait(), 2000);
  // An option without a typed getter validates in its text getter.
  e.write_row("reelout_check_skip&*", "-5");
  EXPECT_EQ(catch_any([] { options_get_reelout_check_skip_s(); }).text, "bad arguments.");
}

TEST(option_store, stored_integers_read_back_in_32_bits) {
  env e;
  e.write_row("clamp_on_wait", "4294967296");  // low 32 bits 0
  e.write_row("tray_inf_io", "4294967296");    // true only if the low 32 bits are not 0
  e.write_row("automatic_warm_up", "4294967295");
  EXPECT_EQ(options_get_clamp_on_wait(), 0);
  EXPECT_FALSE(options_get_tray_inf_io());
  EXPECT_EQ(options_get_automatic_warm_up(), -1);
}

TEST(option_store, key_helpers) {
  EXPECT_EQ(options_dot_key({"io", "S.1", "D.7", "io"}), "io.S1.D7.io");
  EXPECT_EQ(options_dot_key({"io", "S1", "", "2", "io"}), "io.S1..2.io");
  EXPECT_EQ(options_io_key("Used", "A&B"), "Used&AB");
  EXPECT_EQ(options_io_key("a&b", "S1"), "ab&S1");
}

TEST(option_store, per_layout_functions_for_other_settings) {
  env e;
  options_io_put_text("Tray.ord", "1.000 2.000 3.000");
  options_io_put_real("Tray.z", 1.5);
  EXPECT_EQ(e.rows_like("Tray.%"), (strings{"Tray.ord&*", "Tray.ord&S1", "Tray.z&*", "Tray.z&S1"}));
  options_set_machine_io_label("S2");
  EXPECT_EQ(options_io_get_text("Tray.ord", "x"), "1.000 2.000 3.000");
  EXPECT_EQ(options_io_get_int("Used", 1), 1);
  options_io_put_int("Used", 0);
  options_io_erase_real("Tray.z");
  EXPECT_EQ(options_io_get_real("Tray.z", 9.0), 9.0);
  EXPECT_EQ(e.rows_like("Tray.z%"), strings{"Tray.z&S1"});
  EXPECT_EQ(e.rows_like("Used%"), (strings{"Used&*", "Used&S2"}));
}

// A read keeps what it read and parsed; whichever route changes a setting, the next read of the
// option sees the change.
TEST(option_store, a_kept_value_follows_every_change_at_the_next_read) {
  env e;
  settings_put_int("machine_speed&S2", 1);
  struct change {
    const char* route;
    std::function<void()> make;
    std::function<std::string()> read;  // the typed getter, in the option's text form
    std::string expected;
  };
  const auto z_limit = [] { return fmt::format("{:.2f}", options_get_z_limit_tray()); };
  const auto profile = [] {
    const triplet_t p = options_get_motion_auto_height_cfg_axis_z();
    return fmt::format("{:.3f} {:.3f} {:.3f}", p.first, p.second, p.third);
  };
  const auto speed = [] { return std::to_string(options_get_machine_speed()); };
  const auto offsets = [] { return options_get_nozzle_z_offsets(); };
  const auto vision = [] { return std::string(options_get_automatic_vision() ? "1" : "0"); };
  const change changes[] = {
      {"typed setter", [] { options_set_z_limit_tray(12.5); }, z_limit, "12.50"},
      {"text setter (routes, scripts)", [] { options_set_z_limit_tray_s("7.25"); }, z_limit, "7.25"},
      {"settings write of its key", [] { settings_put_real("z_limit_tray", 3.5); }, z_limit, "3.50"},
      {"reset", [] { options_reset_z_limit_tray(); }, z_limit, "30.00"},
      {"profile setter", [] { options_set_motion_auto_height_cfg_axis_z({0.1, 0.2, 0.3}); }, profile,
       "0.100 0.200 0.300"},
      {"profile text written as a setting", [] { settings_put_text("motion_auto_height_cfg_axis_z", "0.5 0.25 1"); },
       profile, "0.500 0.250 1.000"},
      {"settings erase of its key", [] { settings_erase_text("motion_auto_height_cfg_axis_z"); }, profile,
       "0.005 0.005 0.005"},
      {"layout label changed", [] { options_set_machine_io_label("S2"); }, speed, "1"},
      {"label key written", [] { settings_put_int("machine_speed&S2", 2); }, speed, "2"},
      {"text written as a setting", [] { settings_put_text("nozzle_z_offsets", "1 2 3 4"); }, offsets, "1 2 3 4"},
      {"bool written under the label", [] { settings_put_int("automatic_vision&S2", 0); }, vision, "0"},
      {"applied from JSON", [] {
         Json::Value v;
         v["automatic_vision"] = "1";
         options_from_json(v);
       }, vision, "1"},
  };
  for (const change& c : changes) {
    const std::string before = c.read();
    ASSERT_EQ(c.read(), before) << c.route;  // kept
    c.make();
    EXPECT_EQ(c.read(), c.expected) << c.route << " (was " << before << ")";
  }
}

// Readers on several threads while a writer raises the value step by step: no reader ever reads a
// value older than one whose write had returned before its read began, and after the last write
// every reader's next read sees it.
TEST(option_store, readers_on_several_threads_see_each_change_at_their_next_read) {
  env e;
  constexpr int kWrites = 300;
  constexpr int kReaders = 4;
  options_set_clamp_on_wait(0);
  ASSERT_EQ(options_get_clamp_on_wait(), 0);  // kept now, for every thread
  std::atomic<int> published{0};
  std::atomic<bool> done{false};
  std::atomic<int> stale{0}, wrong_last{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r)
    readers.emplace_back([&] {
      // Bounded, whatever the writer does.
      for (int i = 0; i < 1000000 && !done.load(); ++i) {
        const int before = published.load();
        if (options_get_clamp_on_wait() < before) ++stale;
      }
      if (options_get_clamp_on_wait() != kWrites) ++wrong_last;
    });
  for (int v = 1; v <= kWrites; ++v) {
    // Both routes a change comes by: the option's setter and a write of its setting.
    if (v % 2)
      options_set_clamp_on_wait(v);
    else
      settings_put_int("clamp_on_wait", v);
    published.store(v);
  }
  done.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(stale.load(), 0);
  EXPECT_EQ(wrong_last.load(), 0);
}

// While text reads are traced, each read of a text option reaches the store and its record.
TEST(option_store, traced_text_reads_are_each_logged) {
  env e;
  machine_conf.log_options_with = "nozzle_z_offsets|motion_auto_height_cfg_axis_z";
  log_capture log;
  for (int i = 0; i < 3; ++i) {
    options_get_nozzle_z_offsets();
    options_get_motion_auto_height_cfg_axis_z();
  }
  EXPECT_EQ(log.count("_DB_READ_(nozzle_z_offsets) => "), 3);
  EXPECT_EQ(log.count("_DB_READ_(motion_auto_height_cfg_axis_z) => "), 3);
  machine_conf.log_options_with = ".";
}

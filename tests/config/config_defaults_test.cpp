/*
 * Pins the built-in values of every machine code and the catalogue of keys that names them. The
 * record tests call conf_set_defaults, pick the record of one code and read each key through
 * conf_value_text, so numbers, flags, texts and lists compare in one form. One table checks chosen
 * values, and a second reads the same eight keys from all eleven records to show which column each
 * was built from. The other tests look at the global record before any load, and at how conf_keys,
 * conf_key_find and the JSON snapshot agree.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "config_test_util.h"
#include "core/machine_id.h"

namespace {

// The comparison is on text, so a row needs the exact form conf_value_text gives: true for a flag,
// single spaces inside a position, an empty string for an empty list.
struct model_default {
  int code;
  const char* key;
  const char* text;
};

// One row per per-model value worth pinning; the text is conf_value_text of the record.
const model_default model_defaults[] = {
    // head axis Y pitch differs on code 31 only among the big heads
    {31, "head_axis_y_pitch", "20"}, {22, "head_axis_y_pitch", "40"}, {25, "head_axis_y_pitch", "40"},
    {30, "head_axis_y_pitch", "40"}, {8, "head_axis_y_pitch", "30"},  {6, "head_axis_y_pitch", "20"},
    {24, "head_axis_y_pitch", "40"}, {6, "head_axis_x_pitch", "20"},  {110, "head_axis_z_pitch", "4"},
    {31, "head_axis_r_ppt", "12800"},
    // NG tray texts
    {9, "ng_tray_ord", "-30 10 0"}, {9, "ng_tray_size", "10 200"}, {8, "ng_tray_ord", "0 0 0"},
    {8, "ng_tray_size", "52 128"}, {111, "ng_tray_direction", "code/1"}, {110, "ng_tray_direction", ""},
    {30, "ng_tray_direction", ""},
    // tape input air outputs
    {22, "reelin1_air_step_o", "13"}, {22, "reelin2_air_step_o", "12"}, {25, "reelin1_air_step_o", "13"},
    {30, "reelin2_air_step_o", "12"}, {31, "reelin1_air_step_o", "13"}, {6, "reelin1_air_step_o", "24"},
    {6, "reelin2_air_step_o", "25"}, {23, "reelin1_air_step_o", "24"}, {24, "reelin2_air_step_o", "25"},
    {9, "reelin1_air_step_o", "10"}, {111, "reelin2_air_step_o", "-1"},
    // I/O of the small head and the directly switched clamps
    {8, "nozzle1_clamp_o", "2"}, {110, "nozzle1_clamp_sensor_i", "1"}, {8, "door_sensor_i", "10"},
    {9, "air_sensor_i", "11"}, {30, "nozzle1_puff_o", "4"}, {24, "nozzle1_puff_o", "2"},
    {111, "nozzle1_puff_o", "1"}, {23, "nozzle3_air_sensor_i", "-1"}, {31, "nozzle3_air_sensor_i", "10"},
    {24, "clamp_b2_clamp_o", "17"}, {22, "clamp_a1_clamp_o", "-1"}, {24, "clamp_c1_clamp_o", "-1"},
    {6, "tubeout_pwr_o", "8"}, {8, "tubeout_pwr_o", "-1"}, {23, "nozzle1_cylinder_o", "4"},
    // positions and heights
    {6, "maintenance_position", "400 300 0"}, {9, "maintenance_position", "100 280 0"},
    {31, "maintenance_position", "235 385 0"}, {23, "maintenance_position", "200 300 0"},
    {110, "physical_limit", "1000 1000 50"}, {8, "norm_z", "8"}, {9, "norm_z", "8"}, {110, "norm_z", "0"},
    // shared by every model
    {6, "vendor", "Morvik"}, {111, "comizoa_mounted", "card"}, {30, "logger_severity", "3"},
    {24, "cv_save", "all_stripped"}, {22, "speed_medium_axis_r_cfg", "-1 0.8 0.6 0.6"},
    {31, "am_enable", "true"}, {9, "in_cell_id_visual_check_threshold", "0.1"},
    {23, "tubein_blocked_time", "120000"}, {8, "addon_args", ""},
};

}  // namespace

TEST(ConfDefaults, EveryModelRecordHoldsItsOwnValues) {
  auto home = conf_test_home();
  const auto records = conf_set_defaults();

  // The whole set is compared because the rows below look up only the codes they name: an added
  // model would otherwise pass unnoticed.
  std::set<int> codes;
  for (const auto& [code, conf] : records) codes.insert(code);
  EXPECT_EQ(codes, (std::set<int>{6, 8, 9, 22, 23, 24, 25, 30, 31, 110, 111}));

  for (const auto& row : model_defaults) {
    SCOPED_TRACE(std::to_string(row.code) + " " + row.key);
    // records.at would throw on an absent code; stopping here reports the row's trace instead.
    ASSERT_TRUE(records.count(row.code));
    // A key misspelt in the table fails here as an unknown name, not further down as a wrong
    // value.
    ASSERT_NE(conf_key_find(row.key), nullptr);
    EXPECT_EQ(conf_value_text(records.at(row.code), row.key), row.text);
  }
}

// Which column of each built-in table every model takes, told apart by keys whose values differ
// between the columns: I/O (tq03, tq02, tq05, tq05e), axis scales (tq03, tq02, tq05, tq07; the
// tq05e column equals tq05's), positions (tq03, tq02, tq02m, 110, 111, tq05, tq05e).
TEST(ConfDefaults, EveryModelTakesItsColumnOfEachTable) {
  auto home = conf_test_home();
  const auto records = conf_set_defaults();
  // The order is shared with texts in every row below: position k of a row is the expected value
  // of keys[k].
  const char* const keys[] = {"reelin1_air_step_o", "nozzle1_cylinder_o",   "head_axis_x_pitch",
                              "head_axis_y_pitch",  "maintenance_position", "ng_tray_size",
                              "ng_tray_direction",  "norm_z"};
  struct expected {
    int code;
    std::vector<std::string> texts;  // in the order of keys
  };
  // Codes 22 and 31 show how a column is told apart: both have 13, 16 and 235 385 0, so the same
  // I/O and position columns, but 40 against 20 for head_axis_y_pitch, so different axis scales.
  // In the same way 8 and 9 part only at ng_tray_size, and 8 and 110 only at norm_z.
  const expected table[] = {
      {6, {"24", "16", "20", "20", "400 300 0", "52 128", "", "0"}},
      {8, {"10", "-1", "40", "30", "100 280 0", "52 128", "", "8"}},
      {9, {"10", "-1", "40", "30", "100 280 0", "10 200", "", "8"}},
      {22, {"13", "16", "40", "40", "235 385 0", "52 128", "", "0"}},
      {23, {"24", "4", "40", "40", "200 300 0", "52 128", "", "0"}},
      {24, {"24", "4", "40", "40", "200 300 0", "52 128", "", "0"}},
      {25, {"13", "16", "40", "40", "235 385 0", "52 128", "", "0"}},
      {30, {"13", "16", "40", "40", "235 385 0", "52 128", "", "0"}},
      {31, {"13", "16", "40", "20", "235 385 0", "52 128", "", "0"}},
      {110, {"10", "-1", "40", "30", "100 280 0", "52 128", "", "0"}},
      {111, {"10", "-1", "40", "30", "100 280 0", "52 128", "code/1", "0"}},
  };
  // Together with the lookup of each row's code this makes the two sets of codes equal, provided
  // that no code has two rows.
  ASSERT_EQ(records.size(), std::size(table));
  for (const expected& e : table) {
    ASSERT_TRUE(records.count(e.code)) << e.code;
    // The loop runs over keys, not over the row, so a key added above needs a text at the same
    // place in all the rows; a shorter row would be read past its end.
    for (std::size_t k = 0; k < std::size(keys); ++k)
      EXPECT_EQ(conf_value_text(records.at(e.code), keys[k]), e.texts[k]) << e.code << " " << keys[k];
  }
}

TEST(ConfDefaults, ComputedDefaultsFollowHostAndHome) {
  auto home = conf_test_home();
  const auto records = conf_set_defaults();
  const machine_conf_t& conf = records.at(30);
  // Host name and system folder are known only at run time, so these values are worked out here
  // again instead of standing as literals in the tables.
  EXPECT_EQ(conf.machine_name, machine_host_name());
  EXPECT_EQ(conf.addon_dir, (path_system() / "addon").string());
  EXPECT_EQ(conf.addon_exe, (path_system() / "addon" / "inner_addon.exe").string());
  EXPECT_TRUE(conf.addon_args.empty());
}

// Holds only in a process where nothing has loaded a configuration yet. The accessors then give
// zero, false and empty, not the defaults of some model: the vendor is "" here, while the model
// records have "Morvik".
TEST(ConfDefaults, RecordIsEmptyBeforeTheLoad) {
  EXPECT_EQ(conf_nozzle1_puff_o(), 0);
  EXPECT_EQ(conf_head_axis_x_ppt(), 0);
  EXPECT_EQ(conf_safe_z(), 0.0);
  EXPECT_FALSE(conf_am_enable());
  EXPECT_EQ(conf_vendor(), "");
  EXPECT_TRUE(conf_addon_args().empty());
}

TEST(ConfCatalogue, KeysAreInRecordOrderAndAllReachTheSnapshot) {
  const auto& keys = conf_keys();
  ASSERT_FALSE(keys.empty());
  // The first and last names pin the record order, on which the file load depends: it reads the
  // keys in this order and stops at the first bad value.
  EXPECT_STREQ(keys.front().name, "nozzle1_clamp_o");
  EXPECT_STREQ(keys.back().name, "force_job_qty");
  EXPECT_EQ(conf_key_find("addon_args")->kind, conf_kind::strings_key);
  EXPECT_EQ(conf_key_find("camera_speed")->kind, conf_kind::int_key);
  EXPECT_EQ(conf_key_find("fp0r_idle")->kind, conf_kind::long_key);
  EXPECT_EQ(conf_key_find("Vendor"), nullptr);  // names are compared byte for byte

  // No load is needed: a key is a member of the snapshot even while its value is still empty.
  const Json::Value snapshot = conf_to_json();
  std::set<std::string> names;
  for (const auto& key : keys) {
    // insert reports false in second when the name is already in the set, which is how a duplicate
    // shows.
    EXPECT_TRUE(names.insert(key.name).second) << "duplicate key " << key.name;
    EXPECT_TRUE(snapshot.isMember(key.name)) << key.name;
  }
  // Since the names are distinct and all present, exactly four members of the snapshot are not in
  // the catalogue. Reporting another block outside the catalogue means raising this number.
  EXPECT_EQ(snapshot.size(), keys.size() + 4);
}

TEST(ConfCatalogue, SimulatedCardIsTheExactWordFake) {
  const std::pair<const char*, bool> cases[] = {{"fake", true}, {"Fake", false}, {"fake ", false},
                                                {"", false},    {"card", false}};
  for (const auto& [word, fake] : cases) {
    // The field is set directly, with no load between the cases, so the answer has to be worked
    // out from its current value at each call. Another case or a trailing blank already counts as
    // not simulated.
    machine_conf.comizoa_mounted = word;
    EXPECT_EQ(conf_comizoa_fake(), fake) << '"' << word << '"';
  }
}

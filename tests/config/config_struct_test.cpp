/*
 * Covers the settings that are blocks instead of single values: axis limits, scenario gains, clamp
 * commands and status codes. A load starts from a built-in table, or from an empty map for the
 * status codes, and applies the file's block by a rule of its own. Limits and gains change only
 * where the file names a known entry, the clamp table has to be complete, and the status map takes
 * what it is given. The getters return the resulting table, and the json and yaml functions its
 * reported form.
 */
#include <gtest/gtest.h>

#include <yaml-cpp/yaml.h>

#include "config/config.h"
#include "config_test_util.h"
#include "core/botex.h"
#include "support/log_capture.h"
#include "support/expect.h"

namespace {

// Puts the three limits in the order velocity, acceleration, deceleration, so that an axis
// compares with one literal. An axis outside the table throws.
std::vector<int32_t> limits_of(int axis) {
  const auto& l = conf_comizoa_limits().at(axis);
  return {l.veloc_limit, l.accel_limit, l.decel_limit};
}

}  // namespace

TEST(ConfLimits, BuiltInTablePerModel) {
  struct model_case {
    const char* model;
    std::vector<int32_t> axis0, axis1;
  };
  const model_case cases[] = {
      {"tq07", {200000, 2000000, 2000000}, {250000, 2500000, 2500000}},
      {"tq03", {500000, 3000000, 3000000}, {500000, 4000000, 4000000}},
      {"tq05ex", {500000, 2000000, 2000000}, {500000, 3000000, 3000000}},
      {"tq02m", {400000, 2500000, 2500000}, {500000, 3500000, 3500000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    auto home = conf_test_home(c.model);
    // The text names no AXIS block, so what the load leaves in the table is the model's built-in
    // limits.
    conf_load_text("vendor: x\n");
    ASSERT_EQ(conf_comizoa_limits().size(), 8u);
    EXPECT_EQ(limits_of(0), c.axis0);
    EXPECT_EQ(limits_of(1), c.axis1);
    EXPECT_EQ(limits_of(2), (std::vector<int32_t>{500000, 5000000, 5000000}));
    // Only axes 0 and 1 depend on the model; from axis 2 on the expected values are the same for
    // all four.
    for (int axis = 3; axis < 8; ++axis) EXPECT_EQ(limits_of(axis), (std::vector<int32_t>{20000, 200000, 200000}));
  }
  // code 110/111 have no designator; their table is still built in
  EXPECT_EQ(conf_comizoa_default_limits(111)[1].accel_limit, 3200000);
}

TEST(ConfLimits, FileBlocksReplaceOnlyWhatTheyName) {
  auto home = conf_test_home("tq05a");
  // The blocks are out of order on purpose of the case: each is found by the number in its name.
  // AXIS_8 lies beyond the eight axes and is passed over without an error or a ninth entry.
  conf_load_text(
      "AXIS_3:\n  VELOC_LIMIT: 30000\n"
      "AXIS_0:\n  VELOC_LIMIT: [1, 2]\n  ACCEL_LIMIT: 111\n"
      "AXIS_2:\n  IGNORE: [12, 14]\n"
      "AXIS_5:\n  IGNORE: 7\n"
      "AXIS_8:\n  VELOC_LIMIT: 1\n");
  ASSERT_EQ(conf_comizoa_limits().size(), 8u);
  // Only the velocity was named, so the other two limits stay at the built-in 200000.
  EXPECT_EQ(limits_of(3), (std::vector<int32_t>{30000, 200000, 200000}));
  EXPECT_TRUE(conf_comizoa_limits()[3].ignore.empty());
  EXPECT_EQ(limits_of(0), (std::vector<int32_t>{400000, 111, 2500000}));  // a sequence keeps the default
  EXPECT_TRUE(conf_comizoa_limits()[5].ignore.empty());                    // a scalar IGNORE is no list

  EXPECT_TRUE(conf_comizoa_limit_ignored(2, 14));
  EXPECT_TRUE(conf_comizoa_limit_ignored(2, 12));
  EXPECT_FALSE(conf_comizoa_limit_ignored(2, 13));
  EXPECT_FALSE(conf_comizoa_limit_ignored(3, 14));
  // An axis outside the table, above or below, answers false instead of throwing, so a caller need
  // not check the range first.
  EXPECT_FALSE(conf_comizoa_limit_ignored(8, 14));
  EXPECT_FALSE(conf_comizoa_limit_ignored(-1, 14));

  // The position in the array is the axis number, and an empty ignore list is reported as null.
  const Json::Value json = conf_comizoa_limit_json();
  ASSERT_EQ(json.size(), 8u);
  EXPECT_EQ(json[2]["ignore"].size(), 2u);
  EXPECT_EQ(json[2]["ignore"][1].asInt(), 14);
  EXPECT_TRUE(json[3]["ignore"].isNull());
  EXPECT_EQ(json[3]["limit"][0].asInt(), 30000);
}

TEST(ConfLimits, MalformedBlocksFailTheLoad) {
  // A single value that is no number fails, while a sequence in its place is passed over, as the
  // test above shows. IGNORE is stricter once it is a list: one bad element fails the load.
  const char* cases[] = {
      "AXIS_1:\n  VELOC_LIMIT: fast\n",
      "AXIS_1: 5\n",
      "AXIS_4:\n  IGNORE: [1, x]\n",
  };
  for (const char* yaml : cases) {
    SCOPED_TRACE(yaml);
    auto home = conf_test_home();
    EXPECT_THROW(conf_load_text(yaml), YAML::Exception);
  }
}

TEST(ConfLimits, YamlFormIsAcceptedBackByTheLoader) {
  auto home = conf_test_home("tq05e");
  conf_load_text("AXIS_1:\n  VELOC_LIMIT: 123456\n  DECEL_LIMIT: 654321\nAXIS_7:\n  ACCEL_LIMIT: 77\n");
  // This has to be a copy: the second load fills the same global table, and a reference would
  // compare it with itself.
  const auto before = conf_comizoa_limits();
  const std::string yaml = conf_comizoa_limit_yaml();
  // AXIS_0 was not in the loaded text, so the YAML form writes out the built-in limits as well as
  // the changed ones.
  EXPECT_NE(yaml.find("AXIS_0:\n  VELOC_LIMIT: 500000\n  ACCEL_LIMIT: 2000000\n  DECEL_LIMIT: 2000000"),
            std::string::npos)
      << yaml;

  // The blocks go behind the template text, which shows that they can stand in an ordinary
  // configuration file.
  conf_write_text(conf_file_path(), conf_default_file_text(23) + yaml + "\n");
  conf_load_file();
  ASSERT_EQ(conf_comizoa_limits().size(), before.size());
  for (std::size_t axis = 0; axis < before.size(); ++axis) {
    EXPECT_EQ(conf_comizoa_limits()[axis].veloc_limit, before[axis].veloc_limit) << axis;
    EXPECT_EQ(conf_comizoa_limits()[axis].accel_limit, before[axis].accel_limit) << axis;
    EXPECT_EQ(conf_comizoa_limits()[axis].decel_limit, before[axis].decel_limit) << axis;
  }
  // Literal numbers guard against both tables being wrong in the same way: 123456 and 654321 come
  // from the file, 3000000 is the built-in acceleration.
  EXPECT_EQ(limits_of(1), (std::vector<int32_t>{123456, 3000000, 654321}));
}

TEST(ConfGains, FileUpdatesKnownScenariosOnly) {
  auto home = conf_test_home();
  conf_load_text("mercurius_senario_gain:\n  cpk_mark: 8\n  no_such_scenario: 3\n  ng_corner: 2.5\n");
  EXPECT_DOUBLE_EQ(conf_mercurius_gains().at("cpk_mark"), 8.0);
  EXPECT_DOUBLE_EQ(conf_mercurius_gains().at("ng_corner"), 2.5);
  // rally_point is not in the file and keeps its built-in gain; with the unknown scenario dropped,
  // the count stays at ten.
  EXPECT_DOUBLE_EQ(conf_mercurius_gains().at("rally_point"), 6.0);
  EXPECT_EQ(conf_mercurius_gains().size(), 10u);
  const Json::Value json = conf_mercurius_gain_json();
  EXPECT_FALSE(json.isMember("no_such_scenario"));
  EXPECT_TRUE(json["cpk_mark"].isDouble());
  EXPECT_EQ(json.size(), 10u);
}

TEST(ConfGains, MalformedGainsFail) {
  // The block itself must be a map, and each known scenario in it a number.
  for (const char* yaml : {"mercurius_senario_gain: 5\n", "mercurius_senario_gain:\n  cpk_mark: bright\n"}) {
    SCOPED_TRACE(yaml);
    auto home = conf_test_home();
    EXPECT_THROW(conf_load_text(yaml), YAML::Exception);
  }
}

TEST(ConfClamps, BuiltInTableShowsOnThenOff) {
  const Json::Value json = conf_clamp_plc_cmds_json();
  EXPECT_EQ(json.size(), 8u);
  EXPECT_EQ(json["Clamp_A1"].asString(), "%01#WCSY00001**\r, %01#WCSY00000**\r");
  EXPECT_EQ(json["Clamp_D2"].asString(), "%01#WCSY00071**\r, %01#WCSY00070**\r");
  // In each pair first is the command for on and second the one for off, the order in which the
  // JSON text joins them.
  EXPECT_EQ(conf_clamp_plc_cmds().at("Clamp_B1").first, "%01#WCSY00021**\r");  // on
}

TEST(ConfClamps, FileTableReplacesEveryClampInOnOffOrder) {
  auto home = conf_test_home();
  std::string yaml = "clamp_plc_cmd:\n";
  for (const char* name : {"Clamp_A1", "Clamp_A2", "Clamp_B1", "Clamp_B2", "Clamp_C1", "Clamp_C2", "Clamp_D1", "Clamp_D2"})
    yaml += std::string("  ") + name + ": [\"" + name + " on\\r\", \"" + name + " off\\r\"]\n";
  conf_load_text(yaml);
  EXPECT_EQ(conf_clamp_plc_cmds().at("Clamp_C2"), std::make_pair(std::string("Clamp_C2 on\r"), std::string("Clamp_C2 off\r")));
  EXPECT_EQ(conf_clamp_plc_cmds_json()["Clamp_A1"].asString(), "Clamp_A1 on\r, Clamp_A1 off\r");
}

TEST(ConfClamps, WrongShapesFail) {
  {
    auto home = conf_test_home();
    // The count is checked for each clamp, and the message names the one at fault.
    EXPECT_EQ(catch_botex([] { conf_load_text("clamp_plc_cmd:\n  Clamp_A1: [a, b, c]\n"); }).info,
              "clamp_plc_cmd: Clamp_A1; size != 2");
  }
  {
    // Clamp_D2 missing: the seven before it are already replaced when the load fails.
    auto home = conf_test_home();
    std::string yaml = "clamp_plc_cmd:\n";
    for (const char* name : {"Clamp_A1", "Clamp_A2", "Clamp_B1", "Clamp_B2", "Clamp_C1", "Clamp_C2", "Clamp_D1"})
      yaml += std::string("  ") + name + ": [on, off]\n";
    // Unlike the limits and gains, a clamp left out is an error and does not keep its built-in
    // commands.
    EXPECT_THROW(conf_load_text(yaml), YAML::Exception);
    // Nothing is rolled back, so after a failed load the table is a mix of new and built-in
    // commands. The unquoted on is taken as text, not as a flag.
    EXPECT_EQ(conf_clamp_plc_cmds().at("Clamp_D1").first, "on");
    EXPECT_EQ(conf_clamp_plc_cmds().at("Clamp_D2").first, "%01#WCSY00071**\r");
  }
  {
    auto home = conf_test_home();
    EXPECT_THROW(conf_load_text("clamp_plc_cmd: everything\n"), YAML::Exception);
  }
}

TEST(ConfStatusCodes, MapIsReadInFileOrder) {
  auto home = conf_test_home();
  log_capture logs;
  // A number as key is kept as text, and ~ is a null that becomes the word null. Of a repeated
  // code the last entry wins, the opposite of a repeated top-level key.
  conf_load_text("status_code_map:\n  404: ~\n  E1: jam\n  E1: jam again\n");
  EXPECT_EQ(conf_status_code_map().at("404"), "null");
  EXPECT_EQ(conf_status_code_map().at("E1"), "jam again");
  EXPECT_TRUE(logs.contains("status code404 - null"));
  const Json::Value json = conf_to_json()["status_code_map"];
  EXPECT_EQ(json["404"].asString(), "null");
}

TEST(ConfStatusCodes, MalformedMapsFail) {
  {
    auto home = conf_test_home();
    // A sequence is refused by a check of its own with this message, before any entry is read.
    EXPECT_EQ(catch_botex([] { conf_load_text("status_code_map:\n  - 404\n  - 500\n"); }).info,
              "Node status_code_map is not map.");
  }
  {
    auto home = conf_test_home();
    // A description has to be a single value; a list in its place fails in the YAML conversion.
    EXPECT_THROW(conf_load_text("status_code_map:\n  E2: [a, b]\n"), YAML::Exception);
  }
}

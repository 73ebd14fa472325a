/*
 * Checks what the program reports about its configuration: the JSON snapshot made by conf_to_json,
 * and the identity text built from model and vendor. Values are loaded from a fresh template,
 * given text or the environment first, and JSON types are checked along with the values. The last
 * test needs a process in which no home has set an identity.
 */
#include <gtest/gtest.h>

#include "config/config.h"
#include "config_test_util.h"
#include "core/json_utils.h"
#include "config/machine_info.h"
#include "support/expect.h"

TEST(ConfSnapshot, FreshFileSnapshotValues) {
  auto home = conf_test_home("tq05ex");
  conf_init();
  const Json::Value json = conf_to_json();

  EXPECT_EQ(json["camera_carried_sn"].asString(), "ED0123456789");
  EXPECT_EQ(json["vendor"].asString(), "Morvik");
  EXPECT_TRUE(json["logger_severity"].isInt());
  // fp0r_idle is a long key, yet isInt holds because it asks whether the value fits an int.
  EXPECT_TRUE(json["fp0r_idle"].isInt());
  EXPECT_TRUE(json["safe_z"].isDouble());
  EXPECT_TRUE(json["am_enable"].isBool());
  EXPECT_EQ(json["clamp_b1_clamp_o"].asInt(), 16);

  ASSERT_EQ(json["axis"].size(), 8u);
  // The order is velocity, acceleration, deceleration, as in the built-in table for tq05ex.
  EXPECT_EQ(json_compact(json["axis"][0]["limit"]), "[500000,2000000,2000000]");
  EXPECT_TRUE(json["axis"][0]["ignore"].isNull());

  EXPECT_EQ(json["clamp_plc_cmds"]["Clamp_A1"].asString(), "%01#WCSY00001**\r, %01#WCSY00000**\r");
  EXPECT_EQ(json["vision"].size(), 10u);
  EXPECT_TRUE(json["vision"]["footprint"].isDouble());
  EXPECT_TRUE(json["status_code_map"].isNull());
  // Reading an absent member gives null too, so isMember is what shows that the empty list is
  // reported as null and not left out.
  EXPECT_TRUE(json.isMember("addon_args"));
  EXPECT_TRUE(json["addon_args"].isNull());

  EXPECT_EQ(conf_to_json(), json);  // two snapshots in a row are equal
}

TEST(ConfSnapshot, ListAndOverridesShowTheirValues) {
  auto home = conf_test_home();
  home->env().set("addon_args", "--only");
  home->env().set("fp0r_port", "/dev/ttyUSB3");
  conf_load_text("sqlite_synchronous: 2\n");  // a reported-only key
  const Json::Value json = conf_to_json();
  // One element is enough to turn the null of an empty list into an array.
  ASSERT_TRUE(json["addon_args"].isArray());
  EXPECT_EQ(json["addon_args"].size(), 1u);
  EXPECT_EQ(json["addon_args"][0].asString(), "--only");
  EXPECT_EQ(json["fp0r_port"].asString(), "/dev/ttyUSB3");
  EXPECT_EQ(json["sqlite_synchronous"].asInt(), 2);
  EXPECT_EQ(conf_sqlite_synchronous(), 2);
}

TEST(ConfIdentity, IdentityJsonJoinsModelAndVendor) {
  auto home = conf_test_home("tq05ex");
  conf_load_text("");
  // The model name gets a fixed prefix, and the members come out in alphabetical order, so the
  // text can be compared whole.
  EXPECT_EQ(machine_info_s(),
            R"({"by":"D/C","date":"D/C","distributor":"D/C","manufacturer":"Morvik","model":"kestrane-tq05ex"})");

  conf_load_text("vendor: \"Acme & Söhne\"\n");
  EXPECT_EQ(machine_vendor(), "Acme & Söhne");
  EXPECT_EQ(machine_info_json()["manufacturer"].asString(), "Acme & Söhne");
}

TEST(ConfIdentity, FailsWithoutAMachineModel) {
  // No identity was set up in this process: machine code 0 has no model.
  const std::string what = thrown_what<std::runtime_error>([&] { machine_info_s(); });
  // rfind from position 0 can match only at the start, so this pins the beginning of the message
  // and leaves the rest open.
  EXPECT_EQ(what.rfind("bad key 0;\n", 0), 0u) << what;
}

// The action entries and their reply envelope, called in-process as a script calls them: the
// envelope's bytes, the action list's columns against the catalogue, the null entry, and
// failures that pass through an entry untouched.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/act_operator.h"
#include "api/def_action_api.h"
#include "core/botex.h"
#include "core/json_utils.h"
#include "support/expect.h"
#include "support/json_text.h"
#include "support/log_capture.h"

namespace {

TEST(def_action_envelope, BytesOfTheEnvelope) {
  Json::Value with_ack(Json::objectValue);
  with_ack["name"] = "S1";
  with_ack["ack"] = "pass";
  with_ack["model"] = "M8";
  Json::Value prefix(Json::objectValue);
  prefix["ab"] = 1;
  prefix["a"] = 2;
  const struct {
    Json::Value payload;
    std::string text;
  } rows[] = {
      {true, R"({"ack":0,"payload":true})"},
      {false, R"({"ack":0,"payload":false})"},
      {Json::Value(), R"({"ack":0,"payload":null})"},
      {with_ack, R"({"ack":0,"payload":{"ack":"pass","model":"M8","name":"S1"}})"},
      {prefix, R"({"ack":0,"payload":{"a":2,"ab":1}})"},
      {parse_json(R"([3,{"b":1,"a":[true]}, "x"])"), R"({"ack":0,"payload":[3,{"a":[true],"b":1},"x"]})"},
      {-2.5, R"({"ack":0,"payload":-2.5})"},
      {"a \"text\"", R"({"ack":0,"payload":"a \"text\""})"},
  };
  log_capture log;
  for (const auto& r : rows) {
    Json::Value copy = r.payload;
    EXPECT_EQ(make_ack_payload({std::move(copy), 0}), r.text);
  }
  // The envelope is an object, so a text payload is no text handed to the writer.
  EXPECT_FALSE(log.contains("Trying to convert a string to json: "));
  // "ack" is the integer given, never a boolean.
  EXPECT_EQ(make_ack_payload({true, 1}), R"({"ack":1,"payload":true})");
  const Json::Value back = parse_json(make_ack_payload({true, 0}));
  EXPECT_TRUE(back["ack"].isInt());
  EXPECT_FALSE(back["ack"].isBool());
}

// The catalogue of the action routes: every name in list order with its form fields in order,
// and whether the null entry serves it.
struct action_catalogue_row {
  const char* name;
  std::vector<std::string> fields;
  bool null_entry = false;
};

const std::vector<action_catalogue_row>& action_catalogue() {
  static const std::vector<action_catalogue_row> rows = {
      {"machine_connect", {}},
      {"machine_reload", {}},
      {"brave_start", {}},
      {"brave_cleanup", {}},
      {"smoking_start", {}},
      {"smith_start", {}},
      {"cali_start", {}},
      {"ever_start", {}},
      {"smith_info", {}},
      {"cali_info", {}},
      {"ever_info", {}},
      {"smoking_info", {}, true},
      {"brave_info", {}, true},
      {"bnw_release", {}},
      {"bnw_reset", {}},
      {"bnw_info", {}},
      {"home_probe", {}},
      {"home_dock", {}},
      {"reelin1_step", {"step"}},
      {"reelin2_step", {"step"}},
      {"reelout_step", {"step"}},
      {"tray_xchg", {}},
      {"tray_is_ready", {}},
      {"alarm_with", {"red", "yellow", "green", "buzz"}},
      {"door_is_secured", {}},
      {"air_is_ready", {}},
      {"nozzle_suck", {"nozzle"}},
      {"nozzle_puff", {"nozzle"}},
      {"nozzle_shut", {"nozzle"}},
      {"clamp_on", {"clamp"}},
      {"clamp_off", {"clamp"}},
      {"clamp_info", {"clamp"}},
      {"clamp_wait", {"clamp"}},
      {"thread_sleep", {"duration"}},
      {"job_fill_info", {"js"}},
      {"reelin1_fill_capacity", {"capacity"}},
      {"reelin2_fill_capacity", {"capacity"}},
      {"reelout_fill_capacity", {"capacity"}},
      {"tubein_fill_capacity", {"capacity"}},
      {"tubeout_fill_capacity", {"capacity"}},
      {"tray_fill_info", {"js"}},
      {"reelin1_fill_info", {"js"}},
      {"reelin2_fill_info", {"js"}},
      {"reelout_fill_info", {"js"}},
      {"tubein_fill_info", {"js"}},
      {"tubeout_fill_info", {"js"}},
      {"switch_view", {"view"}},
      {"config_validate", {}, true},
      {"option_validate", {}, true},
      {"head_xyto", {"x", "y"}},
      {"head_nto", {"x", "y", "n"}},
      {"head_zto", {"z"}},
      {"head_auto_height", {}, true},
      {"head_dock", {}},
      {"head_maintenance", {}},
      {"head_pick_from_socket", {"z", "nozzles"}},
      {"head_pick_from_slot", {"z", "nozzles"}},
      {"head_place_to_socket", {"z", "nozzles"}},
      {"head_place_to_slot", {"z", "nozzles"}},
      {"head_probe", {}},
      {"vision_calc", {"module", "id"}},
      {"vision_mute", {}},
      {"device_ready", {"name"}},
      {"device_run", {"name"}},
      {"device_term", {"name"}},
      {"device_wait", {"name"}},
      {"device_status", {"name"}},
      {"device_hwinfo", {"name"}},
      {"ngd_run", {"name", "op", "mask", "option"}},
      {"ngd_term", {"name"}},
      {"ngd_ready", {"name", "mask"}},
      {"ngd_status", {"name"}},
      {"ngd_opinfo", {"name"}},
      {"ngd_info", {"name"}},
      {"ngd_conf", {"name"}},
      {"ngd_valid", {"name"}},
      {"ngd_hwinfo", {"name"}},
      {"machine_display", {"what"}},
      {"vision_use_scenario", {"scenario"}},
      {"vision_use_size", {"width", "height"}},
      {"vision_use_ratio", {"x", "y"}},
      {"vision_train", {}},
  };
  return rows;
}

TEST(def_action_list, RowsWithColumnsMatchTheCatalogue) {
  const auto& list = def_action_api_columns();
  const auto& want = action_catalogue();
  ASSERT_EQ(want.size(), 82u);
  ASSERT_EQ(list.size(), want.size());
  for (size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(list[i].name, want[i].name);
    // A row without its columns yet has nothing to compare; its action lands with them.
    if (!list[i].has_columns) {
      EXPECT_TRUE(list[i].fields.empty());
      EXPECT_FALSE(list[i].null_entry);
      continue;
    }
    EXPECT_EQ(list[i].fields, want[i].fields);
    EXPECT_EQ(list[i].null_entry, want[i].null_entry);
  }
  // The null entries are all in place, and every action of the run-mode and machine family
  // carries its columns.
  for (const char* name : {"smoking_info", "brave_info", "config_validate", "option_validate", "head_auto_height",
                           "machine_connect", "machine_reload", "brave_start", "brave_cleanup", "smoking_start", "smith_start",
                           "cali_start", "ever_start", "smith_info", "cali_info", "ever_info", "bnw_release",
                           "bnw_reset", "bnw_info", "machine_display", "switch_view", "thread_sleep"}) {
    bool found = false;
    for (const auto& row : list)
      if (row.name == name) found = row.has_columns;
    EXPECT_TRUE(found) << name;
  }
}

TEST(def_action_list, NullEntryAnswersNullPayload) {
  EXPECT_EQ(api_null_payload(), R"({"ack":0,"payload":null})");
}

// What an implementation throws reaches the entry's caller as it was thrown: the same botex
// (code, payload, throw site) or the same standard exception.
TEST(def_action_entries, FailuresPassThroughUnchanged) {
  const auto direct = [](const std::function<void()>& fn) -> botex_data {
    try {
      fn();
    } catch (const botex& e) {
      return botex_to_data(e);
    }
    ADD_FAILURE() << "no botex";
    return {};
  };
  const botex_data via_entry = direct([] { api_action_switch_view(std::nullopt); });
  const botex_data via_act = direct([] { act_switch_view(std::nullopt); });
  EXPECT_EQ(via_entry.code, BE_GENERIC);
  EXPECT_EQ(via_entry.payload, botex_info_json("need view."));
  EXPECT_EQ(via_entry.payload, via_act.payload);
  EXPECT_EQ(via_entry.file, via_act.file);
  EXPECT_EQ(via_entry.line, via_act.line);
  EXPECT_NE(via_entry.file.find("act_operator.cpp"), std::string::npos) << via_entry.file;

  EXPECT_EQ(thrown_what<std::invalid_argument>([] { api_action_switch_view(std::string("abc")); }),
            "invalid stoi argument");
  EXPECT_TRUE(expect_botex(BE_GENERIC, "need duration.", [] { api_action_thread_sleep(std::nullopt); }));
}

}  // namespace

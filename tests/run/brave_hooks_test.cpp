// The hook pair on its own (a raising enter, a raising leave, the order of leaving), and the
// media description a session stores.
#include "run/brave_hooks.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brave_fixture.h"
#include "core/botex.h"
#include "run/brave_media_json.h"
#include "support/log_capture.h"

using namespace brave_test;

TEST(hook_pair, ARaisingEnterGetsNoLeaveAndTheEarlierPairsLeaveInReverse) {
  std::vector<std::string> trail;
  auto enter = [&](const std::string& n) { return [&trail, n] { trail.push_back("enter " + n); }; };
  auto leave = [&](const std::string& n) { return [&trail, n] { trail.push_back("leave " + n); }; };
  try {
    hook_pair one("one", enter("1"), leave("1"));
    hook_pair two("two", enter("2"), leave("2"));
    hook_pair three("three", [] { BOTEX_THROW(BE_GENERIC, botex_info_json("enter failed")); }, leave("3"));
    hook_pair four("four", enter("4"), leave("4"));
    ADD_FAILURE() << "no raise";
  } catch (const botex& e) {
    EXPECT_EQ(botex_payload(e)["info"].asString(), "enter failed");
  }
  EXPECT_EQ(trail, (std::vector<std::string>{"enter 1", "enter 2", "leave 2", "leave 1"}));
}

TEST(hook_pair, ARaisingLeaveIsLoggedAndTheUnwindingGoesOn) {
  log_capture log;
  std::vector<std::string> trail;
  try {
    hook_pair one("one", nullptr, [&] { trail.push_back("leave 1"); });
    hook_pair two("two", nullptr, [] { throw std::runtime_error("records gone"); });
    hook_pair three("three", nullptr, [] { throw 7; });
    BOTEX_THROW(BE_NONERROR, botex_info_json("the run's own end"));
  } catch (const botex& e) {
    EXPECT_EQ(botex_payload(e)["info"].asString(), "the run's own end");
  }
  EXPECT_EQ(trail, (std::vector<std::string>{"leave 1"}));
  EXPECT_EQ(log.count("two: records gone"), 1);
  EXPECT_EQ(log.count("three: unknown exception"), 1);
  // Each step of a leave action in its own guard: the later steps still run.
  trail.clear();
  brave_leave_step("action", [] { BOTEX_THROW(BE_SQLITE, botex_info_json("locked")); });
  brave_leave_step("action", [&] { trail.push_back("next step"); });
  EXPECT_EQ(trail, (std::vector<std::string>{"next step"}));
}

TEST(brave_media_json, ListsEveryMediumInOrderAndNullForAnEmptyList) {
  brave_machine machine;
  io_ng_sinks().clear();
  io_sinks().at(0)->Use(false);
  io_sinks().at(0)->Sync_Used();
  const Json::Value j = brave_media_json();
  EXPECT_TRUE(j["ng"].isNull());
  ASSERT_EQ(j["device"].size(), io_devices().size());
  for (Json::ArrayIndex i = 0; i < j["device"].size(); ++i) {
    EXPECT_EQ(j["device"][i]["tag"].asString(), io_devices()[i]->KioTag());
    EXPECT_EQ(j["device"][i]["name"].asString(), io_devices()[i]->KioName());
    EXPECT_TRUE(j["device"][i]["used"].asBool());
  }
  ASSERT_EQ(j["sink"].size(), 1u);
  EXPECT_FALSE(j["sink"][0]["used"].asBool());
  EXPECT_EQ(j["source"][0]["tag"].asString(), io_sources()[0]->KioTag());
  EXPECT_EQ(j["io"].asString(), "Tray-to-Tray");
  io_sinks().at(0)->Use(true);
}

// The stand-ins' call journal: a day of calls keeps within its two bounds, and the calls that
// come now and then outlast the polls that come without pause.
#include <gtest/gtest.h>

#include <json/json.h>

#include <sstream>
#include <string>

#include "call_journal.h"

namespace {

Json::Value parsed(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(text);
  EXPECT_TRUE(Json::parseFromStream(builder, in, &v, &errors)) << errors;
  return v;
}

std::string call(const char* fn, int k) {
  return std::string(R"({"fn":")") + fn + R"(","args":[)" + std::to_string(k) + "]}";
}

TEST(CallJournal, ADayOfPollsKeepsWithinItsSizeAndTheRareCallsStay) {
  constexpr size_t bytes_most = 64 * 1024;
  call_journal journal(20000, bytes_most);
  size_t most_kept = 0;
  // Jobs one after another: a move and a homing now and then, status reads between them.
  for (int job = 0; job < 50; ++job) {
    journal.add("move", call("move", job));
    for (int k = 0; k < 2000; ++k) journal.add("status", call("status", k));
    journal.add("home", call("home", job));
    for (int k = 0; k < 500; ++k) journal.add("position", call("position", k));
    ASSERT_LE(journal.bytes(), bytes_most) << "after job " << job;
    most_kept = std::max(most_kept, journal.size());
  }
  // Every move and homing of the day is still there, in call order, the last ones last.
  const std::string moves_fn = "move";
  const Json::Value moves = parsed(journal.list(&moves_fn));
  ASSERT_EQ(moves.size(), 50u);
  for (Json::ArrayIndex k = 0; k < moves.size(); ++k) EXPECT_EQ(moves[k]["args"][0].asInt(), static_cast<int>(k));
  const Json::Value all = parsed(journal.list(nullptr));
  EXPECT_EQ(all.size(), journal.size());
  EXPECT_EQ(all[all.size() - 1]["fn"].asString(), "position");
  EXPECT_EQ(all[all.size() - 2]["fn"].asString(), "position");
  // The polls gave way, the newest kept.
  const std::string status_fn = "status";
  const Json::Value status = parsed(journal.list(&status_fn));
  ASSERT_GT(status.size(), 0u);
  EXPECT_LT(status.size(), 2000u);
  EXPECT_EQ(status[status.size() - 1]["args"][0].asInt(), 1999);
  EXPECT_LT(most_kept, 2000u);

  journal.clear();
  EXPECT_EQ(journal.size(), 0u);
  EXPECT_EQ(journal.bytes(), 0u);
  EXPECT_EQ(journal.list(nullptr), "[]");
}

TEST(CallJournal, EachEntryPointKeepsItsLastCallsUpToItsCount) {
  call_journal journal(100, 1 << 20);
  for (int k = 0; k < 1000; ++k) journal.add("status", call("status", k));
  journal.add("move", call("move", 0));
  const std::string status_fn = "status";
  const Json::Value status = parsed(journal.list(&status_fn));
  ASSERT_EQ(status.size(), 100u);
  EXPECT_EQ(status[0]["args"][0].asInt(), 900);
  EXPECT_EQ(journal.size(), 101u);
  // A call larger than the whole size bound is not kept, and takes nothing else with it.
  call_journal small(100, 256);
  small.add("move", call("move", 1));
  small.add("dump", std::string(1000, 'x'));
  EXPECT_EQ(small.size(), 1u);
  EXPECT_LE(small.bytes(), 256u);
}

}  // namespace

// The media description a session stores, over the media modes of a whole machine.
#include "run/brave_media_json.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json_utils.h"
#include "engine/engine_test_util.h"
#include "input_fixture.h"

namespace {

// The counts use the JSON library's own index type, so they compare with size() without mixing
// signed and unsigned.
struct media_row {
  const char* mode;
  Json::ArrayIndex sinks, sources, ng, devices;
};

// Each entry of the list: exactly "name", "tag" and "used", matching the medium at that place.
template <class List>
void expect_entries(const Json::Value& entries, const List& media) {
  // A failed ASSERT leaves only this helper, but that is enough to keep the loop from indexing
  // past the end of either list.
  ASSERT_TRUE(entries.isArray());
  ASSERT_EQ(entries.size(), media.size());
  for (Json::ArrayIndex i = 0; i < entries.size(); ++i) {
    // getMemberNames returns the keys sorted, so this equality also rules out extra keys.
    EXPECT_EQ(entries[i].getMemberNames(), (std::vector<std::string>{"name", "tag", "used"}));
    EXPECT_EQ(entries[i]["name"].asString(), media[i]->KioName());
    EXPECT_EQ(entries[i]["tag"].asString(), media[i]->KioTag());
    EXPECT_EQ(entries[i]["used"].asBool(), media[i]->IsUsed());
  }
}

}  // namespace

TEST(brave_media_json, ListsTheEnginesMediaOfEachModeInOrder) {
  const std::vector<media_row> rows = {
      {"TapeIn-to-Tray", 1, 2, 1, 8},
      {"Tray-to-Tray", 1, 1, 1, 8},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mode);
    engine_test::engine_machine machine(engine_test::media_switches{row.mode});
    const Json::Value j = brave_media_json();
    // Fixed counts come first, because comparing only with the engine's lists would also pass if
    // those lists were wrong.
    EXPECT_EQ(j["sink"].size(), row.sinks);
    EXPECT_EQ(j["source"].size(), row.sources);
    EXPECT_EQ(j["ng"].size(), row.ng);
    EXPECT_EQ(j["device"].size(), row.devices);
    expect_entries(j["sink"], io_sinks());
    expect_entries(j["source"], io_sources());
    expect_entries(j["ng"], io_ng_sinks());
    expect_entries(j["device"], io_devices());
    EXPECT_EQ(j["io"].asString(), row.mode);
    // The written text keeps the keys in name order.
    const std::string text = json_compact(j);
    std::vector<size_t> at;
    for (const char* key : {"\"device\":", "\"io\":", "\"ng\":", "\"sink\":", "\"source\":"}) at.push_back(text.find(key));
    // A missing key gives npos, the largest value, so it fails against the key after it: for 1,
    // npos, 90 the step npos < 90 is false. The last key has no successor, hence the separate
    // check below.
    for (size_t i = 1; i < at.size(); ++i) EXPECT_LT(at[i - 1], at[i]) << text;
    EXPECT_EQ(at.back() != std::string::npos, true) << text;
  }
}

TEST(brave_media_json, AMediumSwitchedOffIsListedAsUnusedAndNoNgPlaceGivesNull) {
  engine_test::engine_machine machine(engine_test::media_switches{"TapeIn-to-Tray"});
  const auto second = io_sources().at(1);
  second->Use(false);
  second->Sync_Used();
  const auto device = io_devices().at(3);
  device->Use(false);
  device->Sync_Used();
  // An empty list must be stored as null, not as an empty array.
  io_ng_sinks_set({});
  const Json::Value j = brave_media_json();
  // The neighbour at index 0 stays used, so the flag belongs to one medium and the unused entry
  // keeps its place.
  EXPECT_FALSE(j["source"][1]["used"].asBool());
  EXPECT_TRUE(j["source"][0]["used"].asBool());
  EXPECT_FALSE(j["device"][3]["used"].asBool());
  EXPECT_TRUE(j["ng"].isNull());
  EXPECT_NE(json_compact(j).find("\"ng\":null"), std::string::npos);
  second->Use(true);
  second->Sync_Used();
  device->Use(true);
  device->Sync_Used();
}

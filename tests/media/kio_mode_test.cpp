#include <gtest/gtest.h>

#include "options/kio_mode.h"

TEST(kio_mode, names_of_modes) {
  struct row {
    uint32_t mode;
    const char* text;
  };
  const row rows[] = {
      {0x10001, "Tray-to-Tray"},     {0x40002, "TapeIn-to-TubeOut"}, {0x20004, "TubeIn-to-TapeOut"},
      {0x40004, "TubeIn-to-TubeOut"}, {0x10002, "TapeIn-to-Tray"},
      // not exactly one kind on a side
      {0, "Tray-to-Tray"},            {3, "Tray-to-Tray"},            {0x10003, "Tray-to-Tray"},
      {0x30001, "Tray-to-Tray"},      {1, "Tray-to-Tray"},            {0x10000, "Tray-to-Tray"},
  };
  for (const auto& r : rows) EXPECT_EQ(kio_mode_name(r.mode), r.text) << std::hex << r.mode;
}

TEST(kio_mode, parsing_texts) {
  struct row {
    const char* text;
    uint32_t mode;
  };
  const row rows[] = {
      {"TapeIn-to-TubeOut", 0x40002}, {"Foo-to-Bar", 0x10001},   {"TapeIn-to-Bar", 0x10002},
      {"Tray", 0x10001},              {"TapeIn", 2},             {"TubeOut", 0x40000},
      {"", 0},                        {"tray-to-tray", 0x10001}, {"A-to-B-to-Tray", 0x10001},
      {"-to-Tray", 0},                {"Tray-to-", 0},           {"TubeIn-to-TapeOut-to-", 0x10004},
  };
  for (const auto& r : rows) EXPECT_EQ(kio_mode_parse(r.text), r.mode) << r.text;
}

TEST(kio_mode, only_the_nine_pairs_survive_a_round_trip) {
  for (const char* in : {"Tray", "TapeIn", "TubeIn"})
    for (const char* out : {"Tray", "TapeOut", "TubeOut"}) {
      const std::string t = std::string(in) + "-to-" + out;
      EXPECT_EQ(kio_mode_name(kio_mode_parse(t)), t);
    }
  for (const char* t : {"Tray", "TapeIn", "Foo-to-Bar", "tray-to-tray", "TapeOut-to-TapeIn", " Tray-to-Tray", ""})
    EXPECT_NE(kio_mode_name(kio_mode_parse(t)), t) << t;
}

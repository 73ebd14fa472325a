// The model catalogue: its rows agree with each other where the names follow one rule.
#include "core/machine_models.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

TEST(machine_models, rows_follow_the_naming_rules_and_hold_what_their_parts_need) {
  std::set<int> codes;
  for (const model_row& row : model_rows()) {
    SCOPED_TRACE(row.code);
    EXPECT_TRUE(codes.insert(row.code).second);
    EXPECT_EQ(model_row_of(row.code), &row);
    const std::string designator = row.designator;
    if (!designator.empty()) {
      // The suffix is the designator without "tq", the full model name "kestrane-" and the designator.
      EXPECT_EQ(row.suffix, designator.substr(2));
      EXPECT_EQ(row.model, "kestrane-" + designator);
      EXPECT_EQ(row.display, std::string(row.model));
    } else {
      EXPECT_STREQ(row.suffix, "");
      EXPECT_STREQ(row.model, "");
    }
    EXPECT_TRUE(row.nozzles == 1 || row.nozzles == 2 || row.nozzles == 4);
    for (int n = row.nozzles; n < 4; ++n) EXPECT_EQ(row.nozzle_axes[n], -1);
    for (int axis : row.nozzle_axes) EXPECT_TRUE(axis == -1 || (axis >= 3 && axis < 8));
    // One-nozzle heads are clamped; heads with more nozzles lift each on a cylinder.
    EXPECT_EQ(row.nozzle_down == nozzle_sensor::clamp, row.nozzles == 1);
    EXPECT_TRUE(row.sites == 4 || row.sites == 6 || row.sites == 8);
    EXPECT_TRUE(row.seed_set == 1 || row.seed_set == 2);
  }
  EXPECT_EQ(model_row_of(0), nullptr);
  EXPECT_EQ(model_row_of(7), nullptr);
  EXPECT_EQ(model_row_of(112), nullptr);
  // Two nozzles share the rotation axis 3 on the tq05e line.
  EXPECT_EQ(model_row_of(23)->nozzle_axes[1], 3);
  EXPECT_EQ(model_row_of(24)->nozzle_axes[0], 3);
}

// The build choices that were once rules on codes and families, for every model: the variant
// head's sequence set (the first for code 110 alone, the second for the variant's other models),
// the programmer devices and the fixed camera (the oldest line, 110 and 111, builds one device on
// A1 and no fixed camera; every other model a device per site and the fixed camera), and the
// model a "tqany" stem takes by default.
TEST(machine_models, build_columns_give_every_model_its_parts) {
  struct expected {
    int code;
    variant_sequences set;
    int devices;
    bool fixed_camera;
    bool any_default;
  };
  constexpr auto none = variant_sequences::none, first = variant_sequences::first,
                 second = variant_sequences::second;
  const expected table[] = {
      {6, none, 8, true, false},   {8, second, 4, true, false},  {9, second, 4, true, false},
      {22, none, 8, true, false},  {23, none, 4, true, false},   {24, none, 4, true, false},
      {25, none, 6, true, false},  {30, none, 8, true, true},    {31, none, 8, true, false},
      {110, first, 1, false, false}, {111, second, 1, false, false},
  };
  ASSERT_EQ(model_rows().size(), std::size(table));
  for (const expected& e : table) {
    SCOPED_TRACE(e.code);
    const model_row* row = model_row_of(e.code);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->variant_set, e.set);
    EXPECT_EQ(variant_sequences_of(e.code), e.set);
    EXPECT_EQ(row->variant_build, e.set != none);
    EXPECT_EQ(row->programmer_devices, e.devices);
    EXPECT_EQ(row->fixed_camera, e.fixed_camera);
    EXPECT_EQ(row->any_default, e.any_default);
  }
  for (int code : {-5, 0, 7, 112}) EXPECT_EQ(variant_sequences_of(code), none) << code;
}

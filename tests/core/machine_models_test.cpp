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

// The variant head's sequence sets: the first for its one model, the second for every other model
// the variant builds, none for the base build's models.
TEST(machine_models, variant_sequence_sets_follow_the_variant_build) {
  for (const model_row& row : model_rows()) {
    SCOPED_TRACE(row.code);
    const variant_sequences set = variant_sequences_of(row.code);
    if (!row.variant_build)
      EXPECT_EQ(set, variant_sequences::none);
    else
      EXPECT_EQ(set, row.code == variant_first_set_code ? variant_sequences::first : variant_sequences::second);
  }
  EXPECT_EQ(variant_sequences_of(variant_first_set_code), variant_sequences::first);
  for (int code : {111, 8, 9}) EXPECT_EQ(variant_sequences_of(code), variant_sequences::second) << code;
  EXPECT_EQ(variant_sequences_of(-5), variant_sequences::none);
}

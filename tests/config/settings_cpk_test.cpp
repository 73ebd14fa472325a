// The CPK mark point and the position texts it is read with.
#include <stdexcept>

#include <gtest/gtest.h>

#include "config/cpk_mark.h"
#include "config/settings.h"
#include "core/botex.h"
#include "core/ka_head_parse.h"
#include "settings_test_util.h"
#include "support/expect.h"

using settings_test::env;

namespace {

// Checks how position texts are parsed into points and quads, and how the mark point is saved and
// loaded as such a text. The parsing tests need no environment, while the mark tests first build
// an env and open the database, because Save and Load go through the settings store. Rows of this
// struct pair a text with the coordinates expected from it.
struct parse_case {
  const char* text;
  double x, y, z;
};

TEST(PositionText, ThreeNumbersAtSingleBlanksOrTabs) {
  const parse_case cases[] = {
      {"1 2 3", 1, 2, 3},
      {"-1.5\t2\t-0.25", -1.5, 2, -0.25},
      {"10mm 2 3", 10, 2, 3},  // a unit after the number is ignored
      {"1 2 3\n", 1, 2, 3},
  };
  for (const auto& c : cases) {
    const ka_point_p p = ka_point_parse(c.text);
    EXPECT_EQ(p->x(), c.x) << c.text;
    EXPECT_EQ(p->y(), c.y) << c.text;
    EXPECT_EQ(p->z(), c.z) << c.text;
  }
}

TEST(PositionText, WrongFieldCountIsAConfigurationError) {
  // Neighbouring blanks are not merged: "1  2 3" splits into "1", "", "2" and "3", which is four
  // fields. A leading or trailing blank adds an empty field in the same way.
  for (const char* text : {"1 2", "1 2 3 4", " 1 2 3", "1 2 3 ", "1  2 3", ""}) {
    EXPECT_TRUE(expect_botex(BE_GENERIC, "unexpected position conf", [&] { ka_point_parse(text); })) << text;
  }
}

TEST(PositionText, BadNumbersThrowTheStandardConversionErrors) {
  // Three fields, the middle one empty.
  EXPECT_EQ(thrown_what<std::invalid_argument>([&] { ka_point_parse("1  2"); }), "invalid stod argument");
  EXPECT_THROW(ka_point_parse("x 2 3"), std::invalid_argument);
  EXPECT_EQ(thrown_what<std::out_of_range>([&] { ka_point_parse("1 1e999 3"); }), "stod argument out of range");
}

TEST(PositionText, QuadNeedsExactlyFourNumbers) {
  EXPECT_EQ(ka_quad_parse("0 0 0 0"), (std::array<double, 4>{0, 0, 0, 0}));
  EXPECT_EQ(ka_quad_parse("1\t-2 3.5 4"), (std::array<double, 4>{1, -2, 3.5, 4}));
  EXPECT_THROW(ka_quad_parse("1 2 3"), botex);
  EXPECT_THROW(ka_quad_parse("1 2 3 4 5"), botex);
}

TEST(CpkMark, SaveStoresThreeDecimalsAndSignalsOnlyChanges) {
  env e("tq05ex_cpk");
  db_settings_init();
  CCpkMark mark;
  mark.Load();
  EXPECT_EQ(mark.x(), 0);
  EXPECT_EQ(mark.z(), 0);
  EXPECT_EQ(e.value_of("cpk_mark.ord"), "<none>");

  int signals = 0;
  mark.changed.connect([&] { ++signals; });
  mark.Save(10.12345, -2, 0);
  EXPECT_EQ(signals, 1);
  EXPECT_EQ(mark.x(), 10.12345);  // memory keeps full precision
  mark.Save(10.12345, -2, 0);
  EXPECT_EQ(signals, 1);
  // Only z differs from the last save, and that alone must count as a change.
  mark.Save(10.12345, -2, 1);
  EXPECT_EQ(signals, 2);
  mark.Save(10.12345, -2, 0);
  EXPECT_EQ(signals, 3);

  CCpkMark reloaded;
  reloaded.Load();
  EXPECT_EQ(reloaded.x(), 10.123);
  EXPECT_EQ(reloaded.y(), -2);

  // Closing writes the queued jobs, so the row can be checked only after it.
  db_settings_close();
  EXPECT_EQ(e.value_of("cpk_mark.ord"), "10.123 -2.000 0.000");
}

TEST(CpkMark, MalformedTextRaisesAndKeepsThePoint) {
  env e("tq05ex");
  db_settings_init();
  CCpkMark mark;
  mark.Save(4, 5, 6);  // caches the text "4.000 5.000 6.000"
  // Two fields fail the parse, which must happen before any coordinate is assigned.
  settings_put_text("cpk_mark.ord", "7 8");
  EXPECT_THROW(mark.Load(), botex);
  EXPECT_EQ(mark.x(), 4);
  EXPECT_EQ(mark.z(), 6);
}

}  // namespace

/*
 * Pins the text form of three numbers in both directions and the byte handling of the two text
 * conversions. The parser tests read the captured log beside the result, because a wrong token
 * count is logged while an unreadable number throws. The round trip then joins formatter and
 * parser, to the three decimals the text keeps.
 */
#include "core/utils.h"

#include <cmath>

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace {

const char* kCountCheck = "check vs.size() == 3 failed. ";

TEST(FormatTriplet, ThreeDecimalsAndSignOfZero) {
  const struct {
    triplet_t t;
    const char* text;
  } rows[] = {
      {{1, 0.5, 12.34567}, "1.000 0.500 12.346"},
      {{-0.0, -0.0001, 0.0001}, "-0.000 -0.000 0.000"},
      {{-1234567.8916, 1e-9, 2.0006}, "-1234567.892 0.000 2.001"},
  };
  for (const auto& r : rows) EXPECT_EQ(format_triplet(r.t), r.text);
}

TEST(ParseTriplet, SplitsAtRunsOfBlanksAndTabs) {
  log_capture capture;
  const struct {
    const char* text;
    triplet_t t;
    int count_records;
  } rows[] = {
      {"1.5  2\t3", {1.5, 2, 3}, 0},
      {"1 \t \t2 3", {1, 2, 3}, 0},
      {"-0.5 1e2 +3", {-0.5, 100, 3}, 0},
      // A trailing blank adds an empty fourth token: reported, then ignored.
      {"1 2 3 ", {1, 2, 3}, 1},
      {"4 5 6 7", {4, 5, 6}, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    // One capture serves all rows; without the clear, a record from an earlier row would count
    // again.
    capture.clear();
    triplet_t t = parse_triplet(r.text);
    EXPECT_EQ(t.first, r.t.first);
    EXPECT_EQ(t.second, r.t.second);
    EXPECT_EQ(t.third, r.t.third);
    auto records = capture.records();
    ASSERT_EQ(static_cast<int>(records.size()), r.count_records);
    for (const auto& rec : records) {
      EXPECT_EQ(rec.severity, 5);
      EXPECT_NE(rec.message.find(kCountCheck), std::string::npos);
    }
  }
}

TEST(ParseTriplet, BadTextThrowsBadCast) {
  log_capture capture;
  // A leading blank makes an empty first token. "1\t2 " yields three tokens, so its count is right
  // and only the empty last one throws.
  for (const char* text : {" 1 2 3", "1 x 3", "1 2 3x", "1,5 2 3", "", "1", "1 2", "1\t2 "}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(parse_triplet(text), boost::bad_lexical_cast);
  }
  // Too few numbers are reported before the throw.
  capture.clear();
  EXPECT_THROW(parse_triplet("1 2"), boost::bad_lexical_cast);
  EXPECT_EQ(capture.count(kCountCheck), 1);
}

TEST(Triplet, RoundTripToThreeDecimals) {
  for (triplet_t t : {triplet_t{0.0004, -12.3456, 987654.3215}, triplet_t{-0.0001, 1e6, 3.14159}}) {
    triplet_t back = parse_triplet(format_triplet(t));
    EXPECT_NEAR(back.first, t.first, 0.0005);
    EXPECT_NEAR(back.second, t.second, 0.0005);
    EXPECT_NEAR(back.third, t.third, 0.0005);
    // -0.0001 becomes "-0.000", reads back as -0.0 and prints the same again.
    EXPECT_EQ(format_triplet(back), format_triplet(t));
  }
}

TEST(AnsiText, IdentityCutAtFirstNul) {
  // The explicit length keeps the bytes after the NUL; built from the plain literal, the string
  // would already end there and prove no cut.
  const std::string with_nul("ab\xc3\xa9\0cd", 7);
  EXPECT_EQ(utf8_to_ansi(with_nul), "ab\xc3\xa9");
  EXPECT_EQ(ansi_to_utf8(with_nul), "ab\xc3\xa9");
  EXPECT_EQ(utf8_to_ansi("Fehler \xe2\x80\x93 ok"), "Fehler \xe2\x80\x93 ok");
  EXPECT_EQ(utf8_to_ansi(std::string("\0x", 2)), "");
}

}  // namespace

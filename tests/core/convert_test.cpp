/*
 * Checks conv's number parsing, substring and optional access, down to the exception types and
 * exact texts. Two families treat bad input differently: the sto functions throw, while atoi and
 * atof read what prefix they can and never do. The failures are kept as a table of calls, each run
 * through a helper that turns the exception into a string.
 */
#include "core/convert.h"
#include "support/expect.h"

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

namespace {

// Runs f and returns the type and text of what it threw ("" when nothing).
std::string failure_of(const std::function<void()>& f) {
  // The two specific handlers come before std::exception, their base, which would otherwise catch
  // them first and report everything as other.
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return std::string("invalid_argument: ") + e.what();
  } catch (const std::out_of_range& e) {
    return std::string("out_of_range: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "";
}

// The end position counts the skipped blanks too: two blanks, the sign and two digits make 5, and
// one blank plus the six characters of 1.25e2 make 7.
TEST(Convert, IntegerValuesAndEndPosition) {
  std::size_t idx = 0;
  EXPECT_EQ(conv::stoi("  -42abc", &idx), -42);
  EXPECT_EQ(idx, 5u);
  EXPECT_EQ(conv::stoi("2147483647"), 2147483647);
  EXPECT_EQ(conv::stoi("-2147483648"), INT32_MIN);
  EXPECT_EQ(conv::stoi("ff", nullptr, 16), 255);
  EXPECT_EQ(conv::stol("-2147483648"), INT32_MIN);
  EXPECT_EQ(conv::stoll("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(conv::stoll("-9223372036854775808"), INT64_MIN);
  EXPECT_DOUBLE_EQ(conv::stod(" 1.25e2mm", &idx), 125.0);
  EXPECT_EQ(idx, 7u);
}

// No number at all is an invalid argument; a number that does not fit is out of range, even with
// twenty digits, where it is too large for 64 bits as well.
TEST(Convert, FailuresCarryTheExactTexts) {
  const struct {
    std::function<void()> f;
    const char* failure;
  } rows[] = {
      {[] { conv::stoi(""); }, "invalid_argument: invalid stoi argument"},
      {[] { conv::stoi("x1"); }, "invalid_argument: invalid stoi argument"},
      {[] { conv::stoi("2147483648"); }, "out_of_range: stoi argument out of range"},
      {[] { conv::stoi("-2147483649"); }, "out_of_range: stoi argument out of range"},
      {[] { conv::stoi("99999999999999999999"); }, "out_of_range: stoi argument out of range"},
      {[] { conv::stol(" "); }, "invalid_argument: invalid stol argument"},
      // long is 64-bit here; the 32-bit range is what callers get.
      {[] { conv::stol("2147483648"); }, "out_of_range: stol argument out of range"},
      {[] { conv::stol("-2147483649"); }, "out_of_range: stol argument out of range"},
      {[] { conv::stoll("abc"); }, "invalid_argument: invalid stoll argument"},
      {[] { conv::stoll("9223372036854775808"); }, "out_of_range: stoll argument out of range"},
      {[] { conv::stod("."); }, "invalid_argument: invalid stod argument"},
      {[] { conv::stod("1e999"); }, "out_of_range: stod argument out of range"},
      {[] { conv::substr("abc", 4); }, "out_of_range: invalid string position"},
      {[] { conv::check_position("", 1); }, "out_of_range: invalid string position"},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    // A row holds a function, which has no printable form, so its index names it.
    SCOPED_TRACE(i);
    EXPECT_EQ(failure_of(rows[i].f), rows[i].failure);
  }
}

TEST(Convert, SubstrAndOptional) {
  // A start equal to the length is allowed and gives an empty string; 4, one further, is the row
  // above that throws.
  EXPECT_EQ(conv::substr("abc", 3), "");
  EXPECT_EQ(conv::substr("abcdef", 2, 2), "cd");
  std::optional<int> none;
  std::optional<int> some = 5;
  EXPECT_EQ(conv::value(some), 5);
  // Assigning through the result changes the optional itself, so value must return a reference.
  conv::value(some) = 6;
  EXPECT_EQ(*some, 6);
  EXPECT_EQ(thrown_what<std::bad_optional_access>([&] { conv::value(none); }), "Bad optional access");
  const std::optional<std::string> cnone;
  EXPECT_THROW(conv::value(cnone), std::bad_optional_access);
}

// Text without a leading number gives 0, while a number outside 32 bits gives nullopt, so callers
// can tell them apart. 4294967299 is 2^32 + 3 and would come out as 3 if it were merely cut to 32
// bits. A sign must stand right before the digits.
TEST(Convert, AtoiAndAtofReadLikeCAndNeverThrow) {
  struct row {
    const char* text;
    std::optional<int32_t> want;
  };
  const row rows[] = {
      {"42", 42},          {"  -7x", -7},  {"+3 4", 3},   {"", 0},
      {"abc", 0},          {"- 5", 0},     {"+-3", 0},    {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},          {"2147483648", std::nullopt},
      {"4294967299", std::nullopt},        {"-99999999999999999999", std::nullopt},
  };
  for (const row& r : rows) EXPECT_EQ(conv::atoi(r.text), r.want) << r.text;

  EXPECT_DOUBLE_EQ(conv::atof(" 1.5mm"), 1.5);
  EXPECT_DOUBLE_EQ(conv::atof("0x10"), 16.0);
  EXPECT_DOUBLE_EQ(conv::atof("-2e3"), -2000.0);
  EXPECT_DOUBLE_EQ(conv::atof("mm"), 0.0);
  EXPECT_TRUE(std::isinf(conv::atof("inf")));
  EXPECT_TRUE(std::isnan(conv::atof("nan")));
}

}  // namespace

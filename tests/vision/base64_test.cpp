// The base64 codec of stored templates: known texts, padding, refused texts and round trips.
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "vision/base64.h"

namespace {

std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(Base64, DecodesKnownTexts) {
  struct row {
    std::string text;
    std::vector<uint8_t> expected;
  };
  const std::vector<row> rows = {
      {"", {}},
      {"QQ==", bytes("A")},
      {"QUI=", bytes("AB")},
      {"QUJD", bytes("ABC")},
      // Padding is dropped by its count, so a real zero byte at the end stays.
      {"AA==", {0}},
      {"AAA=", {0, 0}},
      {"AAAA", {0, 0, 0}},
      {"QUIA", {'A', 'B', 0}},
      // Without padding the left-over bits are dropped.
      {"QQ", bytes("A")},
      {"QUI", bytes("AB")},
      {"+/+/", {0xFB, 0xFF, 0xBF}},
      // '=' inside the text reads as six zero bits; the last one is padding.
      {"Q=Q=", {0x40, 0x04}},
  };
  for (const auto& r : rows) EXPECT_EQ(base64_decode(r.text), r.expected) << r.text;
}

TEST(Base64, RefusesTextsOutsideTheAlphabet) {
  for (const std::string& text : std::vector<std::string>{"Q", "QQQQQ", "QQ==\n", "Q Q==", "QQ-_", "QQ\t=", std::string("QQ\0=", 4),
                                  std::string("Q\xC3\xA4=")}) {
    try {
      base64_decode(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "attempt to decode a value not in base64 char set") << text;
    }
  }
}

TEST(Base64, EncodesWithPaddingAndGivesEveryByteBack) {
  EXPECT_EQ(base64_encode({}), "");
  EXPECT_EQ(base64_encode(bytes("A")), "QQ==");
  EXPECT_EQ(base64_encode(bytes("AB")), "QUI=");
  EXPECT_EQ(base64_encode(bytes("ABC")), "QUJD");
  EXPECT_EQ(base64_encode({0xFB, 0xFF, 0xBF}), "+/+/");

  std::mt19937 rng(7);
  for (std::size_t n = 0; n < 70; ++n) {
    std::vector<uint8_t> data(n);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    // Zeros at the end are data too.
    if (n > 0 && n % 3 == 0) data.back() = 0;
    if (n > 1 && n % 5 == 0) data[n - 1] = data[n - 2] = 0;
    const std::string text = base64_encode(data);
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    EXPECT_EQ(base64_decode(text), data) << "n = " << n;
  }
}

}  // namespace

#include "core/json_utils.h"

#include <gtest/gtest.h>

#include "support/json_text.h"
#include "support/log_capture.h"

namespace {

TEST(JsonCompact, OneLineSortedEscaped) {
  const struct {
    const char* in;
    const char* out;
  } rows[] = {
      {"{}", "{}"},
      {"null", "null"},
      {"[]", "[]"},
      {R"({ "b" : 1, "a" : [ true, null ], "c" : { "z" : "x", "y" : -2 } })",
       R"({"a":[true,null],"b":1,"c":{"y":-2,"z":"x"}})"},
      // Non-ASCII characters become \u escapes, also outside the basic plane.
      {"{\"k\":\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\"}", R"({"k":"\u00e9\u4e2d\ud83d\ude00"})"},
      {R"({"t":"line\nbreak\ttab \"q\""})", R"({"t":"line\nbreak\ttab \"q\""})"},
      {"0.1", "0.10000000000000001"},
      {"[1.5, -0, 1e300]", "[1.5,0,1.0000000000000001e+300]"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(json_compact(parse_json(r.in)), r.out);
  }
}

TEST(JsonCompact, StringValueWarnsAndIsQuoted) {
  log_capture capture;
  EXPECT_EQ(json_compact(Json::Value("a \"b\"")), "\"a \\\"b\\\"\"");
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].severity, 3);
  EXPECT_NE(records[0].message.find(" - Trying to convert a string to json: a \"b\""), std::string::npos);

  capture.clear();
  json_compact(parse_json(R"({"a":"text"})"));
  json_compact(Json::Value(3));
  EXPECT_TRUE(capture.records().empty());
}

TEST(JsonToString, TabIndentedUtf8) {
  Json::Value v = parse_json("{\"b\":\"\xc3\xa9\",\"a\":[1,2]}");
  EXPECT_EQ(json_to_string(v), "{\n\t\"a\" : \n\t[\n\t\t1,\n\t\t2\n\t],\n\t\"b\" : \"\xc3\xa9\"\n}");
  // Two plain members: four lines.
  EXPECT_EQ(json_to_string(parse_json(R"({"x":1,"y":"z"})")), "{\n\t\"x\" : 1,\n\t\"y\" : \"z\"\n}");
  EXPECT_EQ(json_to_string(Json::Value()), "null");
}

TEST(JsonParse, RejectsBadTextAndKeepsTarget) {
  Json::Value keep(7);
  std::string errors;
  EXPECT_FALSE(json_parse("{\"a\":", keep, &errors));
  EXPECT_FALSE(errors.empty());
  EXPECT_EQ(keep, Json::Value(7));
  EXPECT_TRUE(json_parse(" [1] ", keep));
  EXPECT_EQ(json_compact(keep), "[1]");
}

// The reader's message names a token it could not read: a short one as the reader wrote it, a
// long one quoted as a record quotes outside text, its start and its length, the reader's words
// around it kept. A text nested past the reader's depth is refused like any other.
TEST(JsonParse, MessagesQuoteTheTokenTheyName) {
  const std::string digits(900000, '7');
  const struct {
    const char* what;
    std::string text;
    std::string errors;
  } rows[] = {
      {"short bad number", "[1e99999]", "* Line 1, Column 2\n  '1e99999' is not a number.\n"},
      {"missing bracket", "[1,2", "* Line 1, Column 5\n  Missing ',' or ']' in array declaration\n"},
      {"bad escape", "\"\\q\"", "* Line 1, Column 1\n  Bad escape sequence in string\nSee Line 1, Column 4 for detail.\n"},
      {"long bad number", "{\"qty\": " + digits + "e}",
       "* Line 1, Column 9\n  '" + digits.substr(0, 1024) + "... (900001 bytes)' is not a number.\n"},
      {"long negative number", "-" + digits + "x", "* Line 1, Column 1\n  '-" + digits.substr(0, 1023) + "... (900001 bytes)' is not a number.\n"},
      {"nested too deep", std::string(2000, '['), "Exceeded stackLimit in readValue()."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Json::Value keep(7);
    std::string errors;
    EXPECT_FALSE(json_parse(r.text, keep, &errors));
    EXPECT_EQ(errors, r.errors);
    EXPECT_EQ(keep, Json::Value(7));
  }
}

// A text of any size that is no JSON leaves a record of its first kibibyte and its length, and
// of the reader's message quoted the same way: one line.
TEST(JsonParseOrNull, BadTextRecordQuotesItsStartAndLength) {
  log_capture capture;
  const std::string text = "{\"name\":\"" + std::string(900000, 'a');
  bool parsed = true;
  std::string errors;
  EXPECT_TRUE(json_parse_or_null(text, parsed, errors).isNull());
  EXPECT_FALSE(parsed);
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].severity, 5);
  EXPECT_EQ(errors, "* Line 1, Column 9\n  Syntax error: value, object or array expected.\n");
  const std::string quoted = "bad json: " + text.substr(0, 1024) +
                             "... (900009 bytes) [ * Line 1, Column 9\\n  Syntax error: value, object or array expected.\\n ]";
  EXPECT_NE(records[0].message.find(quoted), std::string::npos) << records[0].message.substr(0, 2000);
  EXPECT_LT(records[0].message.size(), 2048u);

  // Also when the reader's message names a token as long as the text.
  capture.clear();
  const std::string number = std::string(900000, '7') + "e";
  EXPECT_TRUE(json_parse_or_null(number, parsed, errors).isNull());
  const auto bad_number = capture.records();
  ASSERT_EQ(bad_number.size(), 1u);
  EXPECT_NE(bad_number[0].message.find("bad json: " + as_quoted(number) + " [ * Line 1, Column 1\\n  '" +
                                       std::string(1001, '7') + "... (" + std::to_string(errors.size()) + " bytes) ]"),
            std::string::npos)
      << bad_number[0].message.substr(0, 3000);
  EXPECT_LT(bad_number[0].message.size(), 3u * 1024);
}

}  // namespace

/*
 * Checks how an error record is built, read, turned into text, JSON and plain data, and thrown,
 * and how the card's last error becomes a payload. The text, data and JSON tests build their
 * records with one helper that parses a JSON payload and fixes the file and line, then compare
 * with literal results. The card tests instead assign global function objects, which the whole
 * process shares, and clear them before they return.
 */
#include "core/botex.h"

#include <cstring>
#include <ctime>
#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>
#include <boost/exception/get_error_info.hpp>

#include "core/cmm_error_fns.h"
#include "core/json_utils.h"
#include "support/log_capture.h"

namespace {

// Bad JSON in a row is reported with the parser's own text but does not stop the test, since a
// fatal assertion cannot be used in a function that returns a value.
Json::Value parse(const std::string& text) {
  Json::Value v;
  std::string errors;
  EXPECT_TRUE(json_parse(text, v, &errors)) << errors << " in " << text;
  return v;
}

// The cast lets a test pass codes that the enum does not name, such as 12 or -1. The path has
// directories so that the tests can see it cut down to site.cpp.
botex make(int code, const std::string& payload_json) {
  return botex(static_cast<BOT_ERROR>(code), parse(payload_json), "/src/x/site.cpp", 42);
}

// Besides codes 0 to 11 the rows take the first number past them, a far one and two negative ones,
// so a lookup that checks only the upper bound fails. The category is not always the name without
// its prefix: code 4 gives I/O and code 10 gives LOGIC.
TEST(BotErrorTables, NamesAndCategoriesForEveryCode) {
  struct row {
    int code;
    const char* name;
    const char* category;
  };
  const row rows[] = {
      {0, "BOT_ERROR::BE_NONERROR", "NOERROR"}, {1, "BOT_ERROR::BE_GENERIC", "GENERIC"},
      {2, "BOT_ERROR::BE_SQLITE", "SQLITE"},    {3, "BOT_ERROR::BE_COMIZOA", "COMIZOA"},
      {4, "BOT_ERROR::BE_IO_END", "I/O"},       {5, "BOT_ERROR::BE_MOVE", "MOVE"},
      {6, "BOT_ERROR::BE_NETWORK", "NETWORK"},  {7, "BOT_ERROR::BE_VISION", "VISION"},
      {8, "BOT_ERROR::BE_SENSOR", "SENSOR"},    {9, "BOT_ERROR::BE_DEVICE", "DEVICE"},
      {10, "BOT_ERROR::BE_NEXT", "LOGIC"},      {11, "BOT_ERROR::BE_UNKNOWN", "UNKNOWN"},
      {12, "N/A", "N/A"},                       {-1, "N/A", "N/A"},
      {1000, "N/A", "N/A"},                     {INT32_MIN, "N/A", "N/A"},
  };
  for (const auto& r : rows) {
    // All rows fail at the same source lines, so the trace tells which code it was.
    SCOPED_TRACE(r.code);
    EXPECT_EQ(bot_error_name(static_cast<BOT_ERROR>(r.code)), r.name);
    EXPECT_EQ(bot_error_category(static_cast<BOT_ERROR>(r.code)), r.category);
  }
}

// Each template picks its own members: code 4 shows io and leaves info out, and code 6 adds the
// peer on a line of its own. Code 8 counts nozzles from zero in the payload and from one in the
// text, so 2 reads Nozzle(3); its io is written as quoted JSON while the slot is bare.
TEST(BotexText, MessageTemplateOfEveryCode) {
  struct row {
    int code;
    const char* payload;
    const char* text;
  };
  const row rows[] = {
      {0, R"({"info":"Job done."})", "Not an error:\nJob done."},
      {1, R"({"info":"boom"})", "Found an error with message:\nboom"},
      {2, R"({"info":"no such table: x [1]/[1]"})", "Found a sqlite error with message:\nno such table: x [1]/[1]"},
      {3, R"({"info":"Timeout [301];"})", "Found a motion/hardware error with message:\nTimeout [301];"},
      {4, R"({"io":"Tray","info":"ignored"})", "Found an I/O end with io:\nTray"},
      {5, R"({"info":"z too low"})", "Found an action error with message:\nz too low"},
      {6, R"({"info":"refused","peer":"http://127.0.0.1:9"})",
       "Found a network error with message:\nrefused\nhttp://127.0.0.1:9"},
      {7, R"({"info":"no match"})", "Found a computer vision error with message:\nno match"},
      {8, R"({"nozzle":2,"io":"Tray","slot":"R1C3"})", "Picking IC failed; Nozzle(3):\n\"Tray\" / R1C3"},
      {9, R"({"device":"A1","info":"busy"})", "Found an error with Device(A1):\nbusy"},
      {10, R"({"why":"no input"})", "Logic next because of:\nno input"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.code);
    EXPECT_EQ(botex_text(make(r.code, r.payload)), r.text);
  }
}

// One is added to the nozzle when it can be read as an index, so true counts as 1 and shows 2.
// Text, an array or 4000000000, which is too large for a 32-bit int, is shown as it stands with
// nothing added. A null payload reads like an empty object, while an array or a plain string is
// printed whole.
TEST(BotexText, MissingAndNonTextValues) {
  const struct {
    int code;
    const char* payload;
    const char* text;
  } rows[] = {
      // A network error without a peer still ends with the line feed before it.
      {6, R"({"info":"refused"})", "Found a network error with message:\nrefused\n"},
      // A missing nozzle counts as index 0, shown as 1; a missing io is written as null.
      {8, R"({"slot":"R1C3"})", "Picking IC failed; Nozzle(1):\nnull / R1C3"},
      {8, R"({"nozzle":true,"io":"T","slot":"S"})", "Picking IC failed; Nozzle(2):\n\"T\" / S"},
      {1, "{}", "Found an error with message:\n"},
      {1, "null", "Found an error with message:\n"},
      // Numbers and booleans where text is expected take their JSON text.
      {1, R"({"info":12})", "Found an error with message:\n12"},
      {1, R"({"info":false})", "Found an error with message:\nfalse"},
      {9, R"({"device":7,"info":1.5})", "Found an error with Device(7):\n1.5"},
      // Values without a text form are shown as compact JSON instead of failing.
      {1, R"({"info":{"b":1,"a":[1,"x"]}})", "Found an error with message:\n{\"a\":[1,\"x\"],\"b\":1}"},
      {10, R"({"why":[1,2]})", "Logic next because of:\n[1,2]"},
      {8, R"({"nozzle":"two","io":"T","slot":"S"})", "Picking IC failed; Nozzle(\"two\"):\n\"T\" / S"},
      {8, R"({"nozzle":[0],"io":"T","slot":"S"})", "Picking IC failed; Nozzle([0]):\n\"T\" / S"},
      {8, R"({"nozzle":4000000000,"io":"T","slot":"S"})", "Picking IC failed; Nozzle(4000000000):\n\"T\" / S"},
      // A payload that is no object at all.
      {1, R"([1,2])", "[1,2]"},
      {6, R"("just text")", "\"just text\""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.payload);
    std::string text;
    // A row that throws ends the test here, so the comparison below never runs on a text that was
    // not set.
    ASSERT_NO_THROW(text = botex_text(make(r.code, r.payload)));
    EXPECT_EQ(text, r.text);
  }
}

// Code 11 has a name but no template, and 12 and -1 are outside the table; all three print the
// whole payload. JsonCpp keeps members sorted by key, so zeta moves to the end. The raw strings
// hold the escape itself, so the accented letters are parsed and then written as escapes again.
TEST(BotexText, CodesWithoutTemplateGiveCompactJson) {
  const char* payload = R"({"zeta":"\u00e9t\u00e9","alpha":[1, 2],"info":"x y"})";
  const std::string compact = R"({"alpha":[1,2],"info":"x y","zeta":"\u00e9t\u00e9"})";
  for (int code : {11, 12, -1}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(botex_text(make(code, payload)), compact);
  }
}

// Text made from the plain data must match text made from the exception, so code holding only the
// data can show the same message. The way back must carry over the stored time, file and line, not
// those of the conversion.
TEST(BotexText, PlainDataGivesTheSameText) {
  botex e = make(8, R"({"nozzle":0,"io":"TapeIn","slot":"1"})");
  botex_data d = botex_to_data(e);
  EXPECT_EQ(d.code, BE_SENSOR);
  EXPECT_EQ(d.file, "site.cpp");
  EXPECT_EQ(d.line, 42);
  EXPECT_EQ(botex_text(d), botex_text(e));
  botex back = botex_from_data(d);
  EXPECT_EQ(botex_code(back), BE_SENSOR);
  EXPECT_EQ(botex_payload(back), d.payload);
  EXPECT_EQ(botex_time(back), d.time);
  EXPECT_EQ(botex_file(back), "site.cpp");
  EXPECT_EQ(botex_line(back), 42);
}

TEST(Botex, RecordOfTheConstructor) {
  const int64_t before = std::time(nullptr);
  botex e = make(2, R"({"info":"locked"})");
  EXPECT_EQ(botex_code(e), BE_SQLITE);
  EXPECT_EQ(botex_file(e), "site.cpp");
  EXPECT_EQ(botex_line(e), 42);
  EXPECT_GE(botex_time(e), before);
  EXPECT_LE(botex_time(e), static_cast<int64_t>(std::time(nullptr)));
  // A copy shares the record.
  botex copy(e);
  // These are pointers, so equality means one shared object and not just equal contents.
  EXPECT_EQ(boost::get_error_info<botex_info>(copy), boost::get_error_info<botex_info>(e));
}

// The payload goes under error whole, with members such as extra that no message shows, and the
// code stays a number. Parsing the text back checks its content; the search for the tab and the
// spaces around the colon pins its layout.
TEST(Botex, ToJson) {
  botex e = make(2, R"({"info":"disk I/O error [10]/[266]","extra":[1]})");
  Json::Value j = botex_to_json(e);
  EXPECT_EQ(j.size(), 2u);
  EXPECT_TRUE(j["code"].isInt());
  EXPECT_EQ(j["code"].asInt(), 2);
  EXPECT_EQ(j["error"], botex_payload(e));
  EXPECT_EQ(parse(botex_to_json_text(e)), j);
  EXPECT_NE(botex_to_json_text(e).find("\n\t\"code\" : 2"), std::string::npos);
}

// The inner handler would stop the exception if botex derived from std::exception; reaching the
// outer one shows that it does not.
TEST(BotexThrow, IsNoStandardExceptionAndLogsBeforeLeaving) {
  log_capture capture;
  Json::Value payload;
  payload["info"] = "motor stalled";
  bool caught_as_std = false;
  bool caught_as_botex = false;
  std::vector<captured_record> at_catch;
  int throw_line = 0;
  try {
    try {
      // This must stay directly above the throw: a line put between them makes the expected number
      // wrong.
      throw_line = __LINE__ + 1;
      BOTEX_THROW(BE_GENERIC, payload);
    } catch (const std::exception&) {
      caught_as_std = true;
    }
  } catch (const botex& e) {
    caught_as_botex = true;
    // Copied inside the handler, so what it holds was logged before the exception got here.
    at_catch = capture.records();
    EXPECT_EQ(botex_code(e), BE_GENERIC);
    EXPECT_EQ(botex_payload(e), payload);
    EXPECT_EQ(botex_file(e), "botex_test.cpp");
    EXPECT_EQ(botex_line(e), throw_line);
    // BOOST_THROW_EXCEPTION would attach throw_file; its absence shows that the place of the throw
    // is kept in the botex record alone.
    EXPECT_EQ(boost::get_error_info<boost::throw_file>(e), nullptr);
  }
  EXPECT_FALSE(caught_as_std);
  EXPECT_TRUE(caught_as_botex);
  ASSERT_EQ(at_catch.size(), 1u);
  EXPECT_EQ(at_catch[0].severity, 4);
  // In the logged message a line feed becomes a backslash and an n, which keeps the record on one
  // line, while the tab stays a real tab.
  EXPECT_EQ(at_catch[0].message, "\"botex_test.cpp\":" + std::to_string(throw_line) +
                                     " - BRAVE [BOT_ERROR::BE_GENERIC] {\\n\t\"info\" : \"motor stalled\"\\n}");
}

TEST(CmmLastError, UsesTheBoundCardFunctions) {
  cmmErrGetLastCode = [](int32_t* code) {
    *code = 301;
    return 0;
  };
  int32_t asked_size = 0;
  int32_t asked_code = 0;
  // Notes what it was asked for, so the test can check that the code just fetched is passed on and
  // that the buffer is offered with its size of 1000.
  cmmErrGetString = [&](int32_t code, char* buffer, int32_t size) {
    asked_code = code;
    asked_size = size;
    std::snprintf(buffer, static_cast<std::size_t>(size), "%s", "Timeout");
    return 0;
  };
  Json::Value j = cmm_last_error_json();
  EXPECT_EQ(asked_code, 301);
  EXPECT_EQ(asked_size, 1000);
  EXPECT_EQ(j.size(), 1u);
  EXPECT_EQ(j["info"].asString(), "Timeout [301];");

  // A card text that fills the whole buffer without a terminator is still cut safely.
  cmmErrGetString = [](int32_t, char* buffer, int32_t size) {
    // All 1000 bytes are filled and 999 of them come back, so the last byte never counts as text.
    std::memset(buffer, 'x', static_cast<std::size_t>(size));
    return 0;
  };
  EXPECT_EQ(cmm_last_error_json()["info"].asString(), std::string(999, 'x') + " [301];");
  cmmErrGetLastCode = nullptr;
  cmmErrGetString = nullptr;
}

TEST(CmmLastError, UnboundFunctionsThrowBadFunctionCall) {
  cmmErrGetLastCode = nullptr;
  cmmErrGetString = nullptr;
  EXPECT_THROW(cmm_last_error_json(), std::bad_function_call);
  // With the code function bound, the call gets one step further and the throw now comes from the
  // empty cmmErrGetString.
  cmmErrGetLastCode = [](int32_t* code) {
    *code = 1;
    return 0;
  };
  EXPECT_THROW(cmm_last_error_json(), std::bad_function_call);
  cmmErrGetLastCode = nullptr;
}

}  // namespace

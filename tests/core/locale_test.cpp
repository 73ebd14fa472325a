/*
 * Checks how the user's locale name is picked from the environment and how texts are translated,
 * filled and logged once that locale is installed. The first test asks for the name directly. The
 * others set variables inside a test home, call paths_setup and then locale_set_std_locale, in
 * that order, and compare what the translation functions return or what the log capture recorded.
 * Translation is a lookup by the English text, so a text with no entry comes back as it was
 * written.
 */
#include "core/locale.h"

#include <locale>

#include <gtest/gtest.h>

#include "core/botex.h"
#include "core/paths.h"
#include "core/utils.h"
#include "support/log_capture.h"
#include "support/test_env.h"

namespace {

// Two tests point QUBEL_HOME_PATH here to get the German catalogue; with the home left as it is,
// the same LANG yields English texts.
const std::string kI18nHome = std::string(TEST_BINARY_DIR) + "/i18n-home";

botex generic(const char* info) {
  Json::Value p;
  p["info"] = info;
  return botex(BE_GENERIC, p, __FILE__, __LINE__);
}

// LC_ALL wins over LC_MESSAGES, which wins over LANG, and an empty value counts as unset. The
// encoding and the modifier are cut off, so "de_DE.UTF-8@euro" gives "de_DE"; the classic names C
// and POSIX give "en".
TEST(Locale, UserNameFromTheEnvironment) {
  const struct {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    const char* name;
  } rows[] = {
      {nullptr, nullptr, "zh_CN.UTF-8", "zh_CN"},
      {nullptr, nullptr, "de_DE.UTF-8@euro", "de_DE"},
      {nullptr, nullptr, "sr_RS@latin", "sr_RS"},
      {nullptr, "fr_FR.UTF-8", "de_DE.UTF-8", "fr_FR"},
      {"it_IT", "fr_FR", "de_DE", "it_IT"},
      {"", "", "pt_BR", "pt_BR"},
      {nullptr, nullptr, "C", "en"},
      {nullptr, nullptr, "POSIX", "en"},
      {nullptr, nullptr, "C.UTF-8", "en"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    scoped_env env;
    // A null in a row removes the variable, while "" sets it to an empty value; both must fall
    // through to the next variable.
    for (auto [var, value] : {std::pair{"LC_ALL", r.lc_all}, {"LC_MESSAGES", r.lc_messages}, {"LANG", r.lang}}) {
      if (value)
        env.set(var, value);
      else
        env.unset(var);
    }
    EXPECT_EQ(locale_user_name(), r.name);
  }
}

TEST(Locale, CatalogueTranslatesErrorTexts) {
  test_home h;
  h.env().set("QUBEL_HOME_PATH", kI18nHome);
  h.env().set("LANG", "de_DE.UTF-8");
  paths_setup();

  // Made before the locale is installed: stays English.
  const std::string early = translate("SQLITE");
  // Capturing starts before the locale is installed, as the tracer's two records and the locale's
  // facts are written during that call.
  log_capture capture;
  locale_set_std_locale();
  EXPECT_EQ(early, "SQLITE");

  EXPECT_EQ(translate("SQLITE"), "DATENBANK");
  EXPECT_EQ(bot_error_category(BE_SQLITE), "DATENBANK");
  EXPECT_EQ(bot_error_category(BE_NEXT), "LOGIC");
  // Placeholders are filled after translation, also where the translation reorders them.
  EXPECT_EQ(botex_text(generic("Achse {2} steht")), "Fehler gefunden, Meldung:\nAchse {2} steht");
  // The nozzle is stored counted from zero and shown one higher, so 1 reads as 2 in the text. The
  // German text puts the slot ahead of the io.
  Json::Value p;
  p["nozzle"] = 1;
  p["io"] = "Tray";
  p["slot"] = "R2C1";
  EXPECT_EQ(botex_text(botex(BE_SENSOR, p, "f.cpp", 1)), "Aufnahme fehlgeschlagen; D\xc3\xbc" "se(2):\nR2C1 / \"Tray\"");
  // Texts without a translation stay as written.
  EXPECT_EQ(botex_text(botex(BE_MOVE, Json::Value(), "f.cpp", 1)), "Found an action error with message:\n");

  // The tracer frames the set-up and the locale's facts are logged.
  EXPECT_EQ(capture.count("Entered into:locale_set_std_locale"), 1);
  EXPECT_EQ(capture.count("Exited from:locale_set_std_locale"), 1);
  for (const char* line : {" - locale: de_DE", " - language: de", " - country: DE", " - encoding: utf"})
    EXPECT_EQ(capture.count(line), 1) << line;

  // Without clearing, the records of the set-up would be counted too and each line would be found
  // twice.
  capture.clear();
  locale_log();
  EXPECT_EQ(capture.count(" - language: de"), 1);
  EXPECT_EQ(capture.count(" - country: DE"), 1);

  // Number triples keep the point whatever the global locale.
  EXPECT_EQ(format_triplet({1234.5, -0.25, 3}), "1234.500 -0.250 3.000");
  triplet_t t = parse_triplet("1234.5 -0.25 3");
  EXPECT_EQ(t.first, 1234.5);
  EXPECT_EQ(t.second, -0.25);
}

TEST(Locale, WithoutTranslationsEverythingStaysEnglish) {
  test_home h;  // its home has no translations folder
  h.env().set("LANG", "de_DE.UTF-8");
  paths_setup();
  // An assertion that ends the test, since the checks after it mean nothing if the set-up threw.
  ASSERT_NO_THROW(locale_set_std_locale());
  EXPECT_EQ(bot_error_category(BE_SQLITE), "SQLITE");
  EXPECT_EQ(botex_text(generic("x")), "Found an error with message:\nx");
}

TEST(Locale, ChineseUserLocale) {
  test_home h;
  h.env().set("LANG", "zh_CN.UTF-8");
  paths_setup();
  log_capture capture;
  locale_set_std_locale();
  EXPECT_EQ(capture.count(" - locale: zh_CN"), 1);
  EXPECT_EQ(capture.count(" - language: zh"), 1);
  EXPECT_EQ(capture.count(" - country: CN"), 1);
  EXPECT_EQ(translate("SQLITE"), "SQLITE");
}

TEST(Locale, UnsetOrClassicLocaleStillGenerates) {
  for (const char* lang : {"C", ""}) {
    SCOPED_TRACE(lang);
    test_home h;
    h.env().set("LANG", lang);
    paths_setup();
    EXPECT_NO_THROW(locale_set_std_locale());
    EXPECT_EQ(translate("SQLITE"), "SQLITE");
  }
}

TEST(Locale, TranslatedTextFillsPlaceholdersAfterTheLookup) {
  test_home h;
  h.env().set("QUBEL_HOME_PATH", kI18nHome);
  h.env().set("LANG", "de_DE.UTF-8");
  paths_setup();
  locale_set_std_locale();
  // The translation reorders the placeholders; numbers as the stream writes them.
  EXPECT_EQ(translate_text("Picking IC failed; Nozzle({1}):\n{2} / {3}", 3, 0.07 * 100, "a {1}"),
            "Aufnahme fehlgeschlagen; Düse(3):\na {1} / 7");
  // Without a catalogue entry the text itself is filled.
  EXPECT_EQ(translate_text("abnormal carried camera cfg: {1}, valid cfg are: usb, fake webcam;", std::string("USB")),
            "abnormal carried camera cfg: USB, valid cfg are: usb, fake webcam;");

  struct row {
    std::string text;
    std::vector<std::string> values;
    std::string expected;
  };
  // Marks are filled in one pass and inserted values are not scanned again, so the value "{1}{2}"
  // comes out unchanged. A mark with no matching value stays, as do {0}, {12345} and anything else
  // that is not a usable number in braces.
  const std::vector<row> rows = {
      {"{1}{1} {2}", {"a", "b"}, "aa b"},
      {"{2} and {3}", {"x", "y"}, "y and {3}"},
      {"{0} {} {x} {12345} {", {"v"}, "{0} {} {x} {12345} {"},
      {"{{1}}", {"v"}, "{v}"},
      {"no marks", {"v"}, "no marks"},
      {"{1}", {"{1}{2}", "z"}, "{1}{2}"},
  };
  for (const auto& r : rows) EXPECT_EQ(fill_placeholders(r.text, r.values), r.expected) << r.text;
  // Values take the stream's default form with six significant digits, which turns 1000000.0 into
  // 1e+06.
  EXPECT_EQ(translate_text("{1} {2} {3}", 1000000.0, 1.5, -7), "1e+06 1.5 -7");
}

}  // namespace

// The options object as a page uses it: reads, writes and resets are QML expressions on the
// context property "options".
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include <QMetaMethod>
#include <QMetaProperty>
#include <QQmlComponent>
#include <QSignalSpy>

#include "options/options.h"
#include "options/options_catalogue.h"
#include "options/options_test_util.h"
#include "qk_fixture.h"
#include "qk_options.h"
#include "support/log_capture.h"

namespace {

// Every refused write in the table below must report exactly this text.
constexpr const char* invalid_value = "Fatal, invalid value;";

// One fresh settings store with the options object on a QML engine.
struct options_page {
  // The store environment comes first so that it is ready before the options object exists and
  // before any expression reads an option.
  options_test::env env;
  qk_test::message_capture messages;
  qk_test::qml_scope qml;
  QkOptions options;
  options_page() { qml.set("options", &options); }

  // The result stays a QVariant, so a caller can compare it as a text or as a number.
  QVariant read(const std::string& name) { return qml.eval(QString::fromStdString("options." + name)); }
  // Runs the expression; the number of change signals of the property it emitted.
  int run(const std::string& name, const std::string& expression) {
    // The leading "2" is what Qt's SIGNAL() macro puts before a signature. It is added by hand
    // because the name is known only at run time: io_tray_rows gives "2io_tray_rows_changed()".
    QSignalSpy spy(&options, ("2" + name + "_changed()").c_str());
    // A spy on a misspelt signal would count 0 and look just like a refused write.
    EXPECT_TRUE(spy.isValid()) << name;
    qml.eval(QString::fromStdString(expression));
    EXPECT_EQ(qml.error(), "") << expression;
    return spy.count();
  }
};

// Each case starts from the option's default, so after a refused write the expected reading is
// that default, for example 20 for io_tray_rows.
struct write_case {
  const char* name;
  const char* value;     // the JS expression assigned
  const char* read;      // what the property reads afterwards, as text
  bool accepted;         // one signal and no message, or no signal and the message
};

TEST(QkOptions, WritesAreStoredOrRefusedWithTheMessageAndNoSignal) {
  // For io_tray_rows 120 passes while 0 and 121 are refused. Wrapped to 32 bits, 3000000000 would
  // become -1294967296. A profile may separate its numbers by several spaces or a tab, but may not
  // begin with a space, and is rounded to three decimals: 0.12345 reads 0.123. The boolean true is
  // stored in an integer option as 1.
  const write_case cases[] = {
      {"io_tray_rows", "120", "120", true},
      {"io_tray_rows", "0", "20", false},
      {"io_tray_rows", "121", "20", false},
      {"io_tray_rows", "3000000000", "20", false},
      // No bounds of its own: a value past 32 bits must not wrap into another number.
      {"automatic_multipick", "3000000000", "4", false},
      {"automatic_multipick", "-2147483649", "4", false},
      {"automatic_multipick", "-2147483648", "-2147483648", true},
      {"machine_io", "'Tray-to-Tray'", "Tray-to-Tray", true},
      {"machine_io", "'Foo'", "Tray-to-Tray", false},
      {"ng_corner_ord", "'a \u00e9'", "a \u00e9", true},
      {"motion_cfg_axis_r", "'1 2 3'", "1.000 2.000 3.000", true},
      {"motion_cfg_axis_r", "'1  2 3'", "1.000 2.000 3.000", true},
      {"motion_cfg_axis_r", "'1\t2 3'", "1.000 2.000 3.000", true},
      {"motion_cfg_axis_r", "'0.12345 1 1'", "0.123 1.000 1.000", true},
      {"motion_cfg_axis_r", "' 1 2 3'", "1.000 1.000 1.000", false},
      {"motion_cfg_axis_r", "'1 2'", "1.000 1.000 1.000", false},
      {"motion_cfg_axis_r", "'a b c'", "1.000 1.000 1.000", false},
      {"machine_speed", "true", "1", true},
      {"automatic_vision", "false", "false", true},
      {"io_pick_angle", "12.5", "12.5", true},
  };
  // The option store keeps its cache for the process: one page, each case from the default.
  options_page page;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " = " + c.value);
    // The reset goes through the catalogue and comes before run() creates its spy, so it cannot
    // add to the signal count. Clearing the messages next leaves only those of the write itself.
    options_find(c.name)->reset();
    page.messages.clear();
    const int emitted = page.run(c.name, std::string("options.") + c.name + " = " + c.value);
    EXPECT_EQ(page.read(c.name).toString().toStdString(), c.read);
    EXPECT_EQ(emitted, c.accepted ? 1 : 0);
    const auto messages = page.messages.critical_messages();
    if (c.accepted) {
      EXPECT_TRUE(messages.empty()) << messages[0].text;
    } else {
      // This has to be an ASSERT, since the checks below index the first message.
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_EQ(messages[0].type, QtCriticalMsg);
      EXPECT_EQ(messages[0].text, invalid_value);
      EXPECT_EQ(messages[0].file, "");
      EXPECT_EQ(messages[0].line, 0);
    }
  }
}

TEST(QkOptions, TheValueAlreadyHeldIsStoredAndSignalledAgain) {
  options_page page;
  EXPECT_EQ(page.run("io_tray_rows", "options.io_tray_rows = 120"), 1);
  // The setter does not compare with the value already held. It signals each accepted write, not
  // each change, so a binding is evaluated again even when the number stays 120.
  EXPECT_EQ(page.run("io_tray_rows", "options.io_tray_rows = 120"), 1);
  EXPECT_EQ(page.read("io_tray_rows").toInt(), 120);
}

TEST(QkOptions, TextCrossesAsUtf8) {
  options_page page;
  page.run("ng_corner_ord", "options.ng_corner_ord = 'a \u00e9'");
  // The letter must reach the store as its two UTF-8 bytes, c3 a9. The second half of the test
  // goes the other way, with a three-byte character written from C++ and read through QML.
  EXPECT_EQ(options_get_ng_corner_ord(), "a \xc3\xa9");
  options_set_ng_corner_ord("\xe2\x82\xac 1 2");
  EXPECT_EQ(page.read("ng_corner_ord").toString(), QString::fromUtf8("\xe2\x82\xac 1 2"));
}

TEST(QkOptions, AProfileOfFourNumbersKeepsTheFirstThreeAfterTheLogLine) {
  options_page page;
  log_capture log;
  // Too many numbers are treated differently from too few: '1 2' is refused, while here the fourth
  // number is dropped, the write is accepted with its signal, and only the log mentions the size.
  EXPECT_EQ(page.run("motion_cfg_axis_r", "options.motion_cfg_axis_r = '1 2 3 4'"), 1);
  EXPECT_EQ(page.read("motion_cfg_axis_r").toString(), "1.000 2.000 3.000");
  EXPECT_TRUE(log.contains("check vs.size() == 3 failed. "));
  EXPECT_TRUE(page.messages.criticals().empty());
}

TEST(QkOptions, ResetGivesTheDefaultAndSignalsWhetherOrNotAValueWasStored) {
  options_page page;
  // Assigning undefined to a resettable property makes QML call its reset function instead of its
  // setter.
  EXPECT_EQ(page.run("io_tray_rows", "options.io_tray_rows = undefined"), 1);  // nothing stored
  EXPECT_EQ(page.read("io_tray_rows").toInt(), 20);
  page.run("io_tray_rows", "options.io_tray_rows = 7");
  EXPECT_EQ(page.run("io_tray_rows", "options.io_tray_rows = undefined"), 1);
  EXPECT_EQ(page.read("io_tray_rows").toInt(), 20);
  EXPECT_EQ(options_get_io_tray_rows(), 20);
  EXPECT_TRUE(page.messages.criticals().empty());
}

TEST(QkOptions, AWriteByAnotherPathEmitsNothingAndTheNextReadSeesIt) {
  options_page page;
  QSignalSpy spy(&page.options, SIGNAL(io_tray_rows_changed()));
  // The value is written as a text straight into the store, past the object. A binding on a page
  // would not be told, but a new read fetches 33.
  options_set_io_tray_rows_s("33");
  EXPECT_EQ(spy.count(), 0);
  EXPECT_EQ(page.read("io_tray_rows").toInt(), 33);
}

TEST(QkOptions, AStoredValueThatFailsItsCheckReadsEmptyWithAMessageAndThePageLives) {
  options_page page;
  // Writing the row directly avoids the setter's check, so the store can hold 500, which a page
  // could not have written. The row's key is the option's name followed by "&S1".
  page.env.write_row("io_tray_rows&S1", "500");
  page.env.write_row("motion_cfg_axis_r&S1", "'x'");
  QQmlComponent component(&page.qml.engine());
  component.setData("import QtQuick 2.15\nText { text: options.io_tray_rows }", QUrl());
  std::unique_ptr<QObject> text(component.create());
  ASSERT_TRUE(text) << component.errorString().toStdString();
  // The binding was evaluated while the component was created. The failed check gives the property
  // type's zero value and a message, so the page still loads.
  EXPECT_EQ(text->property("text").toString(), "0");
  const auto criticals = page.messages.criticals();
  ASSERT_FALSE(criticals.empty());
  EXPECT_EQ(criticals[0], "io_tray_rows: bad arguments.");
  EXPECT_EQ(page.read("motion_cfg_axis_r").toString(), "");
  // A reset of the broken value works, signals, and the page shows the default.
  QSignalSpy spy(&page.options, SIGNAL(io_tray_rows_changed()));
  page.qml.eval("options.io_tray_rows = undefined");
  EXPECT_EQ(spy.count(), 1);
  // The text item was not touched: the reset's change signal alone made its binding read the
  // option again.
  EXPECT_EQ(text->property("text").toString(), "20");
}

TEST(QkOptions, AnyJsValueIsStoredRefusedOrReset) {
  // Every kind of property against values of every kind: nothing crashes or wraps; a value
  // stored reads back as the option holds it.
  const char* names[] = {"machine_speed", "automatic_multipick", "automatic_vision", "io_pick_angle",
                         "motion_cfg_axis_r", "machine_io", "ng_corner_ord"};
  // The doubled backslashes leave the escapes for the JavaScript engine to decode. 4294967297 is
  // 2^32 + 1, which would become 1 if it were cut to 32 bits.
  const char* values[] = {"'text'", "NaN", "Infinity", "-Infinity", "1e300", "-1e300", "null", "undefined",
                          "({})", "[1, 2]", "'\\u0000\\uffff'", "4294967297"};
  options_page page;
  for (const char* name : names)
    for (const char* value : values) {
      SCOPED_TRACE(std::string(name) + " = " + value);
      page.qml.eval(QString::fromStdString(std::string("options.") + name + " = " + value));
      // The value is not compared. The read is there to run the getter on whatever the write left
      // behind.
      page.read(name);
      EXPECT_EQ(page.qml.error(), "");
    }
  // The loop may have left a stored number, so the option goes back to its default of 4 first;
  // reading 4 afterwards then shows the refusal.
  options_reset_automatic_multipick();
  page.qml.eval("options.automatic_multipick = 4294967297");
  EXPECT_EQ(options_get_automatic_multipick(), 4);  // refused, not wrapped to 1
}

TEST(QkOptions, MetaObjectHasTheCatalogueOrderAndNothingElse) {
  const QMetaObject& mo = QkOptions::staticMetaObject;
  const QMetaObject& base = QObject::staticMetaObject;
  EXPECT_STREQ(mo.className(), "QkOptions");
  // The loop below pairs property i with signal i, so both counts must hold before it starts.
  ASSERT_EQ(mo.propertyCount() - base.propertyCount(), 118);
  ASSERT_EQ(mo.methodCount() - base.methodCount(), 118);
  std::map<int, int> by_type;
  for (int i = 0; i < 118; ++i) {
    const QMetaProperty p = mo.property(base.propertyCount() + i);
    const QMetaMethod m = mo.method(base.methodCount() + i);
    EXPECT_EQ(m.methodType(), QMetaMethod::Signal);
    EXPECT_EQ(m.parameterCount(), 0);
    // Notify indexes count the inherited methods too, so QObject's own count is added to i.
    EXPECT_EQ(p.notifySignalIndex(), base.methodCount() + i) << p.name();
    EXPECT_EQ(m.name().toStdString(), std::string(p.name()) + "_changed");
    EXPECT_TRUE(p.isReadable() && p.isWritable() && p.isResettable() && p.hasNotifySignal()) << p.name();
    EXPECT_FALSE(p.isConstant());
    ++by_type[p.userType()];
  }
  // The four counts add up to 118, so no property has another type. Integers cross as 64-bit
  // values, which lets a number such as 3000000000 reach the check whole.
  EXPECT_EQ(by_type[QMetaType::LongLong], 60);
  EXPECT_EQ(by_type[QMetaType::Bool], 11);
  EXPECT_EQ(by_type[QMetaType::Double], 24);
  EXPECT_EQ(by_type[QMetaType::QString], 23);
  // The two ends and one place between them pin the order; a property inserted or removed ahead of
  // one of these would shift it.
  const std::pair<int, const char*> named[] = {{0, "machine_speed"}, {85, "machine_io"}, {117, "rally_point_ord"}};
  for (const auto& [i, name] : named) EXPECT_STREQ(mo.property(base.propertyCount() + i).name(), name);
}

}  // namespace

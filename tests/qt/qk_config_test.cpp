// The configuration object as a page reads it: constant properties of the loaded configuration.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include <QMetaMethod>
#include <QMetaProperty>
#include <QStringList>
#include <json/reader.h>

#include "config/config_test_util.h"
#include "core/json_utils.h"
#include "qk_config.h"
#include "qk_fixture.h"

namespace {

struct config_page {
  // Members are built in this order and destroyed in reverse: the home exists before the engine
  // and the configuration object, and outlives both.
  std::unique_ptr<test_home> home = conf_test_home();
  qk_test::qml_scope qml;
  QkConfig config;
  config_page() { qml.set("config", &config); }
  // The name is pasted into a QML expression after "config.", so callers can also pass a longer
  // expression such as "conf_fp0r_idle + 1".
  QVariant read(const std::string& name) { return qml.eval(QString::fromStdString("config." + name)); }
};

TEST(QkConfig, ComizoaFakeIsTheExactWord) {
  // The quotes in the third case matter: YAML strips trailing blanks from a plain scalar but keeps
  // them in a quoted one, so the space really reaches the comparison.
  const std::pair<const char*, bool> cases[] = {
      {"comizoa_mounted: fake\n", true},
      {"comizoa_mounted: Fake\n", false},
      {"comizoa_mounted: \"fake \"\n", false},
      {"comizoa_mounted: \"\"\n", false},
  };
  for (const auto& [yaml, fake] : cases) {
    SCOPED_TRACE(yaml);
    config_page page;
    // The object already exists when the text is loaded, so its properties must look at the
    // configuration when read, not copy it at construction.
    conf_load_text(yaml);
    EXPECT_EQ(page.read("conf_comizoa_fake").toBool(), fake);
    // A failed evaluation gives an invalid QVariant, whose toBool is false; without this check the
    // false cases would pass on an error.
    EXPECT_EQ(page.qml.error(), "");
  }
}

TEST(QkConfig, TablesAreOneLineOfCompactJson) {
  config_page page;
  conf_load_text("mercurius_senario_gain:\n  cpk_mark: 8\n");
  const std::string gain = page.read("mercurius_gain").toString().toStdString();
  // Searching for blanks is enough to prove compactness because no key or value in the table
  // contains one.
  EXPECT_EQ(gain.find_first_of(" \n\t"), std::string::npos) << gain;
  Json::Value parsed;
  ASSERT_TRUE(Json::Reader().parse(gain, parsed)) << gain;
  EXPECT_EQ(parsed["cpk_mark"].asDouble(), 8.0);
  EXPECT_EQ(gain, json_compact(conf_mercurius_gain_json()));

  const std::string limit = page.read("comizoa_limit").toString().toStdString();
  EXPECT_EQ(limit.find_first_of(" \n\t"), std::string::npos) << limit;
  ASSERT_TRUE(Json::Reader().parse(limit, parsed)) << limit;
  ASSERT_TRUE(parsed.isArray());
  // The loaded text says nothing about limits, yet the table has its eight entries, each with a
  // limit of three elements.
  ASSERT_EQ(parsed.size(), 8u);
  for (const auto& axis : parsed) {
    EXPECT_TRUE(axis["limit"].isArray());
    EXPECT_EQ(axis["limit"].size(), 3u);
    // isMember is true for a key that holds null, so this asks for the key and not for a list.
    EXPECT_TRUE(axis.isMember("ignore"));  // an empty list is null
  }
}

TEST(QkConfig, AddonArgsPropertyAndSlotGiveTheSameList) {
  // The last case guards the UTF-8 conversion: its three letters take five bytes, and decoding
  // them as Latin-1 would give five characters.
  const std::pair<const char*, QStringList> cases[] = {
      {"addon_args: []\n", QStringList()},
      {"addon_args: [\"-x\", \"1\"]\n", QStringList{"-x", "1"}},
      {"addon_args: [\"\u00e9t\u00e9\"]\n", QStringList{QString::fromUtf8("\u00e9t\u00e9")}},
  };
  for (const auto& [yaml, expected] : cases) {
    SCOPED_TRACE(yaml);
    config_page page;
    conf_load_text(yaml);
    EXPECT_EQ(page.config.property("conf_addon_args").toStringList(), expected);
    QStringList from_slot;
    // Caller and object are on the same thread, so the call is direct and from_slot is filled on
    // return.
    ASSERT_TRUE(QMetaObject::invokeMethod(&page.config, "conf_addon_args", Q_RETURN_ARG(QStringList, from_slot)));
    EXPECT_EQ(from_slot, expected);
    // The name belongs to both a property and a slot. The list's length, 2 in the second case,
    // shows that the page gets the property.
    EXPECT_EQ(page.read("conf_addon_args.length").toInt(), expected.size());
  }
}

TEST(QkConfig, ValuesFollowTheLoadedConfigurationWithItsOverrides) {
  config_page page;
  // The override is set before the load and wins over the vendor in the text.
  page.home->env().set("vendor", "EnvCo");
  conf_load_text("vendor: FileCo\nfp0r_idle: 350\nsafe_z: -2.5\ndock_at_exit: true\n");
  EXPECT_EQ(page.read("conf_vendor").toString(), "EnvCo");
  EXPECT_EQ(page.read("conf_fp0r_idle").toInt(), 350);
  // With a text, the plus sign would join the two and give 3501.
  EXPECT_EQ(page.read("conf_fp0r_idle + 1").toInt(), 351);  // a number to the page, not a text
  EXPECT_EQ(page.read("conf_safe_z").toDouble(), -2.5);
  EXPECT_TRUE(page.read("conf_dock_at_exit").toBool());
  EXPECT_FALSE(page.read("conf_machine_lock_ensure").toBool());
}

TEST(QkConfig, MetaObjectHasTheOrderAndOnlyConstantReadOnlyProperties) {
  const QMetaObject& mo = QkConfig::staticMetaObject;
  // The meta-object also counts what it inherits, so the class's own properties begin at this
  // index, and the positions in the table below are relative to it.
  const int first = QObject::staticMetaObject.propertyCount();
  ASSERT_EQ(mo.propertyCount() - first, 153);
  std::map<int, int> by_type;
  for (int i = first; i < mo.propertyCount(); ++i) {
    const QMetaProperty p = mo.property(i);
    // QML reads a constant property without expecting a notify signal, so a binding on it is not
    // evaluated again after a later load.
    EXPECT_TRUE(p.isConstant()) << p.name();
    EXPECT_FALSE(p.isWritable()) << p.name();
    EXPECT_FALSE(p.hasNotifySignal()) << p.name();
    ++by_type[p.userType()];
  }
  // The five tallies add up to 153, which leaves no room for a property of another type.
  EXPECT_EQ(by_type[QMetaType::LongLong], 78);
  EXPECT_EQ(by_type[QMetaType::QString], 47);
  EXPECT_EQ(by_type[QMetaType::Bool], 24);
  EXPECT_EQ(by_type[QMetaType::Double], 3);
  EXPECT_EQ(by_type[QMetaType::QStringList], 1);
  // Spot checks of the declaration order, including the first and last positions; a property
  // inserted in between shifts those after it.
  const std::pair<int, const char*> named[] = {{0, "conf_nozzle1_clamp_sensor_i"},
                                               {65, "conf_api_serving_address"},
                                               {79, "conf_comizoa_fake"},
                                               {94, "conf_machine_lock_ensure"},
                                               {147, "comizoa_limit"},
                                               {148, "mercurius_gain"},
                                               {152, "conf_addon_args"}};
  for (const auto& [i, name] : named) EXPECT_STREQ(mo.property(first + i).name(), name);
  // One slot and nothing else.
  ASSERT_EQ(mo.methodCount() - QObject::staticMetaObject.methodCount(), 1);
  // Signals count as methods too, so the single own method, found right after the inherited ones,
  // also rules out any signal.
  const QMetaMethod slot = mo.method(QObject::staticMetaObject.methodCount());
  EXPECT_EQ(slot.methodType(), QMetaMethod::Slot);
  EXPECT_EQ(slot.name(), "conf_addon_args");
}

}  // namespace

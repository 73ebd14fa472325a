// The identity, build, path and layout objects, read through QML as the pages read them.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include <QMetaMethod>
#include <QMetaProperty>
#include <QSignalSpy>
#include <boost/filesystem/operations.hpp>
#include <json/reader.h>

#include "core/build_info.h"
#include "core/machine_id.h"
#include "core/paths.h"
#include "options/options.h"
#include "options/options_test_util.h"
#include "qk_fixture.h"
#include "qk_info.h"
#include "qk_media.h"
#include "records/db_s.h"
#include "records/project.h"

namespace {

// Starting at QObject's own method count skips the inherited members, so only what the class
// itself declares is listed, in meta-object order. Anything that is not a signal is labelled
// "slot", an invokable method included.
std::vector<std::string> methods_of(const QMetaObject& mo) {
  std::vector<std::string> out;
  for (int i = QObject::staticMetaObject.methodCount(); i < mo.methodCount(); ++i)
    out.push_back((mo.method(i).methodType() == QMetaMethod::Signal ? "signal " : "slot ") +
                  mo.method(i).name().toStdString());
  return out;
}

// The same walk for properties: the names keep the meta-object's order, which lets a caller check
// the order as well as the set.
std::vector<std::string> properties_of(const QMetaObject& mo) {
  std::vector<std::string> out;
  for (int i = QObject::staticMetaObject.propertyCount(); i < mo.propertyCount(); ++i)
    out.push_back(mo.property(i).name());
  return out;
}

// Members are built in declaration order, so the environment has selected the model and the
// message capture is in place before the engine and the page objects exist. Destruction runs the
// other way, with the environment going last.
struct info_page {
  options_test::env env;
  qk_test::message_capture messages;
  qk_test::qml_scope qml;
  QkAbout about;
  QkMachine machine;
  QkMeat meat;
  explicit info_page(const std::string& model = "tq05a") : env(model) {
    qml.set("about", &about);
    qml.set("machine", &machine);
    qml.set("meat", &meat);
  }
  // Every value passes through QVariant's text form, so numbers can be compared as texts. A value
  // without a text form also reads as "", so a test that expects "" should check qml.error() too.
  std::string text(const char* expression) { return qml.eval(expression).toString().toStdString(); }
};

TEST(QkAbout, BuildIdentityAndPaths) {
  info_page page;
  EXPECT_EQ(page.text("about.version"), build_revision());
  EXPECT_EQ(page.text("about.revision"), build_git_revision());
  EXPECT_EQ(page.text("about.date"), build_date());
  EXPECT_EQ(page.text("about.time"), build_time());
  QString from_slot;
  // The name "version" belongs to both a property and a slot, and the expression about.version
  // reads the property. Calling through the meta-object reaches the slot.
  ASSERT_TRUE(QMetaObject::invokeMethod(&page.about, "version", Q_RETURN_ARG(QString, from_slot)));
  EXPECT_EQ(from_slot.toStdString(), build_revision());
  for (const char* member : {"machine_produced_by", "machine_produced_at", "machine_serial_number", "machine_distributor"})
    EXPECT_EQ(page.text((std::string("about.") + member).c_str()), "D/C") << member;
  EXPECT_EQ(page.text("about.path_inst"), page.text("about.path_system"));
  EXPECT_EQ(page.text("about.path_system"), path_system().string());
  EXPECT_EQ(page.text("about.path_work"), path_work().string());
  EXPECT_EQ(page.text("about.machine_model"), machine_model());
  // QkMachine has slots but no properties, so its members are called with parentheses, unlike
  // those of QkAbout.
  EXPECT_EQ(page.text("machine.path_inst()"), page.text("machine.path_system()"));
  EXPECT_EQ(page.text("machine.path_temp()"), path_temp().string());
}

TEST(QkAbout, AHomeFolderWithAnAccentReadsBackUnchanged) {
  info_page page;
  // The bytes are the UTF-8 form of an e with an acute accent and an o with a circumflex. Each
  // letter takes two bytes, so a Latin-1 conversion on the way to QML would show two characters
  // for each.
  const auto home = boost::filesystem::temp_directory_path() / "d\xc3\xa9p\xc3\xb4t";
  boost::filesystem::create_directories(home);
  page.env.home.env().set("QUBEL_HOME_PATH", home.string());
  // The fixture has already been built with another home, so the paths must be set up again after
  // the variable changes.
  paths_setup();
  EXPECT_EQ(page.qml.eval("about.path_system").toString(), QString::fromUtf8(home.string().c_str()));
  EXPECT_EQ(page.qml.eval("machine.path_system()").toString(), QString::fromUtf8(home.string().c_str()));
  boost::filesystem::remove_all(home);
}

TEST(QkAbout, StartTimeBeforeAndAfterTheStart) {
  info_page page;
  // This is the text Boost gives a time that has not been set; the property passes it on instead
  // of an empty string.
  EXPECT_EQ(page.text("about.machine_start_time"), "not-a-date-time");
  machine_start();
  const std::string t = page.text("about.machine_start_time");
  // The fraction is optional because Boost leaves it out when the microseconds are exactly zero.
  EXPECT_TRUE(std::regex_match(t, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)"))) << t;
}

TEST(QkMachine, ExecutableStemAndDistributorNames) {
  info_page page;
  // Only the last part of the path may remain: "/opt/kestrane/bin/tq05ex" reads as "tq05ex".
  machine_set_argv0("/opt/kestrane/bin/tq05ex");
  EXPECT_EQ(page.text("machine.machine_exec()"), "tq05ex");

  machine_agent_code_override(6);
  EXPECT_EQ(page.text("machine.machine_agent_code()"), "6");
  EXPECT_EQ(page.text("machine.machine_agent_name_short()"), "hlv");
  EXPECT_EQ(page.text("machine.machine_agent_name_long()"), machine_agent_name_long());
  // Nothing has been reported up to here, so the two messages compared below can only come from
  // the two lookups with code 0.
  EXPECT_TRUE(page.messages.criticals().empty());

  // Code 0 has no names. Each lookup answers an empty text and reports one critical message, while
  // the QML expression itself ends without an error.
  machine_agent_code_override(0);
  EXPECT_EQ(page.text("machine.machine_agent_name_long()"), "");
  EXPECT_EQ(page.text("machine.machine_agent_name_short()"), "");
  EXPECT_EQ(page.qml.error(), "");
  EXPECT_EQ(page.messages.criticals(), (std::vector<std::string>{"bad key 0;", "bad key 0;"}));
  // The override is set by a free function and not held by the page, so code 0 is replaced before
  // the test ends.
  machine_agent_code_override(-1);
}

TEST(QkInfo, MemberOrders) {
  const auto about_properties = properties_of(QkAbout::staticMetaObject);
  // The counts are asserted before front() and the indexes are used, because these need a list
  // that is not empty.
  ASSERT_EQ(about_properties.size(), 21u);
  EXPECT_EQ(about_properties.front(), "revision");
  EXPECT_EQ(about_properties.back(), "machine_start_time");
  const auto about_methods = methods_of(QkAbout::staticMetaObject);
  ASSERT_EQ(about_methods.size(), 21u);
  EXPECT_EQ(about_methods[0], "slot version");
  EXPECT_EQ(about_methods[1], "slot revision");

  const std::vector<std::string> machine_slots = {
      "slot path_bin", "slot path_system", "slot path_inst", "slot path_work", "slot path_lib",
      "slot path_output", "slot path_temp", "slot machine_user_name", "slot machine_host_name",
      "slot machine_model_norm", "slot machine_vendor", "slot machine_produced_by", "slot machine_produced_at",
      "slot machine_serial_number", "slot machine_distributor", "slot machine_agent_code",
      "slot machine_agent_name_long", "slot machine_agent_name_short", "slot machine_code", "slot machine_model",
      "slot machine_exec"};
  EXPECT_EQ(methods_of(QkMachine::staticMetaObject), machine_slots);
  EXPECT_TRUE(properties_of(QkMachine::staticMetaObject).empty());

  // Qt's meta-object compiler places signals ahead of slots whatever their order in the class, so
  // the seven signals lead this list.
  const std::vector<std::string> meat_methods = {
      "signal labelChanged", "signal modelChanged", "signal errorFound", "signal reloaded", "signal doing",
      "signal contactBegin", "signal contactEnd", "slot init", "slot getLabel", "slot getModel",
      "slot handleContact", "slot conf"};
  EXPECT_EQ(methods_of(QkMeat::staticMetaObject), meat_methods);
  EXPECT_EQ(properties_of(QkMeat::staticMetaObject), (std::vector<std::string>{"label", "model"}));

  // These types offer QML nothing beyond what QObject gives them. A property, signal or slot added
  // to one of them fails here.
  for (const QMetaObject* mo : {&QkTray::staticMetaObject, &QkAncillaryTray::staticMetaObject,
                                &QkReelIn::staticMetaObject, &QkReelOut::staticMetaObject,
                                &QkTubeIn::staticMetaObject, &QkTubeOut::staticMetaObject,
                                &QkDevice::staticMetaObject}) {
    EXPECT_TRUE(methods_of(*mo).empty()) << mo->className();
    EXPECT_TRUE(properties_of(*mo).empty()) << mo->className();
  }
  // Since QkDevice has no meta-object members of its own, its site can only be read from C++.
  EXPECT_EQ(QkDevice("C2").site(), "C2");
}

TEST(QkMeat, LabelAndModelAreReadAtEveryCallWithoutSignals) {
  info_page page("tq02");  // default layout S4
  EXPECT_EQ(page.text("meat.label"), "S1");
  EXPECT_EQ(page.text("meat.model"), "S4");
  QSignalSpy label_changed(&page.meat, SIGNAL(labelChanged()));
  // The label is changed in the option store, past the object. The new value shows because the
  // property holds no copy, and no signal announces it.
  options_set_machine_io_label("S2");
  EXPECT_EQ(page.text("meat.label"), "S2");
  EXPECT_EQ(page.text("meat.getLabel()"), "S2");
  page.qml.eval("meat.init(); meat.handleContact()");
  EXPECT_EQ(page.qml.error(), "");
  // The count covers the whole sequence: the outside change of label, the reads, and the calls of
  // init() and handleContact().
  EXPECT_EQ(label_changed.count(), 0);
}

TEST(QkMeat, ConfGivesTheProjectInfoAsTexts) {
  info_page page;
  EXPECT_TRUE(page.qml.eval("meat.conf()").toMap().isEmpty());  // records not open yet
  EXPECT_EQ(page.qml.error(), "");
  db_s_init();
  // An open store with no project gives the same empty map as a closed one.
  EXPECT_TRUE(page.meat.conf().isEmpty());  // no project
  Json::Value request;
  Json::Reader().parse(
      R"({"qty": 1, "name": "p", "info": {"a": "x", "n": 5, "b": true, "z": null, "arr": [1, 2], "obj": {"k": 1}}})",
      request);
  project_new(request);
  const QVariantMap conf = page.qml.eval("meat.conf()").toMap();
  // A string arrives without quotes and null as an empty text, not as "null". Arrays and objects
  // become compact JSON without spaces, so [1, 2] reads "[1,2]".
  const QVariantMap expected{{"a", "x"},         {"n", "5"},          {"b", "true"},
                             {"z", ""},          {"arr", "[1,2]"},    {"obj", "{\"k\":1}"}};
  EXPECT_EQ(conf, expected);
}

}  // namespace

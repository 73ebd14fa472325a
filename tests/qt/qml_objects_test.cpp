// The registration of the interface's objects as the main program runs it: the names a page
// reaches, the objects no page reaches, the two providers, the root's initial properties and
// what the end of an initialisation sets off, in which order.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QEvent>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlExpression>
#include <QSignalSpy>

#include "ktask.h"
#include "config/cpk_mark.h"
#include "core/paths.h"
#include "enhanced_application.h"
#include "machine/ka_avatar.h"
#include "qk_bnw.h"
#include "qk_config.h"
#include "qk_fixture.h"
#include "qk_head.h"
#include "qk_info.h"
#include "qk_media.h"
#include "qk_options.h"
#include "qk_vision.h"
#include "qml_objects.h"
#include "support/test_env.h"
#include "support/wait.h"
#include "v9_proxy.h"
#include "vision/ka_vision.h"

namespace {

// The first queued call each watched object receives, by the object's label, in order.
class call_order : public QObject {
 public:
  explicit call_order(std::vector<std::pair<QObject*, std::string>> watched) : watched_(std::move(watched)) {
    for (const auto& w : watched_) w.first->installEventFilter(this);
  }
  ~call_order() override {
    for (const auto& w : watched_) w.first->removeEventFilter(this);
  }
  bool eventFilter(QObject* object, QEvent* event) override {
    if (event->type() != QEvent::MetaCall) return false;
    for (const auto& [watched, label] : watched_)
      if (watched == object && std::find(seen.begin(), seen.end(), label) == seen.end()) seen.push_back(label);
    return false;
  }
  std::vector<std::string> seen;

 private:
  std::vector<std::pair<QObject*, std::string>> watched_;
};

template <class T>
bool holds(QQmlContext* context, const char* name) {
  QQmlExpression expression(context, nullptr, QString::fromLatin1(name));
  const QVariant value = expression.evaluate();
  return !expression.hasError() && qobject_cast<T*>(value.value<QObject*>()) != nullptr;
}

TEST(QmlObjects, RegisteredAsTheMainProgramDoesIt) {
  QGuiApplication& app = qk_test::application();
  (void)app;
  test_home home;
  paths_setup();
  const std::string qml = (home.root() / "main.qml").string();
  std::ofstream(qml) << "import QtQuick 2.15\nimport QtQuick.Window 2.15\n"
                  "Window { width: 64; height: 48; property int w_111: 0; property int g_111: 0 }\n";

  qml_objects_create_machine();
  qml_objects_create();
  auto* engine = new EnhancedQmlApplicationEngine();  // as the program's, kept to the end
  QQmlContext* context = engine->rootContext();
  context->setContextProperty(QStringLiteral("debug"), true);
  context->setContextProperty(QStringLiteral("$QmlEngine"), engine);
  context->setContextProperty(QStringLiteral("main_qml"), QString::fromStdString(qml));
  qml_objects_register(*engine);
  engine->setInitialProperties({{QStringLiteral("w_111"), 11}, {QStringLiteral("g_111"), 10}});

  for (int load = 0; load < 2; ++load) {
    SCOPED_TRACE(load);
    engine->deep_load(QString::fromStdString(qml));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_EQ(engine->rootObjects().size(), 1);
    EXPECT_EQ(engine->rootObjects()[0]->property("w_111").toInt(), 11);
    EXPECT_EQ(engine->rootObjects()[0]->property("g_111").toInt(), 10);
  }

  EXPECT_TRUE(context->contextProperty("debug").toBool());
  EXPECT_EQ(context->contextProperty("main_qml").toString().toStdString(), qml);
  EXPECT_TRUE(holds<EnhancedQmlApplicationEngine>(context, "$QmlEngine"));
  EXPECT_TRUE(holds<QkMachine>(context, "machine"));
  EXPECT_TRUE(holds<v9_proxy>(context, "proxy"));
  EXPECT_TRUE(holds<QkAbout>(context, "about"));
  EXPECT_TRUE(holds<QkTray>(context, "tray"));
  EXPECT_FALSE(holds<QkAncillaryTray>(context, "tray"));
  EXPECT_TRUE(holds<QkAncillaryTray>(context, "ancillary_tray"));
  EXPECT_TRUE(holds<QkMeat>(context, "meat"));
  EXPECT_TRUE(holds<QkHead>(context, "head"));
  EXPECT_TRUE(holds<QkConfig>(context, "config"));
  EXPECT_TRUE(holds<QkOptions>(context, "options"));
  EXPECT_TRUE(holds<QkVision>(context, "vision"));
  EXPECT_TRUE(holds<QkCpkMark>(context, "cpk_mark"));
  v9_proxy* proxy = proxy_pointer();
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(context->contextProperty("proxy").value<QObject*>(), proxy);

  // The device sites exist, in order, and no page reaches them.
  const char* sites[] = {"A1", "A2", "B1", "B2", "C1", "C2", "D1", "D2"};
  const auto devices = qml_objects_devices();
  for (std::size_t i = 0; i < devices.size(); ++i) {
    ASSERT_NE(devices[i], nullptr);
    EXPECT_EQ(devices[i]->site().toStdString(), sites[i]);
  }
  for (const char* hidden : {"bnw", "device", "tube_in", "reel_out"})
    EXPECT_FALSE(context->contextProperty(hidden).isValid()) << hidden;

  // The providers load through the engine.
  for (const char* url : {"image://capture/0", "image://templ/0"}) {
    SCOPED_TRACE(url);
    QQmlComponent component(engine);
    component.setData(QByteArray("import QtQuick 2.15\nImage { source: \"") + url + "\" }", QUrl());
    std::unique_ptr<QObject> image(component.create());
    ASSERT_TRUE(image) << component.errorString().toStdString();
    EXPECT_TRUE(eventually([&] {
      QCoreApplication::processEvents();
      return image->property("status").toInt() == 1;  // Image.Ready
    }));
    EXPECT_EQ(image->property("sourceSize").toSize(), QSize(512, 512));
  }

  // The end of an initialisation: the vision object follows the scenario signal, a probing task
  // starts and the CPK mark is bound.
  auto mark = std::make_shared<CCpkMark>();
  ka_cpk_mark_set(mark);
  auto* vision = context->contextProperty("vision").value<QkVision*>();
  auto* cpk = context->contextProperty("cpk_mark").value<QkCpkMark*>();
  QSignalSpy mark_changed(cpk, &QkCpkMark::z_Changed);
  mark->changed();
  vision_scenario_sig(CKaVision::identity);
  EXPECT_EQ(vision->get_scenario(), 0);
  EXPECT_EQ(mark_changed.count(), 0);

  Q_EMIT proxy->bot_init_end();
  vision_scenario_sig(CKaVision::identity);
  EXPECT_EQ(vision->get_scenario(), 3);
  mark->changed();
  EXPECT_EQ(mark_changed.count(), 1);
  EXPECT_TRUE(eventually([&] {
    QCoreApplication::processEvents();
    return proxy->name() == "Probing";
  }));
  ktask_wait_all();
  QCoreApplication::processEvents();

  // The order of the three: emitted from another thread, they arrive as queued calls in the
  // order of the connections, the order in which they run when emitted on the interface's
  // thread. The second end of an initialisation replaces the earlier bindings.
  call_order order({{vision, "vision"}, {proxy, "probing"}, {cpk, "cpk_mark"}});
  proxy->setName(QString());
  std::thread([proxy] { Q_EMIT proxy->bot_init_end(); }).join();
  EXPECT_TRUE(eventually([&] {
    QCoreApplication::processEvents();
    return proxy->name() == "Probing";
  }));
  EXPECT_EQ(order.seen, (std::vector<std::string>{"vision", "probing", "cpk_mark"}));
  QSignalSpy scenario_changed(vision, &QkVision::scenario_changed);
  vision_scenario_sig(CKaVision::cpk_mark);
  EXPECT_EQ(scenario_changed.count(), 1);
  EXPECT_EQ(vision->get_scenario(), CKaVision::cpk_mark);
  mark->changed();
  EXPECT_EQ(mark_changed.count(), 2);
  ktask_wait_all();
  QCoreApplication::processEvents();
  ka_cpk_mark_set(nullptr);
}

}  // namespace

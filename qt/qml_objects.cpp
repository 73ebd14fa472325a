#include "qml_objects.h"

#include <array>

#include <QMutex>
#include <QMutexLocker>
#include <QQmlApplicationEngine>
#include <QQmlContext>

#include "boot/boot.h"
#include "boot/qubel.h"
#include "core/debug.h"
#include "qk_bnw.h"
#include "qk_config.h"
#include "qk_head.h"
#include "qk_info.h"
#include "qk_media.h"
#include "qk_options.h"
#include "qk_vision.h"
#include "shutdown_mutex.h"
#include "v9_proxy.h"

namespace {

// The objects live for the whole process in these pointers, never deleted; the providers are
// handed to the engine, which owns them.
QkMachine* the_machine = nullptr;
v9_proxy* the_proxy = nullptr;
QkAbout* the_about = nullptr;
QkTray* the_tray = nullptr;
QkAncillaryTray* the_ancillary_tray = nullptr;
QkTubeIn* the_tube_in = nullptr;
QkTubeOut* the_tube_out = nullptr;
QkReelIn* the_reel_in = nullptr;
QkReelOut* the_reel_out = nullptr;
std::array<QkDevice*, 8> the_devices{};
QkMeat* the_meat = nullptr;
QkHead* the_head = nullptr;
QkBnw* the_bnw = nullptr;
QkConfig* the_config = nullptr;
QkOptions* the_options = nullptr;
Templ* the_templ = nullptr;
Capture* the_capture = nullptr;
QkVision* the_vision = nullptr;
QkCpkMark* the_cpk_mark = nullptr;

}  // namespace

void qml_objects_create_machine() { the_machine = new QkMachine(); }

void qml_objects_create() {
  the_proxy = new v9_proxy();
  proxy_set_pointer(the_proxy);
  the_about = new QkAbout();
  the_tray = new QkTray();
  the_ancillary_tray = new QkAncillaryTray();
  the_tube_in = new QkTubeIn();
  the_tube_out = new QkTubeOut();
  the_reel_in = new QkReelIn();
  the_reel_out = new QkReelOut();
  const char* sites[] = {"A1", "A2", "B1", "B2", "C1", "C2", "D1", "D2"};
  for (std::size_t i = 0; i < the_devices.size(); ++i) the_devices[i] = new QkDevice(QString::fromLatin1(sites[i]));
  the_meat = new QkMeat();
  the_head = new QkHead();
  the_bnw = new QkBnw();
  the_config = new QkConfig();
  the_options = new QkOptions();
  the_templ = new Templ();
  the_capture = new Capture();
  the_vision = new QkVision();
  the_cpk_mark = new QkCpkMark();

  // The end of an initialisation reaches the vision object, then starts probing home, then
  // binds the CPK mark.
  QObject::connect(the_proxy, SIGNAL(bot_init_end()), the_vision, SLOT(bot_init_end()));
  QObject::connect(the_proxy, SIGNAL(bot_init_end()), the_proxy, SLOT(do_probe_home()));
  QObject::connect(the_proxy, SIGNAL(bot_init_end()), the_cpk_mark, SLOT(bot_bind()));
}

void qml_objects_register(QQmlApplicationEngine& engine) {
  QQmlContext* context = engine.rootContext();
  context->setContextProperty(QStringLiteral("machine"), the_machine);
  context->setContextProperty(QStringLiteral("proxy"), the_proxy);
  context->setContextProperty(QStringLiteral("about"), the_about);
  context->setContextProperty(QStringLiteral("tray"), the_tray);
  context->setContextProperty(QStringLiteral("ancillary_tray"), the_ancillary_tray);
  context->setContextProperty(QStringLiteral("meat"), the_meat);
  context->setContextProperty(QStringLiteral("head"), the_head);
  context->setContextProperty(QStringLiteral("config"), the_config);
  context->setContextProperty(QStringLiteral("options"), the_options);
  context->setContextProperty(QStringLiteral("vision"), the_vision);
  context->setContextProperty(QStringLiteral("cpk_mark"), the_cpk_mark);
  // The engine owns the providers from here on.
  engine.addImageProvider(QStringLiteral("templ"), the_templ);
  engine.addImageProvider(QStringLiteral("capture"), the_capture);
  the_templ = nullptr;
  the_capture = nullptr;
}

std::array<QkDevice*, 8> qml_objects_devices() { return the_devices; }

void qml_machine_uninit() {
  QMutexLocker lock(&shutdown_mutex());
  // The interface's own release may have run already; the pair then finds nothing left. What
  // fails here is logged and the program goes on to its end.
  if (auto failure = run_safely(qubel_uninit_pair)) BOT_LOG(error) << *failure;
}

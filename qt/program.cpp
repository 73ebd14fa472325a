#include "program.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include <QDir>
#include <QIcon>
#include <QMessageLogger>
#include <QProcessEnvironment>
#include <QQmlContext>
#include <QQuickStyle>
#include <QVariantMap>
#include <QtDebug>

#include <boost/filesystem/operations.hpp>

#include "api/am.h"
#include "boot/boot.h"
#include "core/blocking_service.h"
#include "core/botex.h"
#include "core/debug.h"
#include "core/io_service.h"
#include "core/logging.h"
#include "core/machine_id.h"
#include "engine/lighthouse.h"
#include "lua/scriptify.h"

#include "boxes.h"
#include "enhanced_application.h"
#include "ktask.h"
#include "qml_objects.h"
#include "qml_root.h"
#include "qt_log.h"
#include "quit_signals.h"
#include "single_instance.h"
#include "software_look.h"

namespace {

// Stops the discovery echo, the API server and the shared services the boot started, in that
// order; each does nothing when it never started.
void stop_services() {
  lighthouse_stop();
  am_stop_http_server();
  // The server's thread must be gone before what its handlers use is.
  am_end_http_server();
  io_service_stop();
  io_service_thread_join();
  blocking_service_stop();
  blocking_service_thread_join();
}

// The quit's first steps, as the event loop is about to end and before the page's own release is
// queued: every script is interrupted, so that no task of the pool waits in one, and the API
// serves no request from here on, so that none reaches the machine while it is released.
void quit_begin() {
  BOT_LOG(debug) << "Quitting: interrupting the scripts, closing the API to requests.";
  lua_interrupt_scripts();
  am_close_http_requests();
}

// How long the quit waits for the tasks of the pool (an initialisation, a homing, the page's
// release). Past it, a task still holds the machine, which cannot then be released under it.
constexpr int kTasksBoundMs = 30'000;

// Closes both logs; the program log's library prints nothing on its own from here on.
void close_logs() {
  log_uninit();
  log_off();
  qt_log_close();
}

// An end before the event loop: whatever the boot started stops first, so that no worker runs
// over objects being destroyed, then the box.
[[noreturn]] void end_early(const std::string& title, const std::string& text) {
  stop_services();
  close_logs();
  box_show(box_kind::critical, title, text);
  std::fflush(nullptr);
  std::_Exit(-1);
}

// Step 14: the search path into the Qt log, with no source context.
void log_search_path() {
  QMessageLogger logger(nullptr, 0, nullptr);
  logger.info() << "*Path*";
  const QByteArray path = qgetenv("PATH");
  for (const QByteArray& entry : path.split(':')) logger.info() << entry;
  logger.info() << "-Path-";
}

// Step 9: the Qt log's file, "<system temp>/<model>/<model>.log"; no name when its folder
// cannot be made.
QString qt_log_path(const std::string& model) {
  try {
    const auto folder = boost::filesystem::temp_directory_path() / model;
    boost::filesystem::create_directories(folder);
    return QString::fromStdString((folder / (model + ".log")).string());
  } catch (const std::exception&) {
    return QString();
  }
}

int run_event_loop(EnhancedApplication& app) {
  try {
    return app.exec();
  } catch (const botex& e) {
    qFatal("botex: %s", botex_text(e).c_str());
  } catch (const std::exception& e) {
    qFatal("std::exception: %s", e.what());
  } catch (...) {
    qFatal("unknown: %s", "...");
  }
  return -1;
}

}  // namespace

int program_run(int argc, char** argv) {
  // Until the boot opens the program log, records go nowhere (not to the console).
  log_off();
  Q_INIT_RESOURCE(kestrane);

  // 1-2
  qSetMessagePattern(QStringLiteral("%{file}(%{line}): %{message}"));
  QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
  EnhancedApplication app(argc, argv);
  quit_signals_install(app);
  // Connected before the page loads, so that it runs before the page's own quit handler.
  QObject::connect(&app, &QCoreApplication::aboutToQuit, &quit_begin);
  // Boxes of other threads are queued to this one from here on (with a display).
  box_presenter_install();

  // 3
  if (const int reason = single_instance_check(); reason != 0) {
    box_show(box_kind::critical, "Quiting!", "Single instance only; for reason: " + std::to_string(reason) + ".");
    std::fflush(nullptr);
    std::_Exit(-1);
  }

  // 4
  QQuickStyle::setStyle(QStringLiteral("Material"));
  app.setWindowIcon(QIcon(QStringLiteral(":/res/morvik.png")));

  // 5: the executable's name (a link's name) selects the model.
  machine_set_argv0(argc > 0 ? argv[0] : "");
  if (auto failure = run_safely(machine_code_init)) {
    box_show(box_kind::critical, "Failed to init.", *failure);
    return -1;
  }

  // 6
  if (auto failure = run_safely(brellund_boot)) end_early("Failed to init.", *failure);

  // 7-8
  BOT_LOG(trace) << "new machine;";
  qml_objects_create_machine();

  // 9-12
  const std::string model = machine_model();
  if (const int error = qt_log_open(qt_log_path(model)); error != 0)
    box_show(box_kind::critical, "Fail to open log file", "Error code: " + std::to_string(error) + ".");
  qInstallMessageHandler(qt_log_message_handler);

  // 13
  BOT_LOG(trace) << "========================(" << model << ")================";
  BOT_LOG(trace) << "machine_code: " << machine_code();
  BOT_LOG(trace) << "machine_model: " << model;
  BOT_LOG(trace) << "machine_model_norm: " << machine_model_norm();

  // 14
  log_search_path();

  // 15-16
  qml_objects_create();

  // 17
  const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  const qml_location where = qml_locate(QCoreApplication::applicationDirPath(), env);
  BOT_LOG(trace) << where.qml.toStdString();
  if (!qml_present(where)) end_early("QML not found.", qml_missing_text(where, env).toStdString());

  // 18: lives until the process ends, as the objects it shows.
  static EnhancedQmlApplicationEngine* engine = nullptr;
  engine = new EnhancedQmlApplicationEngine();
  software_look_install(*engine);
  QObject::connect(
      engine, &QQmlApplicationEngine::objectCreated, &app,
      [](QObject*, const QUrl& url) { BOT_LOG(trace) << "created" << url.toString().toStdString(); },
      Qt::QueuedConnection);

  // 19
  QQmlContext* context = engine->rootContext();
  context->setContextProperty(QStringLiteral("debug"), true);
  context->setContextProperty(QStringLiteral("$QmlEngine"), engine);
  context->setContextProperty(QStringLiteral("main_qml"), where.qml);
  qml_objects_register(*engine);

  // 20
  engine->setInitialProperties({{QStringLiteral("w_111"), 11}, {QStringLiteral("g_111"), 10}});

  // 21-22
  engine->deep_load(where.qml);
  const int result = run_event_loop(app);
  box_presenter_remove();

  // Shutdown. Tasks of the pool never wait for the GUI thread; one still queued (the page's
  // release, an initialisation just started) runs before the machine's own release. With the
  // scripts interrupted every task ends; one that does not, inside a call that never returns,
  // keeps the machine: the program ends without releasing it rather than hang.
  if (!ktask_wait_all(kTasksBoundMs)) {
    BOT_LOG(error) << "A machine task is still running after " << kTasksBoundMs / 1000
                   << " s; the machine is not released.";
    close_logs();
    box_show(box_kind::critical, "Not halted", "A machine task did not end; the machine was not released.");
    std::fflush(nullptr);
    std::_Exit(-1);
  }
  qml_machine_uninit();
  stop_services();
  BOT_LOG(debug) << "Goodbye from Kestrane(r)-TQ!";
  close_logs();
  box_show(box_kind::information, "Halted", "Machine halted properly");
  return result;
}

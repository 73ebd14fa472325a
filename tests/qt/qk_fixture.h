#pragma once
// Shared by the QML object tests: the process's one offscreen application, a capture of the Qt
// messages with their context, and a QML engine that evaluates expressions on objects set as
// context properties, as a page does.
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QGuiApplication>
#include <QObject>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlExpression>
#include <QString>
#include <QVariant>

#include "support/test_env.h"

namespace qk_test {

// Created on first use and kept for the process (Qt allows one application per process), with a
// runtime folder of the process's own.
inline QGuiApplication& application() {
  static int argc = 1;
  static char name[] = "tq05a";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* app = [] {
    process_runtime_dir();
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_BACKEND", "software");
    return new QGuiApplication(argc, argv);
  }();
  return *app;
}

struct qt_message {
  QtMsgType type;
  std::string text;
  std::string file;  // empty when the message carries none
  int line;
};

// Captures every Qt message while it lives.
class message_capture {
 public:
  message_capture() {
    std::lock_guard lock(mutex());
    current() = this;
    previous_ = qInstallMessageHandler(&handle);
  }
  ~message_capture() {
    qInstallMessageHandler(previous_);
    std::lock_guard lock(mutex());
    current() = nullptr;
  }
  message_capture(const message_capture&) = delete;
  message_capture& operator=(const message_capture&) = delete;

  std::vector<qt_message> messages() const {
    std::lock_guard lock(mutex());
    return messages_;
  }
  void clear() {
    std::lock_guard lock(mutex());
    messages_.clear();
  }
  // The critical messages (Qt's own warnings, such as the runtime folder's, are left out).
  std::vector<qt_message> critical_messages() const {
    std::vector<qt_message> out;
    for (const auto& m : messages())
      if (m.type == QtCriticalMsg) out.push_back(m);
    return out;
  }
  std::vector<std::string> criticals() const {
    std::vector<std::string> out;
    for (const auto& m : critical_messages()) out.push_back(m.text);
    return out;
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static message_capture*& current() {
    static message_capture* c = nullptr;
    return c;
  }
  static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtFatalMsg) fprintf(stderr, "Qt fatal: %s\n", qPrintable(text));
    std::lock_guard lock(mutex());
    if (!current()) return;
    current()->messages_.push_back(
        {type, text.toStdString(), context.file ? std::string(context.file) : std::string(), context.line});
  }

  QtMessageHandler previous_ = nullptr;
  std::vector<qt_message> messages_;
};

// A QML engine with objects as context properties; expressions evaluate as a page's would.
class qml_scope {
 public:
  void set(const char* name, QObject* object) { engine_.rootContext()->setContextProperty(name, object); }
  QVariant eval(const QString& code) {
    QQmlExpression expression(engine_.rootContext(), nullptr, code);
    QVariant value = expression.evaluate();
    error_ = expression.hasError() ? expression.error().toString().toStdString() : std::string();
    return value;
  }
  // The error of the last evaluation, empty when there was none.
  const std::string& error() const { return error_; }
  QQmlEngine& engine() { return engine_; }

 private:
  QGuiApplication& app_ = application();  // before the engine
  QQmlEngine engine_;
  std::string error_;
};

}  // namespace qk_test

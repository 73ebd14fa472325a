/*
 * Shows a box through Qt when there is a display, and otherwise passes the text to the core module
 * or stderr. box_on_display decides this for box_show and for box_presenter_install, which does
 * nothing if called before the application object exists.
 */
#include "boxes.h"

#include <iostream>

#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>

#include "core/logging.h"
#include "core/message_box.h"
#include "qt_handoff.h"

namespace {

void show_on_display(box_kind kind, const QString& title, const QString& text) {
  QMessageBox box(kind == box_kind::critical ? QMessageBox::Critical : QMessageBox::Information, title, text,
                  QMessageBox::Ok);
  box.exec();
}

}  // namespace

bool box_on_display() {
  if (!qApp) return false;
  const QString platform = QGuiApplication::platformName();
  return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

void box_show(box_kind kind, const std::string& title, const std::string& text) {
  if (box_on_display()) return show_on_display(kind, QString::fromStdString(title), QString::fromStdString(text));
  // The kind is not passed on from here: neither the core call nor the stderr line carries it.
  if (log_on()) {
    message_box_error(title, text);
    return;
  }
  std::cerr << title << ": " << text << std::endl;
}

void box_presenter_install() {
  if (!box_on_display()) return;
  message_box_set_presenter([](const std::string& title, const std::string& text) {
    // Converted before queueing, so that the lambda owns its copies and does not refer to the
    // caller's strings when it runs later.
    const QString t = QString::fromStdString(title);
    const QString x = QString::fromStdString(text);
    post_queued(qApp, [t, x] { show_on_display(box_kind::critical, t, x); });
  });
}

void box_presenter_remove() { message_box_set_presenter({}); }

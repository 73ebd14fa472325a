// The one application object of the QML benchmarks: their files are built into one program, and
// Qt allows one application per process. Offscreen and drawn in software, with the pages' own
// debug and QML logging off; made at the first call and kept for the process.
#pragma once

#include <QGuiApplication>
#include <QtGlobal>

inline QGuiApplication& bench_qt_application() {
  static QGuiApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_BACKEND", "software");
    qputenv("QT_LOGGING_RULES", "*.debug=false;qml=false;js=false");
    static int argc = 1;
    static char name[6] = "tq05a";
    static char* argv[2] = {name, nullptr};
    return new QGuiApplication(argc, argv);
  }();
  return *app;
}

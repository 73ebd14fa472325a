#pragma once
// The two application classes of the program: the application object, which turns an exception
// escaping an event handler into a fatal message, and the QML engine, which can throw its whole
// user interface away and load it again from disk.
#include <QApplication>
#include <QQmlApplicationEngine>
#include <QString>
#include <QUrl>

class EnhancedApplication : public QApplication {
  Q_OBJECT

 public:
  EnhancedApplication(int& argc, char** argv) : QApplication(argc, argv) {}
  // A standard exception from a handler ends the process through Qt's fatal message
  // "fatal: <what>", written to the Qt log first.
  bool notify(QObject* receiver, QEvent* event) override;
};

class EnhancedQmlApplicationEngine : public QQmlApplicationEngine {
  Q_OBJECT
  Q_PROPERTY(bool foo READ foo)

 public:
  using QQmlApplicationEngine::QQmlApplicationEngine;
  bool foo() const { return true; }

 public Q_SLOTS:
  // Closes the current windows, empties the component cache and loads the file again.
  void deep_load(const QString& filePath);
  void deep_load(const QUrl& url);
  // Reads the engine's dynamic and declared properties and drops them.
  void ppp();

 private:
  void drop_roots();
};

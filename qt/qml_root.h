#pragma once
// Where the program finds its user interface: "<root>/ui/main.qml", the root being the parent
// of the executable's folder, or QUBEL_HOME_PATH, or QUBEL_QT_PATH (which wins when both are
// set; a variable present but empty gives an empty root).
#include <QProcessEnvironment>
#include <QString>

struct qml_location {
  QString relative;  // the parent of the application folder, as found
  QString root;
  QString qml;       // the QML file path
};

qml_location qml_locate(const QString& application_dir, const QProcessEnvironment& env);
// Whether anything (a folder too) exists at the QML path; a path whose status cannot be read
// counts as missing.
bool qml_present(const qml_location& where);
// The text of the "QML not found." box.
QString qml_missing_text(const qml_location& where, const QProcessEnvironment& env);

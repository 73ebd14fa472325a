/*
 * Builds the path of the main QML file from the application folder and the environment; the
 * qml_location it fills serves both the existence test and the error text.
 */
#include "qml_root.h"

#include <QDir>
#include <QFileInfo>

qml_location qml_locate(const QString& application_dir, const QProcessEnvironment& env) {
  qml_location where;
  // From "/opt/k/bin" the root is "/opt/k". canonicalFilePath gives an empty string when that
  // folder does not exist.
  const QDir parent(application_dir + QStringLiteral("/.."));
  where.relative = QDir::cleanPath(parent.absolutePath());
  where.root = QFileInfo(where.relative).canonicalFilePath();
  if (env.contains(QStringLiteral("QUBEL_HOME_PATH"))) where.root = env.value(QStringLiteral("QUBEL_HOME_PATH"));
  if (env.contains(QStringLiteral("QUBEL_QT_PATH"))) where.root = env.value(QStringLiteral("QUBEL_QT_PATH"));
  where.qml = QStringLiteral("%1/%2/%3").arg(where.root, QStringLiteral("ui"), QStringLiteral("main.qml"));
  return where;
}

bool qml_present(const qml_location& where) { return QFileInfo::exists(where.qml); }

QString qml_missing_text(const qml_location& where, const QProcessEnvironment& env) {
  // One arg call fills all four places, so a "%1" inside a path is not replaced.
  return QStringLiteral("RELATIVE:\t%1\nQUBEL_QT_PATH:\t%2\nQUBEL_HOME_PATH:\t%3\nQML:\t%4")
      .arg(where.relative, env.value(QStringLiteral("QUBEL_QT_PATH")), env.value(QStringLiteral("QUBEL_HOME_PATH")),
           where.qml);
}

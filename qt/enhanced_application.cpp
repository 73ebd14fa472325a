/*
 * Stops standard exceptions at event delivery, and reloads the QML interface by closing the old
 * windows and emptying the component cache before the load.
 */
#include "enhanced_application.h"

#include <exception>

#include <QMetaProperty>
#include <QQuickWindow>
#include <QVariant>
#include <QtDebug>

bool EnhancedApplication::notify(QObject* receiver, QEvent* event) {
  try {
    // Exceptions not derived from std::exception pass through to the caller.
    return QApplication::notify(receiver, event);
  } catch (const std::exception& e) {
    qFatal("fatal: %s", e.what());
  }
  return false;
}

void EnhancedQmlApplicationEngine::drop_roots() {
  for (QObject* root : rootObjects()) {
    qDebug() << QStringLiteral("object name: ") + root->objectName();
    // A root object that is not a window is only logged and stays alive.
    if (auto* window = qobject_cast<QQuickWindow*>(root)) {
      window->close();
      // Deletion waits for the event loop, so a window whose own handler asked for the reload is
      // not destroyed during that call.
      window->deleteLater();
    }
  }
  trimComponentCache();
  clearComponentCache();
}

void EnhancedQmlApplicationEngine::deep_load(const QString& filePath) {
  drop_roots();
  load(filePath);
}

void EnhancedQmlApplicationEngine::deep_load(const QUrl& url) {
  drop_roots();
  load(url);
}

void EnhancedQmlApplicationEngine::ppp() {
  for (const QByteArray& name : dynamicPropertyNames()) (void)property(name.constData());
  const QMetaObject* meta = metaObject();
  for (int i = 0; i < meta->propertyCount(); ++i) (void)meta->property(i).read(this);
}

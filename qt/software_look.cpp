#include "software_look.h"

#include <QQmlAbstractUrlInterceptor>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QtGlobal>

namespace {

// The Material style draws the shadow of a raised control (tool bar, button, popup, menu)
// through a shader effect, which the software scene graph cannot run: the whole control then
// vanishes, and the tool bars' white text stands on the window's near-white background. There
// the shadow effect is replaced by one that draws the control without its shadow.
class software_elevation : public QQmlAbstractUrlInterceptor {
 public:
  QUrl intercept(const QUrl& url, DataType type) override {
    if (type == QmlFile && url.path().endsWith(QLatin1String("/Controls.2/Material/ElevationEffect.qml")))
      return QUrl(QStringLiteral("qrc:/qt/SoftwareElevation.qml"));
    return url;
  }
};

}  // namespace

bool software_look_wanted() {
  const QString software = QStringLiteral("software");
  return QQuickWindow::sceneGraphBackend() == software || qEnvironmentVariable("QT_QUICK_BACKEND") == software ||
         qEnvironmentVariable("QMLSCENE_DEVICE") == software;
}

void software_look_install(QQmlEngine& engine) {
  if (!software_look_wanted()) return;
  static software_elevation interceptor;  // the engine keeps only a pointer
  engine.setUrlInterceptor(&interceptor);
}

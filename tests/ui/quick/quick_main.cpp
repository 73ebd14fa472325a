// The pages' own logic under Qt Quick Test: the engine gets every context property the pages use,
// bound to QML stand-ins that write each call into one journal, two picture providers that paint
// a plain field, and a helper that saves and measures screenshots.
#include <QColor>
#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickImageProvider>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QRect>
#include <QScreen>
#include <QtQuickTest>

#include "software_look.h"
#include "support/test_env.h"

namespace {

// Answers every request with a plain field of the asked size.
class FieldProvider : public QQuickImageProvider {
 public:
  explicit FieldProvider(QColor colour) : QQuickImageProvider(QQuickImageProvider::Pixmap), colour_(colour) {}

  QPixmap requestPixmap(const QString&, QSize* size, const QSize& requested) override {
    QPixmap field(requested.isEmpty() ? QSize(64, 48) : requested);
    field.fill(colour_);
    if (size) *size = field.size();
    return field;
  }

 private:
  QColor colour_;
};

}  // namespace

// Where the screenshots go, and how much of one colour they show.
class Shots : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

  Q_INVOKABLE QString path(const QString& name) const {
    QDir().mkpath(QStringLiteral(UI_ARTEFACTS_DIR));
    return QStringLiteral(UI_ARTEFACTS_DIR "/") + name;
  }

  // The part of the picture's pixels that are the given colour.
  Q_INVOKABLE double share(const QString& file, const QColor& colour) const {
    return shareIn(file, colour, QRect(0, 0, 1 << 20, 1 << 20));
  }

  // The same within a rectangle of the picture (cut to the picture).
  Q_INVOKABLE double shareIn(const QString& file, const QColor& colour, const QRect& area) const {
    const QImage image = QImage(file).convertToFormat(QImage::Format_RGB32);
    const QRect inside = area.intersected(image.rect());
    if (image.isNull() || inside.isEmpty()) return -1;
    qint64 hits = 0;
    for (int y = inside.top(); y <= inside.bottom(); ++y)
      for (int x = inside.left(); x <= inside.right(); ++x) hits += image.pixel(x, y) == colour.rgb();
    return double(hits) / (qint64(inside.width()) * inside.height());
  }

  // The window as a headless capture shows it, saved to the file: the software scene graph on
  // the offscreen platform draws into the window's backing store, which only the screen's grab
  // of the window reads.
  Q_INVOKABLE bool grabWindow(QObject* window, const QString& file) const {
    auto* quick = qobject_cast<QQuickWindow*>(window);
    if (!quick || !quick->screen()) return false;
    QImage picture = quick->grabWindow();
    if (picture.isNull()) picture = quick->screen()->grabWindow(quick->winId()).toImage();
    return !picture.isNull() && picture.save(file);
  }
};

// Before the application the test main makes: its runtime folder is a private one, not the
// one Qt would leave in the temporary folder.
const bool runtime_dir_made = (process_runtime_dir(), true);

class Setup : public QObject {
  Q_OBJECT
 public Q_SLOTS:
  void qmlEngineAvailable(QQmlEngine* engine) {
    // The main page's icons come from the program's resources; the pages look as the
    // program shows them headless: its style, on the software scene graph.
    Q_INIT_RESOURCE(kestrane);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    software_look_install(*engine);
    QQmlContext* context = engine->rootContext();
    const QString stand_ins = QStringLiteral(QUICK_TEST_SOURCE_DIR "/stand-ins/");
    // Each stand-in is a file of the folder named after its context property.
    const std::pair<const char*, const char*> objects[] = {
        {"journal", "Journal.qml"}, {"proxy", "Proxy.qml"},     {"about", "About.qml"},
        {"machine", "Machine.qml"}, {"meat", "Meat.qml"},       {"head", "Head.qml"},
        {"cpk_mark", "CpkMark.qml"}, {"vision", "Vision.qml"},  {"$QmlEngine", "Engine.qml"}};
    for (const auto& [name, file] : objects) {
      QQmlComponent component(engine, QUrl::fromLocalFile(stand_ins + QLatin1String(file)));
      QObject* object = component.create();
      if (!object) qFatal("stand-in %s: %s", file, qPrintable(component.errorString()));
      object->setParent(engine);
      context->setContextProperty(QLatin1String(name), object);
    }
    context->setContextProperty(QStringLiteral("debug"), true);
    context->setContextProperty(QStringLiteral("main_qml"),
                               QDir::cleanPath(QStringLiteral(QUICK_TEST_SOURCE_DIR "/../../../ui/main.qml")));
    context->setContextProperty(QStringLiteral("shots"), new Shots(engine));
    engine->addImageProvider(QStringLiteral("capture"), new FieldProvider(Qt::darkGreen));
    engine->addImageProvider(QStringLiteral("templ"), new FieldProvider(Qt::darkBlue));
  }
};

QUICK_TEST_MAIN_WITH_SETUP(ui_pages, Setup)

#include "quick_main.moc"

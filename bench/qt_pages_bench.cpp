// What showing the CPK page costs: cpk/Cpk.qml, with the vision and jog pages inside it, made in
// an offscreen engine over stand-in objects, including its two picture requests (capture and
// template at 256 × 256).
#include <benchmark/benchmark.h>

#include <atomic>

#include <QPixmap>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickImageProvider>
#include <QUrl>

#include "bench_qt.h"

// Its own namespace: the area's benchmark files are compiled as one source.
namespace qt_pages_bench {

namespace {

std::atomic<long> picture_requests{0};

// A plain field of the asked size, counted.
class FieldProvider : public QQuickImageProvider {
 public:
  FieldProvider() : QQuickImageProvider(QQuickImageProvider::Pixmap) {}
  QPixmap requestPixmap(const QString&, QSize* size, const QSize& requested) override {
    ++picture_requests;
    QPixmap field(requested.isEmpty() ? QSize(256, 256) : requested);
    field.fill(Qt::darkGreen);
    if (size) *size = field.size();
    return field;
  }
};

// The machine's objects as far as the page reads them on creation.
constexpr const char* stand_ins = R"(
import QtQml 2.15
QtObject {
    property QtObject proxy: QtObject {
        property string name; property int type; property string title; property string detail
        function do_direct_home() {}
    }
    property QtObject head: QtObject {
        property real x; property real y; property real z
        property real r1; property real r2; property real r3; property real r4
        function do_x(d) {} function do_y(d) {}
    }
    property QtObject cpk_mark: QtObject {
        property real x; property real y; property real z
        function cameraTo() {} function save() {}
    }
    property QtObject vision: QtObject {
        property int scenario; property int templ_x: 256; property int templ_y: 256
        property real x; property real y; property real a; property real q; property bool r
        signal refresh_required(); signal refresh_end_required(); signal templ_changed()
        signal new_result(real x, real y, real a, real q, bool r, int id)
        function activateCamera(n) {} function calc() {} function new_calc(id) {}
        function train() {} function update() {}
    }
})";

// The window's properties and signal that the page reaches by name.
constexpr const char* window = R"(
import QtQuick 2.15
Item {
    property var status: ({ IDLE: 0, ERROR: 1, RUNNING: 2, INITIALIZING: 3, UNINITIALIZING: 4 })
    property int core_status: status.IDLE
    property string machine_show: "..."
    property var results: []
    property int g_111: 10
    property int w_111: 11
    signal newResult()
})";

struct cpk_page {
  cpk_page() {
    // Its logging rules keep the page from printing every creation.
    bench_qt_application();
    engine = new QQmlEngine;
    engine->addImageProvider(QStringLiteral("capture"), new FieldProvider);
    engine->addImageProvider(QStringLiteral("templ"), new FieldProvider);
    QObject* objects = make(stand_ins);
    for (const char* name : {"proxy", "head", "cpk_mark", "vision"})
      engine->rootContext()->setContextProperty(QLatin1String(name), objects->property(name).value<QObject*>());
    window_object = make(window);
    page = new QQmlComponent(engine, QUrl::fromLocalFile(QStringLiteral(KESTRANE_SOURCE_DIR "/cpk/Cpk.qml")));
    if (!page->isReady()) qFatal("Cpk.qml: %s", qPrintable(page->errorString()));
  }

  QObject* make(const char* text) {
    QQmlComponent component(engine);
    component.setData(text, QUrl());
    QObject* object = component.create();
    if (!object) qFatal("%s", qPrintable(component.errorString()));
    return object;
  }

  // Kept for the process: the benchmark's runs share one engine.
  QQmlEngine* engine = nullptr;
  QObject* window_object = nullptr;
  QQmlComponent* page = nullptr;
};

cpk_page& env() {
  static cpk_page* e = new cpk_page;
  return *e;
}

void BM_CpkPageLoad(benchmark::State& state) {
  cpk_page& e = env();
  const long before = picture_requests;
  for (auto _ : state) {
    QQmlContext context(e.engine->rootContext());
    context.setContextObject(e.window_object);
    QObject* made = e.page->create(&context);
    if (!made) {
      state.SkipWithError("Cpk.qml was not made");
      break;
    }
    delete made;
  }
  state.counters["pictures_per_load"] =
      benchmark::Counter(double(picture_requests - before) / double(state.iterations()));
}
BENCHMARK(BM_CpkPageLoad)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace qt_pages_bench

// What a settings page costs: every property of the options object read once through a QML
// engine, and one write of a per-layout option through QML.
#include <benchmark/benchmark.h>

#include <QMetaProperty>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlExpression>
#include <QString>

#include "bench_env.h"
#include "bench_qt.h"
#include "qk_options.h"

// Its own namespace: the area's benchmark files are compiled as one source.
namespace qt_options_bench {

namespace {

struct options_page {
  options_page() {
    bench_env_open("qt-options-bench-%%%%-%%%%");
    bench_qt_application();
    engine = new QQmlEngine;
    options = new QkOptions;
    engine->rootContext()->setContextProperty("options", options);
    // The whole page as one expression: a list of every property, read in order.
    QString all = "[";
    const QMetaObject& mo = QkOptions::staticMetaObject;
    for (int i = QObject::staticMetaObject.propertyCount(); i < mo.propertyCount(); ++i)
      all += QString("options.%1,").arg(mo.property(i).name());
    all += "]";
    read_all = new QQmlExpression(engine->rootContext(), nullptr, all);
    write = new QQmlExpression(engine->rootContext(), nullptr, "options.io_tray_rows = 12");
  }
  // Kept for the process: the benchmark's runs share one engine.
  QQmlEngine* engine = nullptr;
  QkOptions* options = nullptr;
  QQmlExpression* read_all = nullptr;
  QQmlExpression* write = nullptr;
};

options_page& page() {
  static options_page* p = new options_page;
  return *p;
}

void BM_read_every_property(benchmark::State& state) {
  auto& p = page();
  for (auto _ : state) benchmark::DoNotOptimize(p.read_all->evaluate());
  if (p.read_all->hasError()) state.SkipWithError(p.read_all->error().toString().toStdString().c_str());
}
BENCHMARK(BM_read_every_property);

void BM_write_per_layout_option(benchmark::State& state) {
  auto& p = page();
  for (auto _ : state) p.write->evaluate();
  if (p.write->hasError()) state.SkipWithError(p.write->error().toString().toStdString().c_str());
}
BENCHMARK(BM_write_per_layout_option);

}  // namespace

}  // namespace qt_options_bench

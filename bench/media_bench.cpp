// The per-chip cost of the medium base as the run pays it: the current pick slot, the
// advance of counter and cursor, and the colour event of the slot, on a medium of 8 cells
// and on one as large as the largest tray (14,400 slots).
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_env.h"
#include "media/kio.h"
#include "records/db_s.h"

// Its own namespace: the area's benchmark files are compiled as one source.
namespace media_bench {

namespace {

class bench_kio : public CKio {
 public:
  bench_kio(const std::string& tag, int cells) : CKio(tag, tag), cells_(cells) {}
  int GetCellNo() override { return cells_; }

 private:
  int cells_;
};

// One work folder for the whole run, and one loaded medium per size.
std::shared_ptr<bench_kio> medium(int cells) {
  static bool opened = [] {
    bench_env_open("media-bench-%%%%-%%%%");
    db_s_init();
    return true;
  }();
  (void)opened;
  static std::map<int, std::shared_ptr<bench_kio>> made;
  auto& k = made[cells];
  if (!k) {
    k = std::make_shared<bench_kio>("Bench" + std::to_string(cells), cells);
    k->conf_load();
    // Nobody listens in production; one listener shows the cost of building the record.
    k->sig.connect([](sig_s<KIO_SIG> e) { benchmark::DoNotOptimize(e.text.size()); });
  }
  return k;
}

// The cursor in the middle of the medium: the slot is found by walking the map to it.
void BM_pick_current(benchmark::State& state) {
  auto k = medium(static_cast<int>(state.range(0)));
  k->pick_next_set(state.range(0) / 2);
  for (auto _ : state) benchmark::DoNotOptimize(k->Pick_Current());
}
BENCHMARK(BM_pick_current)->Arg(8)->Arg(14400);

void BM_pick_next(benchmark::State& state) {
  auto k = medium(static_cast<int>(state.range(0)));
  for (auto _ : state) k->Pick_Next(nullptr);
}
BENCHMARK(BM_pick_next)->Arg(8)->Arg(14400);

// Every slot in turn, as the run colours each chip it picks.
void BM_sig_color_update(benchmark::State& state) {
  auto k = medium(static_cast<int>(state.range(0)));
  const auto cells = k->key_cells();
  std::size_t i = 0;
  for (auto _ : state) {
    k->sig_color_update(cells[i], SCC_PICKED);
    if (++i == cells.size()) i = 0;
  }
}
BENCHMARK(BM_sig_color_update)->Arg(8)->Arg(14400);

}  // namespace

}  // namespace media_bench

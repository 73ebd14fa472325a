// The device queries and the fill and device-application actions: profiler_info over one day
// of once-a-second status polls on eight sites (691,200 samples) with its reply size, the
// tables' memory and the process's peak memory, the figures a decision to trim the tables
// needs; job_fill_info over five media; device_opinfo on an eight-socket device holding chips;
// one ngd_status round trip against the stand-in answering at once. Nothing is asserted.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sys/resource.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "api/def_action_api.h"
#include "api/def_query_api.h"
#include "bench_env.h"
#include "config/config.h"
#include "device/idevice.h"
#include "device/ka_device.h"
#include "machine/ka_avatar.h"
#include "media/ka_socket.h"
#include "media/kio_reelin.h"
#include "media/kio_reelout.h"
#include "media/kio_tubein.h"
#include "media/kio_tubeout.h"
#include "options/options.h"
#include "peer_sim.h"
#include "records/db_s.h"
#include "records/parcel.h"

// Its own namespace: the area's benchmark files are compiled as one source.
namespace api_devices_bench {

namespace {

// The overrides do nothing and return at once, so a benchmark can install a tape without its
// stepping. One class serves both inputs: the tag "TapeIn1" gives the names "TapeIn1/bench" and
// "TapeIn1".
class bench_tape_in : public CTapeIn {
 public:
  explicit bench_tape_in(const std::string& tag) : CTapeIn(tag + "/bench", tag) {}
  int Step() override { return 0; }
  int Stop() override { return 0; }
  void Wait() override {}
};

// Reports itself ready and free of errors, and its Wait returns at once.
class bench_tape_out : public CTapeOut {
 public:
  bench_tape_out() : CTapeOut("TapeOut1/bench", "TapeOut1") {}
  void Close() override {}
  int IoReady() override { return 1; }
  void Step(int) override {}
  std::pair<bool, std::string> Last_Error() override { return {false, ""}; }
  bool Wait() override { return true; }
};

// Setup shared by this file's benchmarks. As a member, peers exists before the constructor body
// runs, so its address can go into machine_conf, which is done after conf_init.
struct devices_home {
  devices_home() {
    bench_env_open("api-devices-bench-%%%%-%%%%");
    conf_init();
    db_s_init();
    parcel_init_next_id();
    curl_global_init(CURL_GLOBAL_ALL);
    machine_conf.ksng_uri = "http://127.0.0.1:" + std::to_string(peers.add_peer("dev", "device"));
  }
  peersim::server peers;
};

// Built at the first call and kept on the heap until the process ends, so neither its destructor
// nor the peer server's runs during static teardown.
devices_home& home() {
  static devices_home* h = new devices_home;
  return *h;
}

long peak_rss_kb() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  // On Linux this is a high-water mark in kilobytes: it does not drop when memory is freed, so the
  // difference of two readings shows only growth beyond the earlier peak.
  return u.ru_maxrss;
}

// Runs first so that the day's samples are the tables' only content.
void BM_profiler_info_one_day_eight_sites(benchmark::State& state) {
  home();
  const long rss_before = peak_rss_kb();
  // The static makes the fill happen once per process; a repeated run would otherwise append the
  // same day again and double the samples.
  static const bool filled = [] {
    const int64_t day_start = 1700000000000;
    for (int site = 0; site < 8; ++site) {
      // Two sites share a letter: site 0 gives A1, site 1 gives A2, site 5 gives C2 and site 7
      // gives D2.
      const std::string name = std::string(1, static_cast<char>('A' + site / 2)) + std::to_string(1 + site % 2);
      for (int64_t s = 0; s < 86400; ++s) {
        // Times are in milliseconds, one second apart: s = 2 gives day_start + 2000, and its
        // sample holds that time plus 12, plus 1 and plus 0.
        const int64_t t = day_start + s * 1000;
        idevice_site_timings().append("site_status", name, idevice_sample{t + 12, t + 1, t});
      }
    }
    return true;
  }();
  (void)filled;
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string reply = api_query_profiler_info();
    bytes = reply.size();
    benchmark::DoNotOptimize(bytes);
  }
  size_t samples = 0;
  for (const auto& [label, table] : idevice_site_timings().copy_all())
    for (const auto& [site, list] : table) samples += list.size();
  state.counters["samples"] = static_cast<double>(samples);
  state.counters["reply_MB"] = static_cast<double>(bytes) / 1e6;
  // Counts the samples alone, without the containers' overhead or spare capacity.
  state.counters["tables_MB"] = static_cast<double>(samples * sizeof(idevice_sample)) / 1e6;
  state.counters["peak_rss_growth_MB"] = static_cast<double>(peak_rss_kb() - rss_before) / 1024.0;
}
BENCHMARK(BM_profiler_info_one_day_eight_sites)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_job_fill_info_five_media(benchmark::State& state) {
  home();
  ka_reelin1_set(std::make_shared<bench_tape_in>("TapeIn1"));
  ka_reelin2_set(std::make_shared<bench_tape_in>("TapeIn2"));
  ka_reelout_set(std::make_shared<bench_tape_out>());
  ka_tubein_set(std::make_shared<CTubeIn>("TubeIn1", "TubeIn1"));
  ka_tubeout_set(std::make_shared<CTubeOut>("TubeOut1", "TubeOut1"));
  const std::string js = R"({"name":"bench","qty":100,"info":{)"
                         R"("TapeIn":{"any":{"capacity":500},"B":{"capacity":300}},)"
                         R"("TapeOut":{"A":{"reels":[{"qty":100},{"qty":200}]}},)"
                         R"("TubeIn":{"any":{"capacity":40}},"TubeOut":{"A":{"capacity":50,"use_capacity":false}}}})";
  for (auto _ : state) benchmark::DoNotOptimize(api_action_job_fill_info(js));
  // The media are set process-wide, so they are taken out again before another benchmark runs.
  ka_reelin1_set(nullptr);
  ka_reelin2_set(nullptr);
  ka_reelout_set(nullptr);
  ka_tubein_set(nullptr);
  ka_tubeout_set(nullptr);
}
BENCHMARK(BM_job_fill_info_five_media)->Unit(benchmark::kMicrosecond);

void BM_device_opinfo_eight_sockets(benchmark::State& state) {
  home();
  options_set_machine_io_model("M8");
  auto device = std::make_shared<CKaDevice>("A1", nullptr);
  device->conf_load();
  device->Reset();  // empty sockets, whatever the store held
  // The temporary CParcel lives only to the end of this statement; just its id goes to the socket.
  for (const auto& s : device->sockets()) s->Load(CParcel().id());
  // The query gets only a name, so the device must be registered under the same "A1".
  ka_devices_set({{"A1", device}});
  const std::optional<std::string> name = std::string("A1");
  for (auto _ : state) benchmark::DoNotOptimize(api_query_device_opinfo(name));
  state.counters["sockets"] = static_cast<double>(device->sockets().size());
  ka_devices_set({});
}
BENCHMARK(BM_device_opinfo_eight_sockets)->Unit(benchmark::kMicrosecond);

void BM_ngd_status_round_trip(benchmark::State& state) {
  home();
  const std::optional<std::string> name = std::string("B1");
  for (auto _ : state) benchmark::DoNotOptimize(api_action_ngd_status(name));
  // Cleared after the loop, so the clearing is not part of the measured time.
  home().peers.clear_log();
}
BENCHMARK(BM_ngd_status_round_trip)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace api_devices_bench

// The service modes' costs: the engine's status snapshot of a full machine (eight devices of
// eight sockets, four nozzles, a 20 x 20 tray, two tape inputs), and the centring of one socket
// through the carried camera: a GX camera on the library stand-in whose scene follows the head
// towards a mark 0.36 mm off the socket's taught place, matched by the peers' stand-in.
#include <cmath>
#include <memory>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/dll/shared_library.hpp>
#include <curl/curl.h>
#include <json/reader.h>

#include "bench_gx.h"
#include "bench_machine.h"
#include "core/json_utils.h"
#include "core/machine_models.h"
#include "device/ka_device.h"
#include "engine/bnw_cali.h"
#include "engine/bnw_everest.h"
#include "engine/bnw_links.h"
#include "engine/bnw_lists.h"
#include "head/ka_head.h"
#include "motion/ka_motion.h"
#include "options/options.h"
#include "peer_sim.h"
#include "records/db_cv.h"
#include "vision/ka_camera.h"
#include "vision/ka_vision.h"
#include "vision/visiton_t.h"

namespace {

// A tq05a in TapeIn-to-Tray with sockets "M1" .. "M8"; the carried camera a GX device of the
// library stand-in when `gx`.
struct service_bench_machine {
  explicit service_bench_machine(bool gx) : home("tq05a", "engine-service-bench-%%%%-%%%%") {
    curl_global_init(CURL_GLOBAL_ALL);
    bnw_boot_links_install();
    options_set_machine_io("TapeIn-to-Tray");
    options_set_machine_io_model("M8");
    if (gx) bench_gx_carried_camera("1280x1024");
    avatar = ka_avatar_make(machine_code());
    avatar->Create();
    avatar->Conf_Load();
    avatar->Open();
    bnw_visiton_init();
    bnw_visiton_reload();
    bnw::bnw_setup();
  }
  bench_machine_home home;
  std::shared_ptr<CKaAvatar> avatar;
};

void BM_StatusJson(benchmark::State& state) {
  static service_bench_machine machine(false);
  std::size_t members = 0;
  for (auto _ : state) {
    const Json::Value status = bnw_status_json();
    members = status.size();
    benchmark::DoNotOptimize(members);
  }
  state.counters["members"] = static_cast<double>(members);
  state.counters["snapshots_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StatusJson)->Unit(benchmark::kMicrosecond);

// The carried camera's scene after every head move: the default template's square, offset from
// the frame's centre by the head's distance from the mark over the template scale.
class scene_follower {
 public:
  scene_follower(double mark_x, double mark_y) : mark_x_(mark_x), mark_y_(mark_y) {
    scale_ = std::atof(model_row_of(machine_code())->template_scale);
    Json::Value state;
    Json::Reader().parse(control(R"({"op":"state"})"), state);
    const Json::Value& d = state["devices"][0];
    const Json::Value& r = d["region"];
    shift_x_ = r["offset_x"].asDouble() + r["width"].asDouble() / 2 - d["width"].asDouble() / 2;
    shift_y_ = r["offset_y"].asDouble() + r["height"].asDouble() / 2 - d["height"].asDouble() / 2;
    x_ = sig_head_x.connect([this](double x) { moved(&x, nullptr); });
    y_ = sig_head_y.connect([this](double y) { moved(nullptr, &y); });
  }

 private:
  static std::string control(const std::string& request) {
    using control_fn = int32_t(const char*, char*, int32_t);
    const auto lib = api_mercurius_library.get();  // held for the call
    auto& fn = lib->get<control_fn>("gxsim_control");
    char reply[1 << 16];
    fn(request.c_str(), reply, sizeof reply);
    return reply;
  }
  void moved(const double* x, const double* y) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (x) head_x_ = *x;
    if (y) head_y_ = *y;
    Json::Value scene(Json::objectValue);
    scene["op"] = "scene";
    scene["device"] = 1;
    if (std::fabs(head_x_ - mark_x_) < 4.0 && std::fabs(head_y_ - mark_y_) < 4.0) {
      scene["side"] = 128.0;
      scene["angle"] = 0.0;
      scene["dx"] = (head_x_ - mark_x_) / scale_ + shift_x_;
      scene["dy"] = (head_y_ - mark_y_) / scale_ + shift_y_;
    } else {
      scene["empty"] = true;
    }
    control(json_compact(scene));
  }

  double mark_x_, mark_y_, scale_ = 1, shift_x_ = 0, shift_y_ = 0;
  double head_x_ = 0, head_y_ = 0;
  std::mutex mutex_;
  boost::signals2::scoped_connection x_, y_;
};

void BM_CentreOneSocket(benchmark::State& state) {
  static peersim::server peers;
  static const uint16_t port = peers.add_peer("cv", "vision");
  static service_bench_machine machine(true);
  machine_conf.cv_uri = "http://127.0.0.1:" + std::to_string(port);
  db_cv_init();
  motion_set_machine_safe(true);
  const auto socket = ka_devices().at("A1")->GetSlotMap().at("M1");
  scene_follower world(200.3, 99.8);
  double measurements = 0;
  for (auto _ : state) {
    socket->set_org(200.0, 100.0, 5.0);
    peers.clear_log();
    try {
      cali_socket_result(socket, CKaVision::socket_cell);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
    measurements += static_cast<double>(peers.log().size());
  }
  state.counters["measurements"] = benchmark::Counter(measurements, benchmark::Counter::kAvgIterations);
  state.counters["error_mm"] = std::hypot(socket->x() - 200.3, socket->y() - 99.8);
  motion_set_machine_safe(false);
}
BENCHMARK(BM_CentreOneSocket)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

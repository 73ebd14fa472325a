#pragma once
// Shared by the vision object's tests: a tq05a machine with its default configuration on the
// built-in simulated card, both machine cameras opened ("fake" by default, or "usb" with a
// scriptable test driver), the template registry filled, the shared I/O service running, and
// recorders of the vision's events, signals and message boxes.
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <boost/archive/binary_iarchive.hpp>
#include <boost/serialization/string.hpp>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "config/config.h"
#include "core/botex.h"
#include "core/io_service.h"
#include "core/message_box.h"
#include "motion/api_comizoa.h"
#include "motion/motioninit_util.h"
#include "options/options_test_util.h"
#include "support/expect.h"
#include "support/log_capture.h"
#include "vision/ka_carried_camera.h"
#include "vision/ka_fixed_camera.h"
#include "vision/ka_vision.h"
#include "vision/visiton_t.h"

namespace vision_test {

// How a scripted test driver answers its grabs.
enum class grab_mode { frame, botex, standard, unknown };

// A test driver bound through cam::new_camera: it records its configure calls and answers
// each grab with its frame or the failure it is told.
class scripted_cam : public IAdvCam {
 public:
  explicit scripted_cam(cv::Mat frame) : frame_(std::move(frame)) {}
  std::string name() override { return "Scripted"; }
  int open() override { return 0; }
  int configure(const std::string& scenario) override {
    std::lock_guard<std::mutex> lock(mutex_);
    configured_.push_back(scenario);
    return 0;
  }
  int close() override { return 0; }
  cv::Mat grab() override {
    ++grabs;
    switch (mode.load()) {
      case grab_mode::botex:
        BOTEX_THROW(BE_GENERIC, botex_info_json("snapshot fault"));
      case grab_mode::standard:
        throw std::runtime_error("sensor unplugged");
      case grab_mode::unknown:
        throw 42;
      case grab_mode::frame:
        break;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return frame_.clone();
  }
  std::vector<std::string> configured() {
    std::lock_guard<std::mutex> lock(mutex_);
    return configured_;
  }
  std::atomic<grab_mode> mode{grab_mode::frame};
  std::atomic<int> grabs{0};

 private:
  std::mutex mutex_;
  cv::Mat frame_;
  std::vector<std::string> configured_;
};

// A frame of one colour, so a test sees which camera it came from.
inline cv::Mat plain_frame(uchar blue, int cols = 512, int rows = 512) {
  return cv::Mat(rows, cols, CV_8UC3, cv::Scalar(blue, 50, 50));
}

// The fields of a VISION_SIG payload, read back in the order they were written.
template <typename... T>
std::tuple<T...> unpack(const std::string& payload) {
  std::istringstream is(payload, std::ios::in | std::ios::binary);
  boost::archive::binary_iarchive ar(is);
  std::tuple<T...> out;
  std::apply([&ar](auto&... field) { (ar >> ... >> field); }, out);
  return out;
}
using state_t = std::tuple<bool, std::string, std::string, int32_t, int32_t, double, double>;
using result_t = std::tuple<double, double, double, bool, double>;
inline state_t state_of(const std::string& payload) {
  return unpack<bool, std::string, std::string, int32_t, int32_t, double, double>(payload);
}
inline result_t result_of(const std::string& payload) { return unpack<double, double, double, bool, double>(payload); }

// Every event of one vision object, every frame and every end of the live view, every box.
class recorder {
 public:
  explicit recorder(CKaVision& vision) {
    events_conn = vision.sig.connect([this](sig_s<VISION_SIG> s) {
      std::lock_guard<std::mutex> lock(mutex);
      events.emplace_back(static_cast<int>(s.code), s.text);
    });
    frame_conn = vision_frame_sig.connect([this](const cv::Mat& c, const cv::Mat& t, const cv::Point2d& scale) {
      std::lock_guard<std::mutex> lock(mutex);
      frames.push_back({c, t, scale});
    });
    end_conn = vision_frame_end_sig.connect([this] { ++ends; });
    scenario_conn = vision_scenario_sig.connect([this](CKaVision::SCENARIO s) {
      std::lock_guard<std::mutex> lock(mutex);
      events.emplace_back(-1 - static_cast<int>(s), std::string());
    });
    message_box_set_presenter([this](const std::string& title, const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex);
      boxes.emplace_back(title, text);
    });
  }
  ~recorder() { message_box_set_presenter(nullptr); }

  struct frame_t {
    cv::Mat capture, templ;
    cv::Point2d scale;
  };
  size_t frame_count() {
    std::lock_guard<std::mutex> lock(mutex);
    return frames.size();
  }
  frame_t last_frame() {
    std::lock_guard<std::mutex> lock(mutex);
    return frames.back();
  }
  // The payloads of one event code, in order.
  std::vector<std::string> payloads(VISION_SIG code) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    for (const auto& [c, text] : events)
      if (c == static_cast<int>(code)) out.push_back(text);
    return out;
  }
  // The event codes in order; a scenario signal shows as -1 - scenario.
  std::vector<int> codes() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<int> out;
    for (const auto& e : events) out.push_back(e.first);
    return out;
  }
  std::vector<std::pair<std::string, std::string>> all_boxes() {
    std::lock_guard<std::mutex> lock(mutex);
    return boxes;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex);
    events.clear();
    frames.clear();
    boxes.clear();
  }

  std::atomic<int> ends{0};

 private:
  std::mutex mutex;
  std::vector<std::pair<int, std::string>> events;
  std::deque<frame_t> frames;
  std::vector<std::pair<std::string, std::string>> boxes;
  boost::signals2::scoped_connection events_conn, frame_conn, end_conn, scenario_conn;
};

class VisionFixture : public testing::Test {
 public:
  options_test::env env{"tq05a"};
  std::shared_ptr<CKaCamera> carried, fixed;
  std::shared_ptr<scripted_cam> carried_driver, fixed_driver;  // set by use_scripted
  std::shared_ptr<CKaVision> vision;
  // The vision queue the links hand out; none unless a test makes one.
  std::shared_ptr<CProcQueue> queue;

  void SetUp() override {
    motioninit_test::use_model_defaults();
    machine_conf.comizoa_mounted = "fake";
    comizoa_fake_load();
    open_cameras("fake", "fake");
    bnw_visiton_init();
    io_service_start();
    vision = std::make_shared<CKaVision>();
  }
  void TearDown() override {
    vision.reset();
    vision_links_install({});
    io_service_stop();
    io_service_thread_join();
    carried.reset();
    fixed.reset();
    visiton_release();
    cam::new_camera = nullptr;
  }

  // Opens both machine cameras with these driver words; "usb" gets scripted drivers whose
  // frames are blue 200 (carried) and blue 20 (fixed).
  void open_cameras(const std::string& carried_word, const std::string& fixed_word) {
    cam::carried_camera_id = [] { return std::optional<int>(1); };
    cam::fixed_camera_id = [] { return std::optional<int>(2); };
    cam::new_camera = [this](int id, uint32_t, uint32_t) -> std::unique_ptr<IAdvCam> {
      // The machine camera owns the driver; the test keeps a view of it while the camera lives.
      auto driver = std::make_unique<scripted_cam>(plain_frame(id == 1 ? 200 : 20));
      (id == 1 ? carried_driver : fixed_driver) = std::shared_ptr<scripted_cam>(driver.get(), [](scripted_cam*) {});
      return driver;
    };
    machine_conf.camera_carried_size = "512x512";
    machine_conf.camera_fixed_size = "512x512";
    machine_conf.camera_carried_mounted = carried_word;
    machine_conf.camera_fixed_mounted = fixed_word;
    carried = std::make_shared<CKaCarriedCamera>();
    fixed = std::make_shared<CKaFixedCamera>();
    carried->Open();
    fixed->Open();
    install_links();
  }
  void install_links() {
    std::weak_ptr<CKaCamera> c = carried, f = fixed;
    vision_links_install({[c] { return c.lock(); }, [f] { return f.lock(); }, [this] { return queue; }});
  }
};

}  // namespace vision_test

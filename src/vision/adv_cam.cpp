#include "vision/adv_cam.h"

#include <time.h>

#include <random>

#include <opencv2/imgproc.hpp>

#include "core/botex.h"
#include "core/debug.h"

void draw_dark_square(cv::Mat& frame, float centre_x, float centre_y, float width, float height, float angle) {
  const cv::RotatedRect square(cv::Point2f(centre_x, centre_y), cv::Size2f(width, height), angle);
  cv::Point2f corners[4];
  square.points(corners);
  cv::Point pts[4];
  for (int i = 0; i < 4; ++i) pts[i] = cv::Point(cvRound(corners[i].x), cvRound(corners[i].y));
  cv::fillConvexPoly(frame, pts, 4, cv::Scalar(10, 10, 10), cv::LINE_8, 0);
}

namespace {

// One generator for every fake camera, with its standard default seed, for the life of the
// process; several threads may grab at once.
struct fake_generator {
  std::mutex mutex;
  std::mt19937 engine;
};

fake_generator& generator() {
  static fake_generator g;
  return g;
}

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

thread_local double drawing_ms = 0;

// Adds the time from its making to its end to this thread's drawing time.
struct drawing_clock {
  const double started = thread_cpu_ms();
  ~drawing_clock() { drawing_ms += thread_cpu_ms() - started; }
};

}  // namespace

double CFakeCam::drawing_cpu_ms() { return drawing_ms; }

cv::Mat CFakeCam::grab() {
  const drawing_clock clock;
  cv::Mat img(512, 512, CV_8UC3, cv::Scalar(255, 255, 255));
  int angle = 0, dy = 0, dx = 0;
  {
    auto& g = generator();
    std::lock_guard<std::mutex> lock(g.mutex);
    angle = std::uniform_int_distribution<int>(-20, 20)(g.engine);
    dy = std::uniform_int_distribution<int>(-6, 6)(g.engine);
    dx = std::uniform_int_distribution<int>(-6, 6)(g.engine);
  }
  draw_dark_square(img, 256.0f + dx, 256.0f + dy, square_width, square_height, static_cast<float>(angle));
  return img;
}

namespace {

struct webcam_capture_link {
  std::mutex mutex;
  std::function<std::unique_ptr<IVideoCapture>()> make;
};

webcam_capture_link& capture_link() {
  static webcam_capture_link link;
  return link;
}

}  // namespace

void webcam_capture_link_install(std::function<std::unique_ptr<IVideoCapture>()> make) {
  auto& link = capture_link();
  std::lock_guard<std::mutex> lock(link.mutex);
  link.make = std::move(make);
}

CWebcam::CWebcam() = default;

CWebcam::~CWebcam() = default;

int CWebcam::open() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!capture_) {
    std::function<std::unique_ptr<IVideoCapture>()> make;
    {
      auto& link = capture_link();
      std::lock_guard<std::mutex> link_lock(link.mutex);
      make = link.make;
    }
    if (!make) {
      BOT_LOG(warning) << "webcam: this program has no video capture.";
      return -1;
    }
    capture_ = make();
    // The capture's maker has said why it has none.
    if (!capture_) return -1;
  }
  return capture_->open(0) ? 0 : -1;
}

int CWebcam::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (capture_) capture_->release();
  return 0;
}

cv::Mat CWebcam::grab() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A botex rather than a bare text: the live view's worker catches botex and standard
  // exceptions only.
  if (!capture_ || !capture_->is_opened()) BOTEX_THROW(BE_GENERIC, botex_info_json("webcam is not opened."));
  cv::Mat frame;
  capture_->read(frame);
  return frame;
}

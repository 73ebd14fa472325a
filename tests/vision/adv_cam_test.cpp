// The synthetic and the web camera: the synthetic frame's content and variation and grabs from
// several threads. The web camera's own tests, which need the image library's video input, are in
// webcam_test.cpp.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <thread>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "adv_cam_test_util.h"
#include "options/options_test_util.h"
#include "vision/adv_cam.h"

namespace {

// What one synthetic frame shows; `clean` is false with a message when it breaks a rule.
struct square_seen {
  bool clean = true;
  std::string why;
  cv::Point2f centre;
  double angle = 0;  // in (-45, 45]
};

// Whether each row of the mask holds at most one unbroken run of set pixels. A run starts at a
// set pixel whose left neighbour is clear; the library counts the starts of each row, so no
// loop over the pixels runs in this (instrumented) test code. Functions with output arrays
// rather than matrix expressions: the library sets up its expression operators lazily in
// code the thread sanitizer cannot see, which it then reports from two grabbing threads.
bool one_run_per_row(const cv::Mat& mask) {
  cv::Mat left(mask.size(), mask.type(), cv::Scalar(0));
  const int w = mask.cols - 1;
  if (w > 0) mask(cv::Rect(0, 0, w, mask.rows)).copyTo(left(cv::Rect(1, 0, w, mask.rows)));
  cv::Mat starts, per_row;
  cv::bitwise_not(left, left);
  cv::bitwise_and(mask, left, starts);
  cv::reduce(starts, per_row, 1, cv::REDUCE_SUM, CV_32S);
  double most = 0;
  cv::minMaxLoc(per_row, nullptr, &most);
  return most <= 255;
}

square_seen look_at(const cv::Mat& frame) {
  square_seen s;
  auto fail = [&s](const std::string& why) {
    s.clean = false;
    s.why = why;
    return s;
  };
  if (frame.rows != 512 || frame.cols != 512 || frame.type() != CV_8UC3) return fail("not a 512 x 512 BGR frame");
  // The whole-frame buffers are kept per thread: a fresh large block per frame costs more under
  // the sanitizers than the looking itself.
  thread_local cv::Mat dark, light;
  thread_local std::vector<cv::Point> pts;
  cv::inRange(frame, cv::Scalar(10, 10, 10), cv::Scalar(10, 10, 10), dark);
  cv::inRange(frame, cv::Scalar(255, 255, 255), cv::Scalar(255, 255, 255), light);
  const int n_dark = cv::countNonZero(dark);
  if (n_dark + cv::countNonZero(light) != 512 * 512) return fail("a pixel of another colour");
  // 128 x 128, the rounded corners and the filled outline adding about one pixel all round.
  if (std::abs(n_dark - 128 * 128) > 4 * 130) return fail("dark area " + std::to_string(n_dark));

  cv::findNonZero(dark, pts);
  const cv::Rect box = cv::boundingRect(pts);
  if (box.x <= 0 || box.y <= 0 || box.br().x >= 512 || box.br().y >= 512) return fail("touches the border");
  // Every dark pixel lies in the box, so its regions and runs are those of the whole frame.
  const cv::Mat inside = dark(box);
  cv::Mat labels;
  if (cv::connectedComponents(inside, labels, 8) != 2) return fail("more than one dark region");
  // Convex as far as pixels go: every row and every column holds one unbroken run.
  cv::Mat columns;
  cv::transpose(inside, columns);
  if (!one_run_per_row(inside) || !one_run_per_row(columns)) return fail("not convex");

  const cv::RotatedRect r = cv::minAreaRect(pts);
  s.centre = r.center;
  s.angle = std::fmod(r.angle, 90.0);
  if (s.angle > 45) s.angle -= 90;
  if (s.angle <= -45) s.angle += 90;
  if (std::abs(r.center.x - 256) > 7.5 || std::abs(r.center.y - 256) > 7.5) return fail("centre off");
  if (std::abs(s.angle) > 21.5) return fail("turned too far: " + std::to_string(s.angle));
  if (std::abs(r.size.width - 128) > 3 || std::abs(r.size.height - 128) > 3) return fail("not 128 x 128");
  return s;
}

TEST(FakeCam, FramesShowOneTurnedSquareThatMoves) {
  CFakeCam cam;
  EXPECT_EQ(cam.name(), "Fake");
  EXPECT_EQ(cam.open(), 0);
  std::set<long> xs, ys, angles;
  for (int i = 0; i < 300; ++i) {
    const square_seen s = look_at(cam.grab());
    ASSERT_TRUE(s.clean) << "frame " << i << ": " << s.why;
    xs.insert(std::lround(s.centre.x));
    ys.insert(std::lround(s.centre.y));
    angles.insert(std::lround(s.angle));
  }
  EXPECT_EQ(cam.close(), 0);
  // 13 offsets and 41 angles are drawn; a few hundred frames see most of them.
  EXPECT_GE(xs.size(), 8u);
  EXPECT_GE(ys.size(), 8u);
  EXPECT_GE(angles.size(), 20u);
  EXPECT_TRUE(angles.count(0) || angles.count(1) || angles.count(-1));
  EXPECT_TRUE(*angles.begin() <= -12 && *angles.rbegin() >= 12);
}

TEST(FakeCam, TwoThreadsGrabbingAtOnceGetCleanFrames) {
  CFakeCam a, b;
  std::vector<std::string> faults[2];
  auto run = [&faults](IAdvCam& cam, int slot) {
    for (int i = 0; i < 150; ++i) {
      const square_seen s = look_at(cam.grab());
      if (!s.clean) faults[slot].push_back(s.why);
    }
  };
  std::thread t1(run, std::ref(a), 0);
  std::thread t2(run, std::ref(b), 1);
  t1.join();
  t2.join();
  EXPECT_TRUE(faults[0].empty()) << faults[0].front();
  EXPECT_TRUE(faults[1].empty()) << faults[1].front();
}

// The drawing is the stand-in's work: each thread's time in grab() is counted apart, for a
// measurement of the control's own time to take out.
TEST(FakeCam, EachThreadCountsItsOwnDrawingTime) {
  CFakeCam cam;
  const double before = CFakeCam::drawing_cpu_ms();
  cam.grab();
  const double after_one = CFakeCam::drawing_cpu_ms();
  EXPECT_GT(after_one, before);
  double other_thread = -1;
  std::thread([&] {
    const double start = CFakeCam::drawing_cpu_ms();
    for (int i = 0; i < 3; ++i) cam.grab();
    other_thread = CFakeCam::drawing_cpu_ms() - start;
  }).join();
  EXPECT_GT(other_thread, 0);
  EXPECT_EQ(CFakeCam::drawing_cpu_ms(), after_one);  // the other thread's grabs are not this one's
}

TEST(SimpleCams, ConfigureAcceptsAnyText) {
  CFakeCam fake;
  CWebcam web;
  for (const std::string scenario : {"footprint", "bare_nozzle", "no such scenario", "", "\xff\n"}) {
    EXPECT_EQ(fake.configure(scenario), 0) << scenario;
    EXPECT_EQ(web.configure(scenario), 0) << scenario;
  }
}

}  // namespace

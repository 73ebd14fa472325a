// The web camera through the image library's video input, as the boot installs it: on a machine
// without a capture device, in a program without the video capture, and grabbed from several
// threads. A program of its own, with the video capture's loader, which loads the video input's
// module (some two hundred shared libraries) when a web camera opens.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "support/expect.h"
#include "support/log_capture.h"
#include "vision/adv_cam.h"
#include "vision/webcam_capture/webcam_capture.h"

namespace {

// The image library's still-camera back end probes the USB bus for a second and leaks what it
// found, which the leak checker reports. The tests leave it out; the program keeps every back end.
void capture_without_still_cameras() { setenv("OPENCV_VIDEOIO_PRIORITY_GPHOTO2", "0", 1); }

// Installed before the first test, as the boot installs it.
class webcam_capture_environment : public testing::Environment {
 public:
  void SetUp() override { webcam_capture_install(); }
};

testing::Environment* const webcam_capture_environment_registered =
    testing::AddGlobalTestEnvironment(new webcam_capture_environment);

TEST(Webcam, WithoutADeviceOpenFailsAndGrabRaises) {
  if (boost::filesystem::exists("/dev/video0")) GTEST_SKIP() << "this machine has a capture device";
  capture_without_still_cameras();
  CWebcam cam;
  EXPECT_EQ(cam.name(), "Webcam");
  // Closing a camera that never opened is fine.
  EXPECT_EQ(cam.close(), 0);
  EXPECT_EQ(cam.open(), -1);
  for (int i = 0; i < 2; ++i) {
    const auto r = catch_any([&] { cam.grab(); });
    EXPECT_TRUE(r.botex);
    EXPECT_EQ(r.code, BE_GENERIC);
    EXPECT_EQ(r.text, "webcam is not opened.");
  }
  EXPECT_EQ(cam.close(), 0);
}

TEST(Webcam, AProgramWithoutTheVideoCaptureOpensNone) {
  webcam_capture_link_install({});
  log_capture log;
  CWebcam cam;
  EXPECT_EQ(cam.open(), -1);
  EXPECT_EQ(log.count("webcam: this program has no video capture."), 1);
  const auto r = catch_any([&] { cam.grab(); });
  EXPECT_TRUE(r.botex);
  EXPECT_EQ(r.text, "webcam is not opened.");
  EXPECT_EQ(cam.close(), 0);
  webcam_capture_install();
}

TEST(Webcam, GrabsFromSeveralThreadsWhileClosed) {
  if (boost::filesystem::exists("/dev/video0")) GTEST_SKIP() << "this machine has a capture device";
  CWebcam cam;
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (catch_any([&] { cam.grab(); }).botex) ++refused;
        if (i % 5 == 0) cam.close();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused.load(), 80);
}

}  // namespace

#pragma once
// For tests that open a web camera: a video capture that finds no device, installed before the
// first test as the boot installs the image library's. That library's video input loads some two
// hundred shared libraries at every start of every test; its own behaviour without a device is
// tested in webcam_test.cpp, a program of its own. Including this header is enough.
#include <memory>

#include <gtest/gtest.h>

#include "vision/adv_cam.h"

// Video input on a machine without a capture device: nothing opens, nothing is read.
class no_device_capture : public IVideoCapture {
 public:
  bool open(int) override { return false; }
  bool is_opened() override { return false; }
  void release() override {}
  bool read(cv::Mat& frame) override {
    frame = cv::Mat();
    return false;
  }
};

class no_device_capture_environment : public testing::Environment {
 public:
  void SetUp() override {
    webcam_capture_link_install([] { return std::make_unique<no_device_capture>(); });
  }
};

inline testing::Environment* const no_device_capture_environment_registered =
    testing::AddGlobalTestEnvironment(new no_device_capture_environment);

#pragma once
// For tests that open a web camera: the image library's still-camera back end probes the
// USB bus for a second and leaks what it found, which the leak checker reports. The tests
// leave it out; the program keeps every back end.
#include <cstdlib>

#include <gtest/gtest.h>

#include "vision/webcam_capture/webcam_capture.h"

inline void capture_without_still_cameras() { setenv("OPENCV_VIDEOIO_PRIORITY_GPHOTO2", "0", 1); }

// Web cameras open through the image library's video input, installed before the first test as
// the boot installs it. Including this header is enough.
class webcam_capture_environment : public testing::Environment {
 public:
  void SetUp() override { webcam_capture_install(); }
};

inline testing::Environment* const webcam_capture_environment_registered =
    testing::AddGlobalTestEnvironment(new webcam_capture_environment);

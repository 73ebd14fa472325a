#pragma once
// For tests that open a web camera: the image library's still-camera back end probes the
// USB bus for a second and leaks what it found, which the leak checker reports. The tests
// leave it out; the program keeps every back end.
#include <cstdlib>

inline void capture_without_still_cameras() { setenv("OPENCV_VIDEOIO_PRIORITY_GPHOTO2", "0", 1); }

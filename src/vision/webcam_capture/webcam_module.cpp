// The web cameras' video capture module (libkestrane-webcam.so): the image library's video input
// behind the one entry point the program looks up when it opens its first web camera. The video
// input brings some two hundred shared libraries (its back ends) with it, which a machine without
// a web camera never loads.
#include <opencv2/videoio.hpp>

#include "vision/adv_cam.h"

namespace {

class library_video_capture : public IVideoCapture {
 public:
  bool open(int index) override { return capture_.open(index, cv::CAP_ANY); }
  bool is_opened() override { return capture_.isOpened(); }
  void release() override { capture_.release(); }
  bool read(cv::Mat& frame) override { return capture_.read(frame); }

 private:
  cv::VideoCapture capture_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) IVideoCapture* kestrane_webcam_capture_new() {
  return new library_video_capture;
}

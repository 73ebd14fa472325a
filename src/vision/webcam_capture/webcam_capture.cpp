#include "vision/webcam_capture/webcam_capture.h"

#include <memory>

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

void webcam_capture_install() {
  webcam_capture_link_install([] { return std::make_unique<library_video_capture>(); });
}

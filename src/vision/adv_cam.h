#pragma once
// The camera driver: what a machine camera (the carried camera on the head, the fixed one
// looking up at the nozzles) talks to. A machine camera creates its driver when it opens,
// by its configuration word, owns it and deletes it after close(); the vision object
// configures it for a scenario and grabs frames from it. Beside the interface live the two
// drivers that need no vendor library: the synthetic camera ("fake") and the web camera
// ("webcam"). The vendor drivers come from the camera back end.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <opencv2/core/mat.hpp>

// Fills a dark (10) square of the given size, centred at `centre` and turned by `angle`
// degrees, into a frame: the synthetic scene of the fake camera and the default template.
void draw_dark_square(cv::Mat& frame, float centre_x, float centre_y, float width, float height, float angle);

class IAdvCam {
 public:
  // Frees the driver's own members only; the owner has called close() before.
  virtual ~IAdvCam() = default;
  virtual std::string name() = 0;
  // 0 when the device is ready to grab.
  virtual int open() = 0;
  // Sets the device up for one scenario ("footprint", "socket_cell", ...); 0 when done.
  virtual int configure(const std::string& scenario) = 0;
  // Ends the device session; the owner deletes the driver right after.
  virtual int close() = 0;
  // One 8-bit frame, three channels in blue-green-red order.
  virtual cv::Mat grab() = 0;
};

// A white 512 x 512 frame with one dark 128 x 128 square, a little shifted and turned on
// every grab, so the whole vision path runs without a camera.
class CFakeCam : public IAdvCam {
 public:
  static constexpr int square_width = 128;
  static constexpr int square_height = 128;

  std::string name() override { return "Fake"; }
  int open() override { return 0; }
  int configure(const std::string&) override { return 0; }
  int close() override { return 0; }
  cv::Mat grab() override;

  // The processor time the calling thread has spent in grab() so far, in milliseconds: drawing
  // the frame is the stand-in's work, not the control's, and a measurement of the control's own
  // time takes it out by this.
  static double drawing_cpu_ms();
};

// One video input device, as the image library's video capture reads it.
class IVideoCapture {
 public:
  virtual ~IVideoCapture() = default;
  // Device `index` through whatever capture back end the library has; true when it opened.
  virtual bool open(int index) = 0;
  virtual bool is_opened() = 0;
  virtual void release() = 0;
  // False, with an empty frame, when nothing could be read.
  virtual bool read(cv::Mat& frame) = 0;
};

// Makes the web cameras' video capture (null when it has none). The image library's video input
// brings some two hundred shared libraries (video back ends), so it lives in a module of its own
// (vision/webcam_capture), whose loader the program installs at start-up and which loads when the
// first web camera opens. Until one is installed, a web camera opens as a machine without a
// capture device does. An empty function uninstalls it.
void webcam_capture_link_install(std::function<std::unique_ptr<IVideoCapture>()> make);

// Video capture device 0 through whatever capture back end the image library has.
class CWebcam : public IAdvCam {
 public:
  CWebcam();
  ~CWebcam() override;
  CWebcam(const CWebcam&) = delete;
  CWebcam& operator=(const CWebcam&) = delete;

  std::string name() override { return "Webcam"; }
  // -1 when no device could be opened (or the program has no video capture); nothing is raised.
  int open() override;
  int configure(const std::string&) override { return 0; }
  int close() override;
  // Raises BE_GENERIC "webcam is not opened." while closed; a failed read gives an empty image.
  cv::Mat grab() override;

 private:
  // The live view, a calculation and training may grab at once.
  std::mutex mutex_;
  // Made by the first open().
  std::unique_ptr<IVideoCapture> capture_;
};

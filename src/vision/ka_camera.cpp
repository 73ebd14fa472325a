#include "vision/ka_camera.h"

#include <chrono>
#include <exception>
#include <fstream>
#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <opencv2/imgproc.hpp>

#include "config/config.h"
#include "core/botex.h"
#include "core/convert.h"
#include "core/debug.h"
#include "core/locale.h"
#include "core/paths.h"
#include "motion/api_comizoa.h"
#include "vision/jpeg/image_jpeg.h"
#include "vision/visiton_t.h"

namespace cam {
std::function<int()> init;
std::function<int()> uninit;
std::function<void()> probe_cameras;
std::function<std::unique_ptr<IAdvCam>(int, uint32_t, uint32_t)> new_camera;
std::function<std::optional<int>()> fixed_camera_id;
std::function<std::optional<int>()> carried_camera_id;
std::function<std::optional<std::string>()> fixed_camera_sn;
std::function<std::optional<std::string>()> carried_camera_sn;
}  // namespace cam

CKaCamera::CKaCamera(std::string name) : name_(std::move(name)) {}

// A driver still held here was never closed; it is freed without closing the device.
CKaCamera::~CKaCamera() = default;

void CKaCamera::OpenDriver(const std::string& size_text, const std::string& word,
                           const std::function<std::optional<int>()>& device_id, const std::string& word_error) {
  // "1024x1024", "1024 X 1024", "640 480": a run of separators counts once, an edge one
  // still makes an empty part.
  std::vector<std::string> parts;
  boost::split(parts, size_text, boost::is_any_of("xX "), boost::token_compress_on);
  if (parts.size() != 2) BOTEX_THROW(BE_GENERIC, botex_info_json("abnormal camera size."));
  const int width = conv::stoi(parts[0]);
  const int height = conv::stoi(parts[1]);

  std::unique_ptr<IAdvCam> driver;
  if (word == "webcam") {
    driver = std::make_unique<CWebcam>();
  } else if (word == "fake") {
    driver = std::make_unique<CFakeCam>();
  } else if (word == "usb") {
    // The back end's probe has failed the start when a "usb" camera was not paired.
    const int index = conv::value(device_id());
    driver = cam::new_camera(index, static_cast<uint32_t>(width), static_cast<uint32_t>(height));
  } else {
    BOTEX_THROW(BE_GENERIC, botex_info_json(translate_text(word_error, word)));
  }

  // Kept even when open() throws, so that the next Close() closes and deletes it; a
  // non-zero result shows itself at the first grab.
  driver_ = std::move(driver);
  driver_->open();
}

int CKaCamera::Close() {
  if (!driver_) return 0;
  driver_->close();
  driver_.reset();
  return 0;
}

int CKaCamera::Configure(const std::string& scenario) {
  if (!driver_) return 0;
  return driver_->configure(scenario);
}

int CKaCamera::SetLight(int32_t channel, bool on) {
  if (IsLightOn() == on) return 0;
  return _cmmDoPutOne(channel, on ? 1 : 0);
}

bool CKaCamera::ReadLight(int32_t channel) {
  // The read's status is not looked at: a refused read leaves 0, which answers off.
  int32_t value = 0;
  _cmmDoGetOne(channel, &value);
  return value == 1;
}

int CKaCamera::Train(const std::shared_ptr<visiton_t>& visiton, int32_t width, int32_t height) {
  if (!driver_) return -1;
  const cv::Mat frame = driver_->grab();

  cv::Mat grey;
  try {
    if (frame.channels() > 1)
      cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
    else
      grey = frame;
  } catch (const std::exception& e) {
    BOT_LOG(error) << e.what();
    grey = cv::Mat();
  } catch (...) {
    BOT_LOG(error) << "~";
    grey = cv::Mat();
  }

  // Outside the image the library's error goes to the caller.
  const cv::Rect centre((grey.cols - width) / 2, (grey.rows - height) / 2, width, height);
  const cv::Mat templ = grey(centre);

  if (conf_logger_severity() == 0) {
    const auto stamp = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    const std::string base = (path_output() / std::to_string(stamp)).string();
    // The saved pictures help the operator only: a failed write does not stop training.
    auto save = [](const std::string& file, const cv::Mat& image) {
      try {
        const std::vector<uint8_t> bytes = jpeg_encode(image);
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
      } catch (const cv::Exception& e) {
        BOT_LOG(warning) << "training image not written: " << e.what();
      }
    };
    save(base + ".capture.jpg", grey);
    save(base + ".templ.jpg", templ);
  }

  visiton->set_templ(templ);
  return 0;
}

#include "vision/camera_hv1351.h"

#include <locale>
#include <new>
#include <vector>

#include <boost/algorithm/string/trim.hpp>
#include <opencv2/imgproc.hpp>

#include "config/config.h"
#include "core/botex.h"
#include "core/debug.h"
#include "core/locale.h"
#include "options/options.h"
#include "vision/api_hv1351.h"
#include "vision/camera_pairing.h"

namespace {

constexpr size_t frame_bytes = CAdvCameraHV1351::frame_side * CAdvCameraHV1351::frame_side;
// A serial number longer than this is no serial number: the library's answer is not trusted.
constexpr int32_t serial_max = 4096;

[[noreturn]] void fail(const char* info) { BOTEX_THROW(BE_GENERIC, botex_info_json(translate_text(info))); }

// The probe's failure text: three pieces, each translated on its own.
[[noreturn]] void fail_library(const char* condition) {
  BOTEX_THROW(BE_GENERIC, botex_info_json(translate("Botex") + translate(" / ") + translate(condition)));
}

camera_pairing pairing;

}  // namespace

// The size is taken for the interface's sake: the driver always works at 512 x 512.
CAdvCameraHV1351::CAdvCameraHV1351(int32_t device, uint32_t, uint32_t) : device_(device) {}

int CAdvCameraHV1351::open() {
  std::lock_guard<std::mutex> lock(hv::hv_mutex);
  if (!buffer_) {
    buffer_.reset(new (std::nothrow) uint8_t[frame_bytes]);
    if (!buffer_) fail("No enough memory.");
  }
  hv_handle handle = nullptr;
  if (BeginHVDevice(device_, &handle) != hv_status_ok) fail("status != STATUS_OK");
  handle_ = handle;
  return 0;
}

int CAdvCameraHV1351::configure(const std::string& scenario) {
  std::lock_guard<std::mutex> lock(hv::hv_mutex);
  const hv_handle h = handle_.value_or(nullptr);
  HVSetResolution(h, 1);
  // The only status looked at: until the window holds, a snapshot would be larger than the buffer.
  if (HVSetOutputWindow(h, 64, 0, frame_side, frame_side) == hv_status_ok) window_set_ = true;
  HVADCControl(h, 0, 1);
  for (hv_param p : {0x10, 0x11, 0x12, 0x13}) HVAGCControl(h, p, 8);
  HVSetBlanking(h, 0, 0);
  HVSetSnapSpeed(h, conf_camera_speed());
  const int32_t exposure = hv::scenario_exposure(scenario);
  HVAECControl(h, 1, exposure);
  return 0;
}

int CAdvCameraHV1351::close() {
  std::lock_guard<std::mutex> lock(hv::hv_mutex);
  if (handle_ && EndHVDevice(*handle_) != hv_status_ok) fail("status != STATUS_OK");
  // A grab still running keeps the buffer until it has returned.
  std::lock_guard<std::mutex> grabbing(grab_mutex_);
  buffer_.reset();
  handle_.reset();
  window_set_ = false;
  return 0;
}

cv::Mat CAdvCameraHV1351::grab() {
  std::lock_guard<std::mutex> lock(grab_mutex_);
  if (!buffer_) fail("Internal camera memory issue;");
  // Opened but never begun, the library would get no device; before the window is set, it
  // would write a frame of its own size into the buffer.
  if (!handle_ || !window_set_) fail("Failed to capture image.");
  uint8_t* list[1] = {buffer_.get()};
  if (HVSnapShot(*handle_, list, 1) != hv_status_ok) fail("Failed to capture image.");
  const cv::Mat view(frame_side, frame_side, CV_8UC1, buffer_.get());
  cv::Mat frame;
  cv::cvtColor(view, frame, cv::COLOR_GRAY2BGR);
  return frame;
}

namespace hv {

std::mutex hv_mutex;
std::map<int, std::string> serials;

int32_t scenario_exposure(const std::string& scenario) { return options_vision_scenario_et(scenario); }

int hv_init() {
  scope_tracer tracer("hv::hv_init");
  api_hv1351_load();
  return 0;
}

int hv_uninit() {
  scope_tracer tracer("hv::hv_uninit");
  api_hv1351_unload();
  return 0;
}

void probe_cameras() {
  scope_tracer tracer("hv::probe_cameras");
  pairing = camera_pairing();
  serials.clear();
  int32_t total = 0;
  if (HVGetDeviceTotal(&total) != hv_status_ok) fail_library("HVGetDeviceTotal != STATUS_OK");
  for (int32_t i = 1; i <= total; ++i) {
    hv_handle handle = nullptr;
    if (BeginHVDevice(i, &handle) != hv_status_ok) fail_library("status != STATUS_OK");
    int32_t length = 0;
    if (HVGetDeviceInfo(handle, hv_info_serial_number, nullptr, &length) != hv_status_ok || length < 0 ||
        length > serial_max) {
      EndHVDevice(handle);
      fail_library("status != STATUS_OK");
    }
    std::vector<char> buffer(static_cast<size_t>(length) + 1, 0);
    int32_t size = length;
    if (HVGetDeviceInfo(handle, hv_info_serial_number, buffer.data(), &size) != hv_status_ok) {
      EndHVDevice(handle);
      fail_library("status != STATUS_OK");
    }
    EndHVDevice(handle);
    buffer[static_cast<size_t>(length)] = 0;
    std::string sn(buffer.data());
    BOT_LOG(debug) << "Camera Serial Number is [" << sn << "] at : " << i;
    boost::algorithm::trim(sn, std::locale());
    serials[i] = sn;
  }
  camera_pair(serials, pairing);
  camera_check_pairing(pairing, camera_check_order::hv);
}

std::unique_ptr<IAdvCam> new_camera(int index, uint32_t width, uint32_t height) {
  scope_tracer tracer("hv::new_camera");
  return std::make_unique<CAdvCameraHV1351>(index, width, height);
}

std::optional<int> fixed_camera_id() { return pairing.fixed_id; }
std::optional<int> carried_camera_id() { return pairing.carried_id; }
std::optional<std::string> fixed_camera_sn() { return pairing.fixed_sn; }
std::optional<std::string> carried_camera_sn() { return pairing.carried_sn; }

}  // namespace hv

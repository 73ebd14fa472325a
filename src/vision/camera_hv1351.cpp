#include "vision/camera_hv1351.h"

#include <condition_variable>
#include <locale>
#include <thread>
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

struct CAdvCameraHV1351::snapper {
  explicit snapper(int32_t device) : device(device) {}
  const int32_t device;  // for the log
  std::unique_ptr<uint8_t[]> buffer;  // written by the thread only while a snapshot is asked for
  std::mutex mutex;
  std::condition_variable wake;  // the thread: a snapshot asked for, or the end
  std::condition_variable done;  // the grab: the snapshot has come back
  uint64_t asked = 0;            // snapshots asked for
  uint64_t answered = 0;         // snapshots come back; behind `asked` while one runs
  hv_handle handle = nullptr;    // the handle of the snapshot asked for
  int32_t status = 0;            // the library's status of the last snapshot come back
  bool ending = false;
  bool silent = false;  // a grab gave up on its snapshot: said once, until one comes back
  std::thread thread;
};

namespace {

using snapper = CAdvCameraHV1351::snapper;

std::atomic<int64_t> snap_wait_ms{1000};
constexpr const char* silent_text = "Failed to capture image: the camera does not answer.";
// Snapshots inside the library now: while one is, the library stays loaded.
std::atomic<int> snaps_in_library{0};

void snap_loop(const std::shared_ptr<snapper>& s) {
  std::unique_lock<std::mutex> lock(s->mutex);
  for (;;) {
    s->wake.wait(lock, [&] { return s->ending || s->asked > s->answered; });
    if (s->ending) return;
    const hv_handle handle = s->handle;
    uint8_t* list[1] = {s->buffer.get()};
    ++snaps_in_library;
    lock.unlock();
    const hv_status status = HVSnapShot(handle, list, 1);
    lock.lock();
    --snaps_in_library;
    s->status = status;
    s->answered = s->asked;
    s->done.notify_all();
  }
}

// Ends the driver's snapshot thread: at once when it is idle, else once its snapshot has come
// back, within the grab's wait. A thread still inside the library after that is left to it,
// with the state it shares, since nothing can take it out.
void end_snapper(std::shared_ptr<snapper>& held) {
  if (!held) return;
  const std::shared_ptr<snapper> s = std::move(held);
  std::unique_lock<std::mutex> lock(s->mutex);
  s->ending = true;
  s->wake.notify_all();
  const bool idle = s->done.wait_for(lock, std::chrono::milliseconds(snap_wait_ms.load()),
                                     [&] { return s->answered == s->asked; });
  std::thread thread = std::move(s->thread);
  lock.unlock();
  if (!thread.joinable()) return;
  if (idle) {
    thread.join();
    return;
  }
  BOT_LOG(error) << "camera " << s->device << ": its snapshot never came back; the camera library keeps its thread.";
  thread.detach();
}

}  // namespace

// The size is taken for the interface's sake: the driver always works at 512 x 512.
CAdvCameraHV1351::CAdvCameraHV1351(int32_t device, uint32_t, uint32_t) : device_(device) {}

CAdvCameraHV1351::~CAdvCameraHV1351() { end_snapper(snapper_); }

int CAdvCameraHV1351::open() {
  std::lock_guard<std::mutex> lock(hv::hv_mutex);
  if (!snapper_) {
    auto s = std::make_shared<snapper>(device_);
    s->buffer.reset(new (std::nothrow) uint8_t[frame_bytes]);
    if (!s->buffer) fail("No enough memory.");
    snapper_ = std::move(s);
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
  // Ended first: a snapshot that hangs in the device may come back with its end.
  if (handle_ && EndHVDevice(*handle_) != hv_status_ok) fail("status != STATUS_OK");
  // A grab still running keeps the buffer until it has returned.
  std::lock_guard<std::mutex> grabbing(grab_mutex_);
  end_snapper(snapper_);
  handle_.reset();
  window_set_ = false;
  return 0;
}

cv::Mat CAdvCameraHV1351::grab() {
  std::lock_guard<std::mutex> lock(grab_mutex_);
  if (!snapper_) fail("Internal camera memory issue;");
  // Opened but never begun, the library would get no device; before the window is set, it
  // would write a frame of its own size into the buffer.
  if (!handle_ || !window_set_) fail("Failed to capture image.");
  snapper& s = *snapper_;
  std::unique_lock<std::mutex> snap_lock(s.mutex);
  // The last snapshot has not come back: the camera is still silent, as the log has said.
  if (s.asked > s.answered) fail(silent_text);
  if (!s.thread.joinable()) s.thread = std::thread(snap_loop, snapper_);
  s.handle = *handle_;
  const uint64_t number = ++s.asked;
  s.wake.notify_all();
  const int64_t wait_ms = snap_wait_ms.load();
  if (!s.done.wait_for(snap_lock, std::chrono::milliseconds(wait_ms), [&] { return s.answered >= number; })) {
    s.silent = true;
    snap_lock.unlock();
    BOT_LOG(error) << "camera " << device_ << ": no snapshot within " << wait_ms
                   << " ms; its grabs fail while it is silent.";
    fail(silent_text);
  }
  if (s.silent) {
    s.silent = false;
    BOT_LOG(warning) << "camera " << device_ << " answers again.";
  }
  if (s.status != hv_status_ok) fail("Failed to capture image.");
  // The thread writes the buffer only while a snapshot is asked for, and only this grab asks.
  const cv::Mat view(frame_side, frame_side, CV_8UC1, s.buffer.get());
  cv::Mat frame;
  cv::cvtColor(view, frame, cv::COLOR_GRAY2BGR);
  return frame;
}

namespace hv {

std::mutex hv_mutex;
std::map<int, std::string> serials;

int32_t scenario_exposure(const std::string& scenario) { return options_vision_scenario_et(scenario); }

void set_snap_wait(std::chrono::milliseconds wait) { snap_wait_ms.store(wait.count()); }

int hv_init() {
  scope_tracer tracer("hv::hv_init");
  api_hv1351_load();
  return 0;
}

int hv_uninit() {
  scope_tracer tracer("hv::hv_uninit");
  // A snapshot that never came back holds the library anyway; kept bound too, so that the
  // camera's close can still end its session in it.
  if (snaps_in_library.load() > 0) {
    BOT_LOG(warning) << "the HV camera library stays loaded: a snapshot is still inside it.";
    return 0;
  }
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

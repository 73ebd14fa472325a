/*
 * Drives GX cameras through the run-time bound library. The back end part starts the library,
 * numbers the devices from 1 and pairs their serials with the configured cameras; a driver made
 * for such a number is opened, configured, grabbed from and closed, in that order. Frames arrive
 * by callback: a grab notes its number in the driver's frame slot, triggers the camera and waits,
 * while the callback finds the slot by its token, stores the converted image and wakes the grab.
 * The slot's mutex guards what the two share.
 */
#include "vision/camera_mercurius.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <map>
#include <vector>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "config/config.h"
#include "core/botex.h"
#include "core/debug.h"
#include "core/locale.h"
#include "options/options.h"
#include "vision/api_mercurius.h"
#include "vision/camera_pairing.h"

// One lock for every driver's grabs, so a second camera is triggered only after the first grab has
// ended.
std::mutex mer_grab_mutex;

namespace {

using steady = std::chrono::steady_clock;
// How long a grab waits for its frame; tests on a loaded machine stretch it.
std::atomic<int64_t> frame_wait_ms{1000};
constexpr uint32_t list_timeout_ms = 1000;

// Doubles in their shortest decimal form ("1000000", "0.5", "24").
std::string number(double v) { return fmt::format("{}", v); }

template <typename... Args>
[[noreturn]] void fail(const char* text, const Args&... args) {
  BOTEX_THROW(BE_GENERIC, botex_info_json(translate_text(text, args...)));
}

// A text field of a device record, read no further than the field's end.
template <size_t N>
std::string field(const char (&text)[N]) {
  return std::string(text, strnlen(text, N));
}

camera_pairing pairing;

// The slots of the living drivers by their token. Never destroyed: the library's thread may
// still deliver a frame while the process's statics go.
struct slot_registry {
  std::mutex mutex;
  std::map<uintptr_t, std::shared_ptr<mer::frame_slot>> slots;
  // Counted up before use, so tokens start at 1 and are not given twice; a late frame of a
  // destroyed driver finds no slot instead of another driver's.
  uintptr_t last_token = 0;
};
slot_registry& registry() {
  static auto* r = new slot_registry;
  return *r;
}

uintptr_t enter_slot(std::shared_ptr<mer::frame_slot> slot) {
  slot_registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const uintptr_t token = ++r.last_token;
  r.slots.emplace(token, std::move(slot));
  return token;
}

// Hands out shared ownership, so the callback can finish with the slot although its driver is
// destroyed meanwhile.
std::shared_ptr<mer::frame_slot> slot_of(const void* user_param) {
  slot_registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const auto it = r.slots.find(reinterpret_cast<uintptr_t>(user_param));
  return it == r.slots.end() ? nullptr : it->second;
}

}  // namespace

Mercurius::Mercurius(int32_t index, uint32_t width, uint32_t height)
    : index_(index),
      width_(width),
      height_(height),
      slot_(std::make_shared<mer::frame_slot>(index)),
      token_(enter_slot(slot_)) {}

// Only takes the slot out of the registry; stopping the camera and closing the device is close()'s
// work.
Mercurius::~Mercurius() {
  slot_registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.slots.erase(token_);
}

// Opens the device by its place in the library's list and starts acquisition last, when the
// region, the trigger and the callback are in place.
int Mercurius::open() {
  uint32_t count = 0;
  const gx_status listed = GXUpdateDeviceList(&count, list_timeout_ms);
  if (listed != gx_status_ok || count == 0)
    fail("Found a camera problem: GXUpdateDeviceList() failed, code: {1}.", listed);
  // Ids start at 1, as probe_cameras numbers them.
  if (index_ <= 0) fail("Found a camera problem: Daheng camera index error: index == {1}.", index_);

  BOT_LOG(debug) << "opening camera: " << index_;
  // param keeps a pointer into this string, so it has to live until GXOpenDevice has returned.
  const std::string content = std::to_string(index_);
  gx_open_param param{content.c_str(), GX_OPEN_INDEX, GX_ACCESS_EXCLUSIVE};
  gx_handle handle = nullptr;
  if (const gx_status s = GXOpenDevice(&param, &handle); s != gx_status_ok)
    fail("Found a camera problem: GXOpenDevice() failed, code: {1}. with camera id: {2}", s, content);
  // Kept before the steps below can fail, so that close() has a handle after a failed open.
  handle_ = handle;

  auto get_int = [&](gx_feature f) {
    int64_t v = 0;
    if (const gx_status s = GXGetInt(handle, f, &v); s != gx_status_ok)
      fail("Found a camera problem: GXGetInt() failed, code: {1}.", s);
    return v;
  };
  const int64_t sensor_width = get_int(GX_INT_SENSOR_WIDTH);
  const int64_t sensor_height = get_int(GX_INT_SENSOR_HEIGHT);
  // Centres the window: a 1292-pixel sensor and a width of 512 give 390, which clearing the low
  // four bits below lowers to 384, the next multiple of 16 down.
  int64_t ox = (sensor_width - static_cast<int64_t>(width_)) / 2;
  int64_t oy = (sensor_height - static_cast<int64_t>(height_)) / 2;
  BOT_LOG(debug) << "width:" << sensor_width << "/" << width_ << "/" << ox;
  BOT_LOG(debug) << "height:" << sensor_height << "/" << height_ << "/" << oy;
  // The camera takes offsets only in steps of 16 and 2 pixels.
  if (ox != (ox & ~int64_t{0xf})) {
    ox &= ~int64_t{0xf};
    BOT_LOG(warning) << "ox != ox & 0xfffffff0";
  }
  if (oy != (oy & ~int64_t{1})) {
    oy &= ~int64_t{1};
    BOT_LOG(warning) << "oy != oy & 0xfffffffe";
  }

  // The offsets go to 0 first, so that the new size fits whatever region was set before.
  const std::pair<gx_feature, int64_t> region[] = {{GX_INT_OFFSET_X, 0},      {GX_INT_OFFSET_Y, 0},
                                                   {GX_INT_WIDTH, width_},    {GX_INT_HEIGHT, height_},
                                                   {GX_INT_OFFSET_X, ox},     {GX_INT_OFFSET_Y, oy}};
  for (const auto& [feature, value] : region)
    if (const gx_status s = GXSetInt(handle, feature, value); s != gx_status_ok)
      fail("Found a camera problem: GXSetInt() failed, code: {1}.", s);

  // Continuous acquisition, one frame per software trigger; a refusal shows in the read-back.
  GXSetEnum(handle, GX_ENUM_ACQUISITION_MODE, 2);
  GXSetEnum(handle, GX_ENUM_TRIGGER_MODE, 1);
  GXSetEnum(handle, GX_ENUM_TRIGGER_SOURCE, 0);
  for (gx_feature f : {GX_ENUM_ACQUISITION_MODE, GX_ENUM_TRIGGER_MODE}) {
    int64_t v = -1;
    if (const gx_status s = GXGetEnum(handle, f, &v); s != gx_status_ok)
      fail("Found a camera problem: GXGetEnum() failed, code: {1}.", s);
  }

  if (get_int(GX_INT_PAYLOAD_SIZE) < 1) fail("Found a camera problem: GXGetInt() failed, code: {1}.", 0);
  // Registered before acquisition starts, so no frame comes while the callback is missing. The
  // user parameter is the slot's token, not a pointer, and comes back in frame->user_param.
  if (const gx_status s = GXRegisterCaptureCallback(handle, reinterpret_cast<void*>(token_), &mer::capture_callback);
      s != gx_status_ok)
    fail("Found a camera problem: GXRegisterCaptureCallback() failed, code: {1}.", s);
  if (const gx_status s = GXSendCommand(handle, GX_COMMAND_ACQUISITION_START); s != gx_status_ok)
    fail("Found a camera problem: GXSendCommand() failed, code: {1}.", s);
  return 0;
}

// Sets the gain, then the exposure, for a scenario. The ranges are read for the log and the
// failure texts; no value is clamped to them. A failure in the exposure part leaves the new gain
// in force.
int Mercurius::configure(const std::string& scenario) {
  const gx_handle handle = handle_.value_or(nullptr);
  if (const gx_status s = GXSetEnum(handle, GX_ENUM_GAIN_SELECTOR, 0); s != gx_status_ok)
    fail("Found a camera problem: GXSetEnum() failed, code: {1}.", s);

  auto range_of = [&](gx_feature f, const char* label) {
    gx_float_range range{};
    if (const gx_status s = GXGetFloatRange(handle, f, &range); s != gx_status_ok)
      fail("Found a camera problem: GXGetFloatRange() failed, code: {1}.", s);
    BOT_LOG(trace) << label << "min" << range.min << "max:" << range.max;
    return range;
  };
  auto current = [&](gx_feature f, const char* label) {
    double v = 0;
    if (const gx_status s = GXGetFloat(handle, f, &v); s != gx_status_ok)
      fail("Found a camera problem: GXGetFloat() failed, code: {1}.", s);
    BOT_LOG(debug) << label << v;
  };

  const gx_float_range gain_range = range_of(GX_FLOAT_GAIN, "gainRange,");
  current(GX_FLOAT_GAIN, "GX_FLOAT_GAIN get: ");
  const auto& gains = conf_mercurius_gains();
  const auto it = gains.find(scenario);
  // A scenario without a configured gain gets 12.0.
  const double gain = it == gains.end() ? 12.0 : it->second;
  BOT_LOG(debug) << "GX_FLOAT_GAIN set: " << gain << " for " << scenario;
  if (const gx_status s = GXSetFloat(handle, GX_FLOAT_GAIN, gain); s != gx_status_ok)
    fail("Found a camera problem: GXSetFloat() for gain failed, code: {1} [{2} < {3} < {4}].", s,
         number(gain_range.min), number(gain), number(gain_range.max));

  const gx_float_range exposure_range = range_of(GX_FLOAT_EXPOSURE_TIME, "shutterRange,");
  current(GX_FLOAT_EXPOSURE_TIME, "GX_FLOAT_EXPOSURE_TIME get: ");
  const int32_t exposure = mer::scenario_exposure(scenario);
  BOT_LOG(debug) << "GX_FLOAT_EXPOSURE_TIME set: " << exposure;
  if (const gx_status s = GXSetFloat(handle, GX_FLOAT_EXPOSURE_TIME, static_cast<double>(exposure));
      s != gx_status_ok)
    fail("Found a camera problem: GXSetFloat() for exposure time failed, code: {1} [{2} < {3} < {4}].", s,
         number(exposure_range.min), exposure, number(exposure_range.max));
  return 0;
}

// Holds for all drivers; a grab reads it as its wait begins, so a wait already running keeps its
// limit.
void mer::set_frame_wait(std::chrono::milliseconds wait) { frame_wait_ms.store(wait.count()); }

// Triggers one frame and waits for it. The slot mutex is held from the numbering to the return
// except inside the wait, which releases it so that the callback can store the frame.
cv::Mat Mercurius::grab() {
  std::lock_guard<std::mutex> grab_lock(mer_grab_mutex);
  mer::frame_slot& slot = *slot_;
  std::unique_lock<std::mutex> frame_lock(slot.mutex);
  const auto start = steady::now();
  const uint64_t grab_number = ++slot.last_grab;
  // Non-zero means a grab is waiting; the callback copies this number to image_grab, which ends
  // the wait below.
  slot.waiting = grab_number;
  slot.status = -1;
  // However the grab ends, a frame that comes after it is dropped (still under the frame lock).
  struct stop_waiting {
    mer::frame_slot& slot;
    // The guard is declared after frame_lock and so destroyed before it: waiting returns to 0
    // while the mutex is still held, also when fail throws.
    ~stop_waiting() { slot.waiting = 0; }
  } waiting{slot};
  // Sent under the frame lock: the callback cannot hand over the frame before the wait.
  if (const gx_status s = GXSendCommand(handle_.value_or(nullptr), GX_COMMAND_TRIGGER_SOFTWARE); s != gx_status_ok)
    fail("Found a camera problem: Grab failed, code: {1}.", s);
  // The number is compared, so a spurious wake-up or an image_grab left from an earlier grab does
  // not end the wait.
  if (!slot.ready.wait_until(frame_lock, start + std::chrono::milliseconds(frame_wait_ms.load()), [&] { return slot.image_grab == grab_number; }))
    fail("Found a camera problem: Grab timed out");
  if (slot.status != 0) fail("Found a camera problem: Grab failed, code: {1}.", slot.status);
  BOT_LOG(trace) << "grab used: "
                 << std::chrono::duration_cast<std::chrono::microseconds>(steady::now() - start).count();
  // The returned Mat shares its pixels with slot.image; the next good frame replaces slot.image
  // and leaves these pixels alone.
  return slot.image;
}

// Undoes open() in reverse: stop acquisition, unregister the callback, close the device. The
// handle is dropped only after all three, so after a failure a later close() starts again from the
// stop.
int Mercurius::close() {
  BOT_LOG(debug) << "~stop";
  if (!handle_) return 0;
  if (GXSendCommand(*handle_, GX_COMMAND_ACQUISITION_STOP) != gx_status_ok)
    fail("Found a camera problem: GXSendCommand() failed.");
  if (const gx_status s = GXUnregisterCaptureCallback(*handle_); s != gx_status_ok)
    fail("Found a camera problem: GXUnregisterCaptureCallback() failed, code: {1}.", s);
  if (GXCloseDevice(*handle_) != gx_status_ok) fail("Found a camera problem: GXCloseDevice() failed.");
  handle_.reset();
  return 0;
}

namespace mer {

// Takes a frame from the library. The registry lock is released before the slot lock is taken, so
// the two are not held together here.
void capture_callback(gx_frame_callback_param* frame) {
  if (!frame) return;
  const std::shared_ptr<frame_slot> slot = slot_of(frame->user_param);
  if (!slot) {
    BOT_LOG(debug) << "camera frame of an unknown device dropped.";
    return;
  }
  int32_t status = frame->status;
  cv::Mat image;
  if (status == 0) {
    // Converted outside the lock, into storage of its own: a frame handed out is never
    // written again. A record the callback cannot read counts as an incomplete frame.
    try {
      if (!frame->image_buf || frame->width < 1 || frame->height < 1) throw std::runtime_error("bad frame");
      // Wraps the library's buffer without copying, one byte per pixel and no gap between rows;
      // cvtColor then allocates the three-channel copy.
      const cv::Mat view(frame->height, frame->width, CV_8UC1, const_cast<void*>(frame->image_buf));
      cv::cvtColor(view, image, cv::COLOR_GRAY2BGR);
    } catch (const std::exception& e) {
      // Stopped here so that it does not unwind into the library; the waiting grab gets -1 and
      // fails at once instead of timing out.
      BOT_LOG(error) << "camera frame not taken: " << e.what();
      status = -1;
    }
  }
  {
    std::unique_lock<std::mutex> lock(slot->mutex);
    if (slot->waiting == 0) {
      lock.unlock();
      BOT_LOG(debug) << "camera " << slot->index << ": a frame came after its grab gave up; dropped.";
      return;
    }
    slot->image_grab = slot->waiting;
    slot->status = status;
    // A failed frame leaves the previous image in place; the grab tests the status first and does
    // not return it.
    if (status == 0) slot->image = std::move(image);
  }
  // Sent after the unlock, so the woken grab does not block on a mutex this thread still holds;
  // the local slot pointer keeps the condition variable alive.
  slot->ready.notify_all();
}

int32_t scenario_exposure(const std::string& scenario) { return options_vision_scenario_et(scenario); }

int mer_init() {
  scope_tracer tracer("mer::mer_init");
  api_mercurius_load();
  BOT_LOG(debug) << "init mercurius.";
  // If this is refused the library stays loaded, and mer_uninit still calls GXCloseLib.
  if (GXInitLib() != gx_status_ok) fail("Found a camera problem: GXInitLib() failed.");
  return 0;
}

int mer_uninit() {
  scope_tracer tracer("mer::mer_uninit");
  // Never loaded, or already unloaded: a second shutdown has nothing to do. Taken once, so that
  // an unload between the look and the call cannot make the call fail.
  const auto close_lib = GXCloseLib.get();
  if (!close_lib) return 0;
  // A refusal leaves the library loaded and bound, so mer_uninit can be called again.
  if ((*close_lib)() != gx_status_ok) fail("Found a camera problem: GXCloseLib() failed.");
  api_mercurius_unload();
  return 0;
}

void probe_cameras() {
  scope_tracer tracer("mer::probe_cameras");
  // Emptied first, so a probe that fails leaves no ids from the one before.
  pairing = camera_pairing();
  BOT_LOG(debug) << "probing usb30 cameras";
  uint32_t count = 0;
  if (GXUpdateDeviceList(&count, list_timeout_ms) != gx_status_ok)
    fail("Found a camera problem: GXUpdateDeviceList() failed.");
  BOT_LOG(debug) << fmt::format("found camera(s): {}.", count);
  // At least one record, so that the library always gets an array.
  std::vector<gx_device_base_info> records(std::max<size_t>(count, 1));
  // Size in bytes of the real records: with no device it is 0 although the array has one element.
  uint64_t size = uint64_t{count} * sizeof(gx_device_base_info);
  if (GXGetAllDeviceBaseInfo(records.data(), &size) != gx_status_ok)
    fail("Found a camera problem: GXGetAllDeviceBaseInfo() failed.");
  std::map<int, std::string> devices;
  for (uint32_t k = 0; k < count; ++k) {
    const auto& r = records[k];
    BOT_LOG(debug) << fmt::format("accessStatus[{}]: {}.", k, r.accessStatus);
    BOT_LOG(debug) << fmt::format("deviceClass[{}]: {}.", k, r.deviceClass);
    BOT_LOG(debug) << fmt::format("reserved[{}]: {}.", k, field(r.reserved));
    BOT_LOG(debug) << fmt::format("szDeviceID[{}]: {}.", k, field(r.szDeviceID));
    BOT_LOG(debug) << fmt::format("szDisplayName[{}]: {}.", k, field(r.szDisplayName));
    BOT_LOG(debug) << fmt::format("szModelName[{}]: {}.", k, field(r.szModelName));
    BOT_LOG(debug) << fmt::format("szSN[{}]: {}.", k, field(r.szSN));
    BOT_LOG(debug) << fmt::format("szUserID[{}]: {}.", k, field(r.szUserID));
    BOT_LOG(debug) << fmt::format("szVendorName[{}]: {}.", k, field(r.szVendorName));
    // The first record, k = 0, becomes id 1, the number open() later passes with GX_OPEN_INDEX.
    devices[static_cast<int>(k) + 1] = field(r.szSN);
  }
  if (count == 2) BOT_LOG(debug) << "found 2 usb30 cameras";
  if (count > 2) BOT_LOG(debug) << fmt::format("found {} usb30 cameras", count);
  camera_pair(devices, pairing);
  camera_check_pairing(pairing, camera_check_order::gx);
}

std::unique_ptr<IAdvCam> new_camera(int index, uint32_t width, uint32_t height) {
  scope_tracer tracer("mer::new_camera");
  return std::make_unique<Mercurius>(index, width, height);
}

std::optional<int> fixed_camera_id() { return pairing.fixed_id; }
std::optional<int> carried_camera_id() { return pairing.carried_id; }
std::optional<std::string> fixed_camera_sn() { return pairing.fixed_sn; }
std::optional<std::string> carried_camera_sn() { return pairing.carried_sn; }

}  // namespace mer

// The GX camera library stand-in, loaded and called through the program's own binding: opening,
// the region, the floating features, and frame delivery on the library's own thread.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/camera/camera_libraries.h"
#include "support/test_env.h"
#include "support/threads.h"
#include "support/wait.h"
#include "vision/api_mercurius.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

gx_status open_device(const char* content, int32_t open_mode, int32_t access_mode, gx_handle* h) {
  gx_open_param p{content, open_mode, access_mode};
  return GXOpenDevice(&p, h);
}

gx_handle open(int index) {
  gx_handle h = nullptr;
  EXPECT_EQ(open_device(std::to_string(index).c_str(), GX_OPEN_INDEX, GX_ACCESS_EXCLUSIVE, &h), 0);
  return h;
}

int64_t get_int(gx_handle h, gx_feature f) {
  int64_t v = -1;
  EXPECT_EQ(GXGetInt(h, f, &v), 0);
  return v;
}

// The region the driver sets for a 1280 × 1024 image on the 2448 × 2048 sensor, in its order.
void set_driver_region(gx_handle h) {
  const std::pair<gx_feature, int64_t> writes[] = {{GX_INT_OFFSET_X, 0}, {GX_INT_OFFSET_Y, 0},
                                                   {GX_INT_WIDTH, 1280}, {GX_INT_HEIGHT, 1024},
                                                   {GX_INT_OFFSET_X, 576}, {GX_INT_OFFSET_Y, 512}};
  for (auto [f, v] : writes) ASSERT_EQ(GXSetInt(h, f, v), 0) << std::hex << f << std::dec << " = " << v;
}

// What the capture callback saw, kept by the registration's user argument.
struct seen {
  int32_t status;
  int32_t width, height;
  std::thread::id thread;
  int dark_left, dark_right, dark_top, dark_bottom;
};

struct sink {
  std::mutex m;
  std::condition_variable cv;
  std::vector<seen> frames;
  std::atomic<bool> closed{false};  // set once unregistering (or closing) has returned
  std::atomic<int> after_close{0};  // callbacks that ran after that

  size_t count() {
    std::lock_guard<std::mutex> lock(m);
    return frames.size();
  }
  // Waits until n frames have come, at most a few seconds.
  bool wait_for(size_t n) {
    std::unique_lock<std::mutex> lock(m);
    return wait_scaled(cv, lock, 5s, [&] { return frames.size() >= n; });
  }
};

void on_frame(gx_frame_callback_param* p) {
  auto* s = static_cast<sink*>(p->user_param);
  if (s->closed) ++s->after_close;
  seen one{p->status, p->width, p->height, std::this_thread::get_id(), -1, -1, -1, -1};
  const auto* pixels = static_cast<const uint8_t*>(p->image_buf);
  for (int y = 0; pixels && y < p->height; ++y)
    for (int x = 0; x < p->width; ++x) {
      if (pixels[static_cast<size_t>(y) * p->width + x] != 10) continue;
      if (one.dark_left < 0 || x < one.dark_left) one.dark_left = x;
      if (x > one.dark_right) one.dark_right = x;
      if (one.dark_top < 0) one.dark_top = y;
      one.dark_bottom = y;
    }
  std::lock_guard<std::mutex> lock(s->m);
  s->frames.push_back(one);
  s->cv.notify_all();
}

// A device opened and set up as the driver sets it: region, callback, acquisition running.
gx_handle open_for_frames(int index, sink& s) {
  gx_handle h = open(index);
  set_driver_region(h);
  EXPECT_EQ(GXRegisterCaptureCallback(h, &s, on_frame), 0);
  EXPECT_EQ(GXSendCommand(h, GX_COMMAND_ACQUISITION_START), 0);
  return h;
}

Json::Value device_state(int index) { return gx_control(R"({"op":"state"})")["devices"][index - 1]; }

}  // namespace

TEST(gx_library, opening_checks_the_parameters_and_is_exclusive) {
  gx_start();
  struct {
    const char* content;
    int32_t open_mode, access_mode;
  } refused[] = {
      {"0", GX_OPEN_INDEX, GX_ACCESS_EXCLUSIVE},  {"3", GX_OPEN_INDEX, GX_ACCESS_EXCLUSIVE},
      {"1x", GX_OPEN_INDEX, GX_ACCESS_EXCLUSIVE}, {"", GX_OPEN_INDEX, GX_ACCESS_EXCLUSIVE},
      {"+1", GX_OPEN_INDEX, GX_ACCESS_EXCLUSIVE}, {nullptr, GX_OPEN_INDEX, GX_ACCESS_EXCLUSIVE},
      {"1", 2, GX_ACCESS_EXCLUSIVE},              {"1", GX_OPEN_INDEX, 3},
  };
  gx_handle h = nullptr;
  for (const auto& r : refused)
    EXPECT_NE(open_device(r.content, r.open_mode, r.access_mode, &h), 0)
        << (r.content ? r.content : "null") << " " << r.open_mode << " " << r.access_mode;
  EXPECT_NE(GXOpenDevice(nullptr, &h), 0);

  gx_handle one = open(1);
  EXPECT_NE(open_device("1", GX_OPEN_INDEX, GX_ACCESS_EXCLUSIVE, &h), 0);  // exclusive
  gx_handle two = open(2);
  EXPECT_NE(one, two);
  EXPECT_EQ(GXCloseDevice(one), 0);
  EXPECT_NE(GXCloseDevice(one), 0);
  int64_t width = 0;
  EXPECT_NE(GXGetInt(one, GX_INT_SENSOR_WIDTH, &width), 0);
  gx_handle again = open(1);
  EXPECT_NE(again, one);

  // The journal shows the open parameters as given.
  const auto opens = gx_journal("GXOpenDevice");
  ASSERT_GE(opens.size(), 1u);
  EXPECT_EQ(camera_json(R"({"content": "1", "open_mode": 3, "access_mode": 4})"), opens[opens.size() - 1]["args"][0]);
  EXPECT_EQ(opens[opens.size() - 1]["device"].asInt(), 1);
}

TEST(gx_library, needs_the_library_started_and_lists_its_devices) {
  api_mercurius_load();
  gx_control(R"({"op":"reset","config":{"devices":[{"sn":"C1 "},{"sn":"F2"},{"sn":""}]}})");
  uint32_t count = 0;
  EXPECT_NE(GXUpdateDeviceList(&count, 1000), 0);  // before GXInitLib
  ASSERT_EQ(GXInitLib(), 0);
  ASSERT_EQ(GXUpdateDeviceList(&count, 1000), 0);
  ASSERT_EQ(count, 3u);

  std::vector<gx_device_base_info> records(count);
  uint64_t size = count * sizeof(gx_device_base_info) - 1;
  EXPECT_NE(GXGetAllDeviceBaseInfo(records.data(), &size), 0);
  size = count * sizeof(gx_device_base_info);
  ASSERT_EQ(GXGetAllDeviceBaseInfo(records.data(), &size), 0);
  EXPECT_STREQ(records[0].szSN, "C1 ");
  EXPECT_STREQ(records[1].szSN, "F2");
  EXPECT_STREQ(records[2].szSN, "");
  EXPECT_NE(std::string(records[1].szDeviceID), std::string(records[0].szDeviceID));

  ASSERT_EQ(GXCloseLib(), 0);
  EXPECT_NE(GXUpdateDeviceList(&count, 1000), 0);
}

TEST(gx_library, the_region_is_checked_against_the_values_in_force) {
  gx_start();
  gx_handle h = open(1);
  EXPECT_EQ(get_int(h, GX_INT_SENSOR_WIDTH), 2448);
  EXPECT_EQ(get_int(h, GX_INT_SENSOR_HEIGHT), 2048);
  EXPECT_NE(GXSetInt(h, GX_INT_WIDTH, 2449), 0);  // wider than the sensor
  set_driver_region(h);
  EXPECT_EQ(get_int(h, GX_INT_PAYLOAD_SIZE), 1280 * 1024);
  EXPECT_EQ(camera_json(R"({"offset_x": 576, "offset_y": 512, "width": 1280, "height": 1024})"),
            device_state(1)["region"]);

  struct {
    gx_feature feature;
    int64_t value;
  } refused[] = {
      {GX_INT_OFFSET_X, 584},   // not a multiple of 16
      {GX_INT_OFFSET_Y, 513},   // not a multiple of 2
      {GX_INT_OFFSET_X, 1184},  // 1184 + 1280 > 2448
      {GX_INT_OFFSET_Y, -2},    {GX_INT_WIDTH, 0},       {GX_INT_WIDTH, 1873},  // 576 + 1873 > 2448
      {GX_INT_HEIGHT, 1537},    {GX_INT_PAYLOAD_SIZE, 1}, {0x12345678, 1},
  };
  for (const auto& r : refused) EXPECT_NE(GXSetInt(h, r.feature, r.value), 0) << std::hex << r.feature;
  EXPECT_EQ(camera_json(R"({"offset_x": 576, "offset_y": 512, "width": 1280, "height": 1024})"),
            device_state(1)["region"]);

  // The steps come from the set-up.
  gx_start(R"({"offset_x_step": 8, "devices": [{"width": 640, "height": 480}]})");
  h = open(1);
  EXPECT_EQ(GXSetInt(h, GX_INT_WIDTH, 320), 0);
  EXPECT_EQ(GXSetInt(h, GX_INT_OFFSET_X, 8), 0);
  EXPECT_NE(GXSetInt(h, GX_INT_WIDTH, 640), 0);
}

TEST(gx_library, enumerations_gain_and_exposure_are_kept_within_their_ranges) {
  gx_start();
  gx_handle h = open(1);
  const std::vector<std::pair<gx_feature, int64_t>> enums = {
      {GX_ENUM_ACQUISITION_MODE, 2}, {GX_ENUM_TRIGGER_MODE, 1}, {GX_ENUM_TRIGGER_SOURCE, 0}, {GX_ENUM_GAIN_SELECTOR, 0}};
  for (auto [f, v] : enums) {
    ASSERT_EQ(GXSetEnum(h, f, v), 0);
    int64_t back = -1;
    ASSERT_EQ(GXGetEnum(h, f, &back), 0);
    EXPECT_EQ(back, v);
  }

  gx_float_range range{-1, -1};
  ASSERT_EQ(GXGetFloatRange(h, GX_FLOAT_GAIN, &range), 0);
  EXPECT_EQ(range.min, 0.0);
  EXPECT_EQ(range.max, 24.0);
  ASSERT_EQ(GXGetFloatRange(h, GX_FLOAT_EXPOSURE_TIME, &range), 0);
  EXPECT_EQ(range.min, 1.0);
  EXPECT_EQ(range.max, 1000000.0);

  EXPECT_NE(GXSetFloat(h, GX_FLOAT_GAIN, 30.0), 0);
  EXPECT_EQ(GXSetFloat(h, GX_FLOAT_GAIN, 12.0), 0);
  for (double et : {5.0, 15.0, 100.0, 1000.0}) EXPECT_EQ(GXSetFloat(h, GX_FLOAT_EXPOSURE_TIME, et), 0) << et;
  EXPECT_NE(GXSetFloat(h, GX_FLOAT_EXPOSURE_TIME, 0.5), 0);
  EXPECT_NE(GXSetFloat(h, GX_FLOAT_EXPOSURE_TIME, 1000001.0), 0);
  double value = 0;
  ASSERT_EQ(GXGetFloat(h, GX_FLOAT_GAIN, &value), 0);
  EXPECT_EQ(value, 12.0);
  ASSERT_EQ(GXGetFloat(h, GX_FLOAT_EXPOSURE_TIME, &value), 0);
  EXPECT_EQ(value, 1000.0);

  // A fault for one feature only.
  gx_control(R"({"op":"fault","entry":"GXSetFloat","status":-4,"feature":)" +
             std::to_string(GX_FLOAT_GAIN) + "}");
  EXPECT_EQ(GXSetFloat(h, GX_FLOAT_GAIN, 6.0), -4);
  EXPECT_EQ(GXSetFloat(h, GX_FLOAT_EXPOSURE_TIME, 5.0), 0);

  // Other ranges through the set-up.
  gx_start(R"({"gain": {"min": 0, "max": 32}, "exposure": {"min": 20, "max": 100}})");
  h = open(1);
  EXPECT_EQ(GXSetFloat(h, GX_FLOAT_GAIN, 30.0), 0);
  EXPECT_NE(GXSetFloat(h, GX_FLOAT_EXPOSURE_TIME, 5.0), 0);
  EXPECT_EQ(device_state(1)["gain"].asDouble(), 30.0);
}

TEST(gx_library, a_trigger_brings_the_region_frame_on_the_library_thread) {
  gx_start();
  sink s;
  gx_handle h = open_for_frames(1, s);
  EXPECT_EQ(device_state(1)["acquiring"].asBool(), true);
  EXPECT_EQ(device_state(1)["callback"].asBool(), true);
  gx_control(R"({"op":"journal_clear"})");

  // As the driver grabs: its frame lock held while it triggers, then waiting on it. A callback
  // on the caller's thread would deadlock here.
  {
    std::unique_lock<std::mutex> lock(s.m);
    ASSERT_EQ(GXSendCommand(h, GX_COMMAND_TRIGGER_SOFTWARE), 0);
    ASSERT_TRUE(wait_scaled(s.cv, lock, 5s, [&] { return !s.frames.empty(); }));
  }
  const seen f = s.frames[0];
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(f.width, 1280);
  EXPECT_EQ(f.height, 1024);
  EXPECT_NE(f.thread, std::this_thread::get_id());
  // The square at the sensor's centre (1224, 1024), seen from the region's corner (576, 512).
  EXPECT_EQ(f.dark_left, 1224 - 576 - 64);
  EXPECT_EQ(f.dark_right, 1224 - 576 + 63);
  EXPECT_EQ(f.dark_top, 1024 - 512 - 64);
  EXPECT_EQ(f.dark_bottom, 1024 - 512 + 63);

  // The journal keeps call order, the delivery after the trigger that asked for it.
  const auto journal = gx_journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0]["fn"].asString(), "GXSendCommand");
  EXPECT_EQ(journal[0]["args"][1].asInt(), GX_COMMAND_TRIGGER_SOFTWARE);
  EXPECT_EQ(journal[1]["fn"].asString(), "callback");
  EXPECT_EQ(journal[1]["device"].asInt(), 1);
  EXPECT_EQ(journal[1]["args"][0].asInt(), 0);
  EXPECT_LE(journal[0]["t_us"].asInt64(), journal[1]["t_us"].asInt64());

  // No trigger without acquisition; no frame without a callback.
  ASSERT_EQ(GXSendCommand(h, GX_COMMAND_ACQUISITION_STOP), 0);
  EXPECT_NE(GXSendCommand(h, GX_COMMAND_TRIGGER_SOFTWARE), 0);
  ASSERT_EQ(GXSendCommand(h, GX_COMMAND_ACQUISITION_START), 0);
  ASSERT_EQ(GXUnregisterCaptureCallback(h), 0);
  EXPECT_EQ(GXSendCommand(h, GX_COMMAND_TRIGGER_SOFTWARE), 0);
  EXPECT_EQ(device_state(1)["pending"].asInt(), 0);
  EXPECT_EQ(s.count(), 1u);
}

TEST(gx_library, delivery_modes) {
  gx_start();
  sink s;
  gx_handle h = open_for_frames(1, s);

  // none: the trigger is taken, and nothing is ever delivered for it.
  gx_control(R"({"op":"deliver","mode":"none"})");
  ASSERT_EQ(GXSendCommand(h, GX_COMMAND_TRIGGER_SOFTWARE), 0);
  EXPECT_EQ(device_state(1)["pending"].asInt(), 0);

  // incomplete: a callback with status -1.
  gx_control(R"({"op":"deliver","mode":"incomplete"})");
  ASSERT_EQ(GXSendCommand(h, GX_COMMAND_TRIGGER_SOFTWARE), 0);
  ASSERT_TRUE(s.wait_for(1));
  EXPECT_EQ(s.frames[0].status, -1);

  // twice: two callbacks for one trigger.
  gx_control(R"({"op":"deliver","mode":"twice"})");
  ASSERT_EQ(GXSendCommand(h, GX_COMMAND_TRIGGER_SOFTWARE), 0);
  ASSERT_TRUE(s.wait_for(3));
  EXPECT_EQ(s.frames[1].status, 0);
  EXPECT_EQ(s.frames[2].status, 0);

  // late: not before the given delay.
  gx_control(R"({"op":"deliver","mode":"late","late_ms":300})");
  const auto start = steady::now();
  ASSERT_EQ(GXSendCommand(h, GX_COMMAND_TRIGGER_SOFTWARE), 0);
  EXPECT_EQ(device_state(1)["pending"].asInt(), 1);
  ASSERT_TRUE(s.wait_for(4));
  EXPECT_GE(steady::now() - start, 300ms);
  EXPECT_EQ(s.frames[3].status, 0);
  EXPECT_EQ(gx_journal("callback").size(), 4u);

  EXPECT_FALSE(gx_control(R"({"op":"deliver","mode":"sometimes"})", true)["ok"].asBool());
  EXPECT_EQ(gx_control(R"({"op":"state"})")["mode"].asString(), "late");
}

TEST(gx_library, no_callback_runs_once_unregister_close_or_close_library_has_returned) {
  gx_start(R"({"delivery": {"delay_ms": 0}})");
  std::vector<std::unique_ptr<sink>> sinks;
  gx_handle h = open(1);
  set_driver_region(h);
  ASSERT_EQ(GXSendCommand(h, GX_COMMAND_ACQUISITION_START), 0);
  for (int i = 0; i < 150; ++i) {
    sinks.push_back(std::make_unique<sink>());
    sink& s = *sinks.back();
    ASSERT_EQ(GXRegisterCaptureCallback(h, &s, on_frame), 0);
    // A second thread triggers too, so deliveries are queued and running as the end comes.
    std::thread other([h] { GXSendCommand(h, GX_COMMAND_TRIGGER_SOFTWARE); });
    ASSERT_EQ(GXSendCommand(h, GX_COMMAND_TRIGGER_SOFTWARE), 0);
    if (i % 2 == 1) std::this_thread::yield();
    switch (i % 3) {
      case 0: ASSERT_EQ(GXUnregisterCaptureCallback(h), 0); break;
      case 1: ASSERT_EQ(GXCloseDevice(h), 0); break;
      case 2: ASSERT_EQ(GXCloseLib(), 0); break;
    }
    s.closed = true;
    other.join();
    if (i % 3 != 0) {
      if (i % 3 == 2) ASSERT_EQ(GXInitLib(), 0);
      h = open(1);
      set_driver_region(h);
      ASSERT_EQ(GXSendCommand(h, GX_COMMAND_ACQUISITION_START), 0);
    }
  }
  ASSERT_EQ(GXCloseLib(), 0);
  int late = 0;
  for (const auto& s : sinks) late += s->after_close;
  EXPECT_EQ(late, 0);
}

TEST(gx_library, the_unload_ends_the_delivery_thread) {
  // The thread sanitizer starts a thread of its own when the program makes its first one: made
  // here, it is counted in `before` (a library loaded at the start may have made it already).
  std::thread([] {}).join();
  const int before = threads_of_this_process();
  gx_start(R"({"delivery": {"mode": "late", "late_ms": 60000}})");
  sink s;
  gx_handle h = open_for_frames(1, s);
  ASSERT_EQ(GXSendCommand(h, GX_COMMAND_TRIGGER_SOFTWARE), 0);
  EXPECT_EQ(threads_of_this_process(), before + 1);
  // Unloaded without closing anything: the pending frame is never delivered.
  api_mercurius_unload();
  EXPECT_EQ(threads_of_this_process(), before);
  EXPECT_EQ(s.count(), 0u);

  // A fresh library delivers again.
  gx_start();
  h = open_for_frames(1, s);
  ASSERT_EQ(GXSendCommand(h, GX_COMMAND_TRIGGER_SOFTWARE), 0);
  ASSERT_TRUE(s.wait_for(1));
  ASSERT_EQ(GXCloseLib(), 0);
  EXPECT_EQ(threads_of_this_process(), before);
  api_mercurius_unload();
}

TEST(gx_library, two_cameras_grab_on_their_own_threads) {
  gx_start(R"({"devices": [{"scene": {"dx": -200}}, {"scene": {"dx": 200}}]})");
  sink one, two;
  gx_handle h1 = open_for_frames(1, one);
  gx_handle h2 = open_for_frames(2, two);
  std::atomic<int> failures{0};
  auto grab = [&](gx_handle h, sink& s) {
    for (size_t i = 1; i <= 30; ++i) {
      if (GXSendCommand(h, GX_COMMAND_TRIGGER_SOFTWARE) != 0 || !s.wait_for(i)) ++failures;
    }
  };
  std::thread a(grab, h1, std::ref(one));
  std::thread b(grab, h2, std::ref(two));
  std::thread reader([] {
    for (int i = 0; i < 30; ++i) gx_control(R"({"op":"state"})");
  });
  a.join();
  b.join();
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  for (const auto& f : one.frames) EXPECT_EQ(f.dark_left, 1224 - 200 - 576 - 64);
  for (const auto& f : two.frames) EXPECT_EQ(f.dark_left, 1224 + 200 - 576 - 64);
  ASSERT_EQ(GXCloseLib(), 0);
}

// A silent camera, made so by the control op or by a fault file, holds back each frame that
// falls due, while the other camera's come; once it answers again the held frame comes, and a
// close (or the library's close) drops it without waiting on the silence.
TEST(gx_library, a_silent_camera_holds_its_frames_until_it_answers_again_or_is_closed) {
  test_home home;
  fault_files faults((home.root() / "faults").string());
  for (const std::string silence : {"op", "camera-GX-A-silent"}) {
    SCOPED_TRACE(silence);
    auto silent = [&](bool on) {
      if (silence == "op")
        gx_control(std::string(R"({"op": "silent", "device": 1, "on": )") + (on ? "true" : "false") + "}");
      else
        faults.set(silence, on);
    };
    gx_start(R"({"devices": [{"sn": "GX-A"}, {"sn": "GX-B"}]})");
    sink a, b;
    gx_handle ha = open_for_frames(1, a);
    const gx_handle hb = open_for_frames(2, b);
    silent(true);
    EXPECT_TRUE(device_state(1)["silent"].asBool());
    EXPECT_FALSE(device_state(2)["silent"].asBool());
    // The silent camera's frame falls due first: once the other's has come, it has been held.
    ASSERT_EQ(GXSendCommand(ha, GX_COMMAND_TRIGGER_SOFTWARE), 0);
    ASSERT_EQ(GXSendCommand(hb, GX_COMMAND_TRIGGER_SOFTWARE), 0);
    ASSERT_TRUE(b.wait_for(1));
    EXPECT_EQ(a.count(), 0u);
    EXPECT_EQ(device_state(1)["pending"].asInt(), 1);
    silent(false);
    ASSERT_TRUE(a.wait_for(1));
    EXPECT_EQ(a.frames[0].status, 0);

    silent(true);
    ASSERT_EQ(GXSendCommand(ha, GX_COMMAND_TRIGGER_SOFTWARE), 0);
    EXPECT_EQ(GXCloseDevice(ha), 0);
    EXPECT_EQ(device_state(1)["pending"].asInt(), 0);
    a.closed = true;
    silent(false);
    ASSERT_EQ(GXCloseLib(), 0);
    EXPECT_EQ(a.count(), 1u);
    EXPECT_EQ(a.after_close.load(), 0);
  }
}

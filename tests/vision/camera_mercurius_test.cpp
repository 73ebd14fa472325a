// The GX driver and back end on the GX library stand-in, loaded through the real binding: the
// region and acquisition set-up, the scenario's gain and exposure, the frame hand-over from
// the library's thread, the close, and the back end's start and stop.
#include <gtest/gtest.h>

#include <boost/dll/shared_library.hpp>
#include <opencv2/core.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config/config.h"
#include "config/config_test_util.h"
#include "core/json_utils.h"
#include "options/options_test_util.h"
#include "support/camera/camera_libraries.h"
#include "support/expect.h"
#include "support/log_capture.h"
#include "vision/api_mercurius.h"
#include "vision/camera_mercurius.h"

namespace {

// Runs Mercurius and the mer functions against a simulated GX library that journals the calls it
// receives and is steered by JSON commands sent through gx_control. The tests turn the journal
// into text lines with calls and compare them with literal sequences, or inject a fault and
// compare the raised text. GxDriver starts the library before each test, and its opened helper
// clears the journal so that a test sees just what follows the open. GxBackEnd leaves the loading
// to mer_init, because loading and unloading are what it tests. Delivery modes stay in force until
// another command changes them.
const std::map<int64_t, std::string>& feature_names() {
  static const std::map<int64_t, std::string> names = {
      {GX_INT_SENSOR_WIDTH, "SENSOR_WIDTH"},   {GX_INT_SENSOR_HEIGHT, "SENSOR_HEIGHT"},
      {GX_INT_OFFSET_X, "OFFSET_X"},           {GX_INT_OFFSET_Y, "OFFSET_Y"},
      {GX_INT_WIDTH, "WIDTH"},                 {GX_INT_HEIGHT, "HEIGHT"},
      {GX_INT_PAYLOAD_SIZE, "PAYLOAD_SIZE"},   {GX_ENUM_ACQUISITION_MODE, "ACQUISITION_MODE"},
      {GX_ENUM_TRIGGER_MODE, "TRIGGER_MODE"},  {GX_ENUM_TRIGGER_SOURCE, "TRIGGER_SOURCE"},
      {GX_ENUM_GAIN_SELECTOR, "GAIN_SELECTOR"}, {GX_FLOAT_GAIN, "GAIN"},
      {GX_FLOAT_EXPOSURE_TIME, "EXPOSURE"},    {GX_COMMAND_ACQUISITION_START, "START"},
      {GX_COMMAND_ACQUISITION_STOP, "STOP"},   {GX_COMMAND_TRIGGER_SOFTWARE, "TRIGGER"},
  };
  return names;
}

// "fn FEATURE value" per call, pointers left out; the callback's deliveries are skipped.
std::vector<std::string> calls(const Json::Value& journal) {
  std::vector<std::string> out;
  for (const auto& r : journal) {
    const std::string fn = r["fn"].asString();
    if (fn == "callback") continue;
    std::string line = fn;
    const auto& args = r["args"];
    for (Json::ArrayIndex i = 0; i < args.size(); ++i) {
      const auto& a = args[i];
      // A skipped argument still uses up its index, so with the device handle in place 0 the
      // feature code stays at index 1, where the lookup below expects it.
      if (a.isNull() || (a.isString() && a.asString() == "ptr")) continue;
      // The numeric arguments of the list update are dropped too, which leaves the bare function
      // name as its line.
      if (fn == "GXUpdateDeviceList") continue;
      // An object argument is reduced to its content field, so opening device 1 reads
      // "GXOpenDevice 1".
      if (a.isObject()) {
        line += " " + a["content"].asString();
        continue;
      }
      // Formatted by fmt and not by asString, so that a gain of 12.0 reads "12" and one of 3.5
      // reads "3.5", as the expected lines are written.
      if (a.type() == Json::realValue) {
        line += " " + fmt::format("{}", a.asDouble());
        continue;
      }
      // Only the argument at index 1 is translated; a value such as the 0 in "GXSetInt OFFSET_X 0"
      // sits at index 2 and stays a number. Non-integral arguments are looked up as 0, because
      // asInt64 would throw on text.
      const auto named = feature_names().find(a.isIntegral() ? a.asInt64() : 0);
      line += " " + (i == 1 && named != feature_names().end() ? named->second : a.asString());
    }
    out.push_back(line);
  }
  return out;
}

// The stand-in's view of device n.
Json::Value gx_device_state(int n) { return gx_control(R"({"op":"state"})")["devices"][n - 1]; }

// Only builds the command; nothing fails until the caller hands the text to gx_control. The
// feature narrows the fault to one use of an entry such as GXGetInt, which an open calls several
// times. Callers that need a single refusal pass times as 1, while those that keep the default of
// -1 clear the faults afterwards.
std::string fault(const char* entry, int status, std::optional<int64_t> feature = {}, int times = -1) {
  Json::Value f(Json::objectValue);
  f["op"] = "fault";
  f["entry"] = entry;
  f["status"] = status;
  f["times"] = times;
  if (feature) f["feature"] = static_cast<Json::Int64>(*feature);
  return json_compact(f);
}

// GoogleTest builds a new fixture object for each test, so env exists before SetUp starts the
// library and is destroyed after TearDown has unloaded it.
class GxDriver : public testing::Test {
 protected:
  options_test::env env{"tq05a"};
  void SetUp() override { gx_start(); }
  void TearDown() override {
    // The close has to come before the unload, because GXCloseLib is itself reached through the
    // loaded binding.
    if (GXCloseLib) GXCloseLib();
    api_mercurius_unload();
  }
  // The config is pasted into the command as it is, so it must be a complete JSON object: "{}"
  // gives {"op":"reset","config":{}}.
  void reset(const std::string& config) { gx_control(R"({"op":"reset","config":)" + config + "}"); }
  void clear() { gx_control(R"({"op":"journal_clear"})"); }

  // Uses EXPECT because the ASSERT macros cannot be used in a function that returns a value; after
  // a non-zero status from open the caller still receives the driver.
  std::unique_ptr<Mercurius> opened(int index = 1, uint32_t w = 1280, uint32_t h = 1024) {
    auto d = std::make_unique<Mercurius>(index, w, h);
    EXPECT_EQ(d->open(), 0);
    clear();
    return d;
  }
};

// Pins the exact order of the open. The offsets go to 0 before the size is written, so that an
// offset left from earlier cannot limit the new width or height, and the final offsets follow. The
// callback is registered before START, so a receiver is in place when acquisition begins.
TEST_F(GxDriver, OpenCentresTheRegionAndStartsTriggeredAcquisition) {
  log_capture log;
  clear();
  Mercurius d(1, 1280, 1024);
  EXPECT_EQ(d.name(), "Mercurius");
  EXPECT_EQ(d.open(), 0);
  // The three numbers are the sensor's size, the region's size and the centred offset before
  // rounding: (2448 - 1280) / 2 = 584.
  EXPECT_TRUE(log.contains("width:2448/1280/584"));
  EXPECT_TRUE(log.contains("height:2048/1024/512"));
  // The mask rounds x down to a multiple of 16, so 584 becomes the 576 written below. The y
  // offset, (2048 - 1024) / 2 = 512, is already even and logs no change.
  EXPECT_TRUE(log.contains("ox != ox & 0xfffffff0"));
  EXPECT_FALSE(log.contains("oy != oy"));
  EXPECT_EQ(calls(gx_journal()), (std::vector<std::string>{
                                     "GXUpdateDeviceList", "GXOpenDevice 1", "GXGetInt SENSOR_WIDTH",
                                     "GXGetInt SENSOR_HEIGHT", "GXSetInt OFFSET_X 0", "GXSetInt OFFSET_Y 0",
                                     "GXSetInt WIDTH 1280", "GXSetInt HEIGHT 1024", "GXSetInt OFFSET_X 576",
                                     "GXSetInt OFFSET_Y 512", "GXSetEnum ACQUISITION_MODE 2",
                                     "GXSetEnum TRIGGER_MODE 1", "GXSetEnum TRIGGER_SOURCE 0",
                                     "GXGetEnum ACQUISITION_MODE", "GXGetEnum TRIGGER_MODE",
                                     "GXGetInt PAYLOAD_SIZE", "GXRegisterCaptureCallback",
                                     "GXSendCommand START"}));
  EXPECT_EQ(d.close(), 0);
}

TEST_F(GxDriver, OpenCases) {
  // The texts in logged and not_logged are checked whether or not the open succeeds.
  struct row {
    const char* label;
    std::string config;     // the stand-in's set-up
    std::string fault;      // injected before the open, "" for none
    int index;
    uint32_t width, height;
    std::string error;      // "" when the open succeeds
    std::vector<std::string> logged, not_logged;
    std::string region_y;   // the last OFFSET_Y write, when it matters
  };
  const std::string p = "Found a camera problem: ";
  // With height 1001 the y offset is (2048 - 1001) / 2 = 523, rounded down to the even 522. "no
  // device" also passes index 0, yet gets the list error, so the device list is checked before the
  // index; its code is 0 because the call itself succeeded. "payload 0" likewise fails with code 0
  // on a successful read of a useless size. A refused enumeration write does not fail the open,
  // while a refused read-back does.
  const std::vector<row> rows = {
      {"odd offset y", "{}", "", 1, 1280, 1001, "", {"oy != oy & 0xfffffffe"}, {}, "GXSetInt OFFSET_Y 522"},
      {"sensor size", "{}", "", 1, 2448, 2048, "", {}, {"ox != ox", "oy != oy"}, "GXSetInt OFFSET_Y 0"},
      {"wider than the sensor", "{}", "", 1, 2500, 1024, p + "GXSetInt() failed, code: -105.", {}, {}, ""},
      {"no device", R"({"devices":[]})", "", 0, 512, 512, p + "GXUpdateDeviceList() failed, code: 0.", {}, {}, ""},
      {"list refused", "{}", fault("GXUpdateDeviceList", -6), 1, 512, 512,
       p + "GXUpdateDeviceList() failed, code: -6.", {}, {}, ""},
      {"index 0", "{}", "", 0, 512, 512, p + "Daheng camera index error: index == 0.", {}, {}, ""},
      {"open refused", "{}", fault("GXOpenDevice", -7), 2, 512, 512,
       p + "GXOpenDevice() failed, code: -7. with camera id: 2", {"opening camera: 2"}, {}, ""},
      {"sensor read refused", "{}", fault("GXGetInt", -11, GX_INT_SENSOR_HEIGHT), 1, 512, 512,
       p + "GXGetInt() failed, code: -11.", {}, {}, ""},
      {"payload 0", R"({"payload_size":0})", "", 1, 512, 512, p + "GXGetInt() failed, code: 0.", {}, {}, ""},
      {"enumeration write refused", "{}", fault("GXSetEnum", -4, GX_ENUM_TRIGGER_MODE), 1, 512, 512, "", {}, {}, ""},
      {"read-back refused", "{}", fault("GXGetEnum", -8, GX_ENUM_TRIGGER_MODE), 1, 512, 512,
       p + "GXGetEnum() failed, code: -8.", {}, {}, ""},
      {"register refused", "{}", fault("GXRegisterCaptureCallback", -9), 1, 512, 512,
       p + "GXRegisterCaptureCallback() failed, code: -9.", {}, {}, ""},
      {"start refused", "{}", fault("GXSendCommand", -6, GX_COMMAND_ACQUISITION_START), 1, 512, 512,
       p + "GXSendCommand() failed, code: -6.", {}, {}, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    reset(r.config);
    if (!r.fault.empty()) gx_control(r.fault);
    // A capture for each row keeps the log text of earlier rows out of the checks.
    log_capture log;
    Mercurius d(r.index, r.width, r.height);
    if (r.error.empty()) {
      EXPECT_EQ(d.open(), 0);
    } else {
      EXPECT_TRUE(expect_botex(BE_GENERIC, r.error, [&] { d.open(); }));
    }
    for (const auto& text : r.logged) EXPECT_TRUE(log.contains(text)) << text;
    for (const auto& text : r.not_logged) EXPECT_FALSE(log.contains(text)) << text;
    // An open writes OFFSET_Y twice, first 0 and then the centred value, and the latter is the
    // last GXSetInt of all, so back() picks the final offset.
    if (!r.region_y.empty()) EXPECT_EQ(calls(gx_journal("GXSetInt")).back(), r.region_y);
    // The label is a char pointer, so it is wrapped in a string to compare the text and not the
    // address.
    if (std::string(r.label) == "start refused") {
      // A failed open undoes nothing: the callback stays registered.
      EXPECT_TRUE(gx_control(R"({"op":"state"})")["devices"][0]["callback"].asBool());
    }
    // The table's faults have no limit on their count, so they are removed before the close and
    // the next row.
    gx_control(R"({"op":"faults_clear"})");
    d.close();
  }
}

// Shows that the gain is written before the exposure, and that a raise from configure can leave
// the gain already changed.
TEST_F(GxDriver, ConfigureWritesTheScenariosGainAndExposure) {
  auto d = opened();
  // Reads the float writes and then empties the journal, so each check covers just the configure
  // call before it.
  const auto written = [] {
    const auto c = calls(gx_journal("GXSetFloat"));
    gx_control(R"({"op":"journal_clear"})");
    return c;
  };
  EXPECT_EQ(d->configure("identity"), 0);
  EXPECT_EQ(written(), (std::vector<std::string>{"GXSetFloat GAIN 12", "GXSetFloat EXPOSURE 100"}));
  EXPECT_EQ(d->configure("ng_corner"), 0);
  EXPECT_EQ(written(), (std::vector<std::string>{"GXSetFloat GAIN 6", "GXSetFloat EXPOSURE 5"}));

  // The unknown name raises only after a gain of 12 has gone to the camera, as the next check
  // confirms.
  EXPECT_TRUE(expect_botex(BE_GENERIC, "No such scenario.", [&] { d->configure("bogus"); }));
  EXPECT_EQ(written(), (std::vector<std::string>{"GXSetFloat GAIN 12"}));

  // The camera's range only fills the message; the value is not clamped.
  d->close();
  reset(R"({"exposure":{"min":20,"max":1000000}})");
  // The new driver opens before the assignment destroys the old one, which is why the old one was
  // closed first.
  d = opened();
  // The bracket is a fixed pattern of minimum, value and maximum, not a true comparison: here 5
  // lies below the minimum of 20.
  EXPECT_TRUE(expect_botex(
      BE_GENERIC,
      "Found a camera problem: GXSetFloat() for exposure time failed, code: -105 [20 < 5 < 1000000].",
      [&] { d->configure("ng_corner"); }));
  // The refused exposure write is journalled as well, after the gain that went through.
  EXPECT_EQ(written(), (std::vector<std::string>{"GXSetFloat GAIN 6", "GXSetFloat EXPOSURE 5"}));
  d->close();
}

TEST_F(GxDriver, ConfiguredGainsReplaceTheDefaults) {
  // Loaded before configure is called. Identity gets 3.5 in place of 12, and footprint gets 30,
  // above the camera's maximum of 24, to show that a configured gain reaches the library unclamped
  // and is refused there.
  conf_load_text("mercurius_senario_gain:\n  identity: 3.5\n  footprint: 30\n");
  auto d = opened();
  d->configure("identity");
  EXPECT_EQ(calls(gx_journal("GXSetFloat"))[0], "GXSetFloat GAIN 3.5");
  EXPECT_TRUE(expect_botex(BE_GENERIC,
                           "Found a camera problem: GXSetFloat() for gain failed, code: -105 [0 < 30 < 24].",
                           [&] { d->configure("footprint"); }));
  d->close();
}

TEST_F(GxDriver, GrabHandsOverTheRegionsFrame) {
  reset(R"({"devices":[{"sn":"A","scene":{"side":100,"dx":40,"dy":-30}},{"sn":"B"}]})");
  auto d = opened();
  for (int i = 0; i < 3; ++i) {
    const cv::Mat f = d->grab();
    // Type and size are asserted before the pixels are read, since at<> relies on the caller for
    // both the element type and the indices.
    ASSERT_EQ(f.type(), CV_8UC3);
    ASSERT_EQ(f.size(), cv::Size(1280, 1024));
    // The sensor's centre plus the scene's shift, less the region's offsets (576, 512).
    EXPECT_LT(f.at<cv::Vec3b>(1024 - 30 - 512, 1224 + 40 - 576)[1], 50);
    // The square's centre falls on column 1224 + 40 - 576 = 688 and row 1024 - 30 - 512 = 482.
    // With a side of 100 it reaches 50 pixels from there, so 70 pixels to the right is white
    // background.
    EXPECT_EQ(f.at<cv::Vec3b>(1024 - 30 - 512, 1224 + 40 - 576 + 70)[1], 255);
    EXPECT_EQ(f.at<cv::Vec3b>(0, 0), cv::Vec3b(255, 255, 255));
  }
  d->close();
}

TEST_F(GxDriver, GrabFailuresLeaveTheNextGrabWorking) {
  auto d = opened(1, 512, 512);
  const std::string p = "Found a camera problem: ";

  gx_control(R"({"op":"deliver","mode":"none"})");
  {
    // The guard lives in this block alone, so the later grabs are not run under the shortened
    // wait. Even shortened, the wait must last at least 1000 ms.
    gx_frame_wait_short wait;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(expect_botex(BE_GENERIC, p + "Grab timed out", [&] { d->grab(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  }

  gx_control(R"({"op":"deliver","mode":"incomplete"})");
  EXPECT_TRUE(expect_botex(BE_GENERIC, p + "Grab failed, code: -1.", [&] { d->grab(); }));

  gx_control(R"({"op":"deliver","mode":"normal"})");
  // Refuses the software trigger once; its status -6 ends up in the grab's message, and the
  // following grabs trigger normally.
  gx_control(fault("GXSendCommand", -6, GX_COMMAND_TRIGGER_SOFTWARE, 1));
  EXPECT_TRUE(expect_botex(BE_GENERIC, p + "Grab failed, code: -6.", [&] { d->grab(); }));

  gx_control(R"({"op":"deliver","mode":"twice"})");
  // Surplus frames must neither fail nor block the grabs that follow, including the one after the
  // mode returns to normal.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(d->grab().rows, 512);
  gx_control(R"({"op":"deliver","mode":"normal"})");
  EXPECT_EQ(d->grab().rows, 512);
  d->close();
}

TEST_F(GxDriver, AHandedOutFrameIsNeverWrittenAgain) {
  auto carried = opened(1, 512, 512);
  auto fixed = opened(2, 512, 512);
  const cv::Mat first = carried->grab();
  // Copying a cv::Mat shares its pixels, so only a clone can show whether the buffer behind first
  // was written again.
  const cv::Mat copy = first.clone();
  // Later frames of both cameras differ from the first.
  gx_control(R"({"op":"scene","device":1,"side":60,"dx":50,"dy":50})");
  gx_control(R"({"op":"scene","device":2,"empty":true})");
  std::vector<std::thread> threads;
  for (auto* cam : {carried.get(), fixed.get()})
    threads.emplace_back([cam] {
      for (int i = 0; i < 10; ++i) cam->grab();
    });
  for (auto& t : threads) t.join();
  // NORM_INF is the largest difference of any pixel value, so 0 means that nothing changed.
  EXPECT_EQ(cv::norm(first, copy, cv::NORM_INF), 0.0);
  // Proves that the scene really changed; otherwise the equality above would hold even if the
  // buffer had been reused.
  EXPECT_GT(cv::norm(carried->grab(), copy, cv::NORM_INF), 0.0);
  carried->close();
  fixed->close();
}

// A frame of the carried camera that comes after its grab gave up, while the fixed camera's grab
// waits, is dropped: the fixed grab returns its own picture, and a later grab of the carried
// camera its own new one.
TEST_F(GxDriver, ALateFrameReachesNoOtherGrab) {
  // Device 1 shows plain white and device 2 a dark square, so one centre pixel tells whose picture
  // a grab returned.
  reset(R"({"devices":[{"sn":"C","scene":{"empty":true}},{"sn":"F","scene":{"side":100}}]})");
  auto carried = opened(1, 512, 512);
  auto fixed = opened(2, 512, 512);
  // For a 512 by 512 region the offsets are 968 rounded down to 960, and 768, so the sensor's
  // centre lands on column 264 and row 256. The tested pixel is 8 columns from it, well inside a
  // square of side 100.
  const auto dark_centre = [](const cv::Mat& f) { return f.at<cv::Vec3b>(256, 256)[1] < 50; };
  log_capture log;

  // The carried camera's frame is held back until its grab has given up.
  gx_control(R"({"op":"deliver","mode":"held"})");
  {
    gx_frame_wait_short wait;
    EXPECT_TRUE(expect_botex(BE_GENERIC, "Found a camera problem: Grab timed out", [&] { carried->grab(); }));
  }

  // The fixed camera's grab waits; the late carried frame comes first, then the fixed one.
  auto fixed_grab = std::async(std::launch::async, [&] { return fixed->grab(); });
  // Without this wait the late frame could be released before the fixed camera's grab has
  // triggered, and the case under test would not occur.
  ASSERT_TRUE(eventually([&] { return gx_device_state(2)["pending"].asInt() == 1; }));
  gx_control(R"({"op":"release","device":1})");
  // Also stops when the fixed grab has already ended, so that a misdirected frame is reported by
  // the picture check below and not as a time-out here.
  ASSERT_TRUE(eventually([&] {
    return gx_device_state(1)["delivered"].asInt() == 1 ||
           fixed_grab.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));
  gx_control(R"({"op":"release","device":2})");
  ASSERT_EQ(fixed_grab.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const cv::Mat picture = fixed_grab.get();
  EXPECT_TRUE(dark_centre(picture)) << "the fixed grab returned the carried camera's picture";
  EXPECT_TRUE(log.contains("camera 1: a frame came after its grab gave up; dropped."));

  // The next carried grab gets a frame of its own trigger.
  gx_control(R"({"op":"deliver","mode":"normal"})");
  const cv::Mat own = carried->grab();
  EXPECT_FALSE(dark_centre(own));
  EXPECT_EQ(own.at<cv::Vec3b>(256, 256), cv::Vec3b(255, 255, 255));
  carried->close();
  fixed->close();
}

// A frame for a driver that no longer exists (destroyed while open) is dropped.
TEST_F(GxDriver, AFrameOfADestroyedDriverIsDropped) {
  auto d = opened(1, 512, 512);
  gx_control(R"({"op":"deliver","mode":"held"})");
  {
    gx_frame_wait_short wait;
    EXPECT_TRUE(expect_botex(BE_GENERIC, "Found a camera problem: Grab timed out", [&] { d->grab(); }));
  }
  log_capture log;
  d.reset();  // left open: the library still calls the callback with its registration
  gx_control(R"({"op":"release","device":1})");
  // Waits until the frame counts as delivered before the log is read, because the callback runs on
  // another thread.
  ASSERT_TRUE(eventually([] { return gx_device_state(1)["delivered"].asInt() == 1; }));
  EXPECT_TRUE(log.contains("camera frame of an unknown device dropped."));
}

TEST_F(GxDriver, AWakeUpWithoutAFrameDoesNotEndTheGrab) {
  auto d = opened(1, 512, 512);
  // The frame comes after 300 ms while the waker notifies about every 5 ms, so the grab is woken
  // many times with no frame and has to go back to waiting.
  gx_control(R"({"op":"deliver","mode":"late","late_ms":300})");
  std::atomic<bool> done{false};
  std::thread waker([&] {
    while (!done) {
      d->frame_slot()->ready.notify_all();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // An exception must not leave the test here: destroying a std::thread that has not been joined
  // ends the process. It is caught, the waker is stopped and joined, and only then is the result
  // checked.
  const auto raised = catch_any([&] { EXPECT_EQ(d->grab().rows, 512); });
  done = true;
  waker.join();
  EXPECT_FALSE(raised.thrown) << raised.text;
  d->close();
}

TEST_F(GxDriver, CloseStopsUnregistersAndClosesOnce) {
  log_capture log;
  clear();
  Mercurius never(1, 512, 512);
  EXPECT_EQ(never.close(), 0);
  EXPECT_TRUE(log.contains("~stop"));
  EXPECT_EQ(gx_journal().size(), 0u);

  auto d = opened();
  EXPECT_EQ(d->close(), 0);
  // The open is undone in reverse: acquisition stops before the callback is removed, and the
  // handle is closed last.
  EXPECT_EQ(calls(gx_journal()), (std::vector<std::string>{"GXSendCommand STOP", "GXUnregisterCaptureCallback",
                                                            "GXCloseDevice"}));
  clear();
  EXPECT_EQ(d->close(), 0);
  EXPECT_EQ(gx_journal().size(), 0u);
  // One for the driver that was never opened and two for d: "~stop" is logged even when the close
  // makes no library call.
  EXPECT_EQ(log.count("~stop"), 3);

  // A refused stop keeps the handle; the next close starts with the stop again.
  d = opened();
  // The fault applies once, so the stop of the second close goes through.
  gx_control(fault("GXSendCommand", -6, GX_COMMAND_ACQUISITION_STOP, 1));
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Found a camera problem: GXSendCommand() failed.", [&] { d->close(); }));
  clear();
  EXPECT_EQ(d->close(), 0);
  EXPECT_EQ(calls(gx_journal()), (std::vector<std::string>{"GXSendCommand STOP", "GXUnregisterCaptureCallback",
                                                            "GXCloseDevice"}));
  // Opened again after the close.
  EXPECT_EQ(d->open(), 0);
  EXPECT_EQ(d->grab().rows, 1024);
  EXPECT_EQ(d->close(), 0);
}

// ---- back end start and stop ----

class GxBackEnd : public testing::Test {
 protected:
  options_test::env env{"tq05a"};
  void TearDown() override {
    if (GXCloseLib) GXCloseLib();
    api_mercurius_unload();
  }
  // A set-up the stand-in reads when it is loaded.
  void setup_file(const std::string& json) {
    const auto file = env.home.root() / "gxsim.json";
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the variable names it.
    std::ofstream(file.string()) << json;
    env.home.env().set("GXSIM_CONFIG", file.string());
  }
};

TEST_F(GxBackEnd, StartInitialisesAndStopUnloadsAgainAndAgain) {
  log_capture log;
  EXPECT_EQ(mer::mer_uninit(), 0) << "before any load";
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(mer::mer_init(), 0);
    EXPECT_TRUE(log.contains("init mercurius."));
    // The second round again finds GXInitLib alone, so the journal starts afresh when the library
    // is loaded again.
    EXPECT_EQ(calls(gx_journal()), std::vector<std::string>{"GXInitLib"});
    EXPECT_EQ(mer::mer_uninit(), 0);
    EXPECT_FALSE(api_mercurius_library.is_loaded());
  }
  EXPECT_EQ(mer::mer_uninit(), 0) << "a second stop is harmless";
  EXPECT_TRUE(log.contains("mer::mer_init"));
  EXPECT_TRUE(log.contains("mer::mer_uninit"));
  // Creating a camera needs no loaded library; the library has just been unloaded here, and the
  // camera is never opened.
  EXPECT_EQ(mer::new_camera(2, 1, 1)->name(), "Mercurius");
}

// A refused init or close raises but does not unload, so the caller can simply repeat the call.
// Both faults apply once, which lets the repeated calls succeed.
TEST_F(GxBackEnd, RefusalsAreRaisedAndLeaveTheLibraryLoaded) {
  setup_file(R"({"faults":[{"entry":"GXInitLib","status":-2,"times":1}]})");
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Found a camera problem: GXInitLib() failed.", [] { mer::mer_init(); }));
  EXPECT_TRUE(api_mercurius_library.is_loaded());
  env.home.env().unset("GXSIM_CONFIG");
  EXPECT_EQ(mer::mer_init(), 0);
  gx_control(fault("GXCloseLib", -3, {}, 1));
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Found a camera problem: GXCloseLib() failed.", [] { mer::mer_uninit(); }));
  EXPECT_TRUE(api_mercurius_library.is_loaded());
  EXPECT_EQ(mer::mer_uninit(), 0);
  EXPECT_FALSE(api_mercurius_library.is_loaded());
}

}  // namespace

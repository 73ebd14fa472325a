// The HV driver and back end on the HV library stand-in, loaded through the real binding: what
// the driver hands the library, its frames, its failures and the state they leave, and the
// back end's start and stop.
#include <gtest/gtest.h>

#include <boost/dll/shared_library.hpp>
#include <opencv2/core.hpp>

#include <atomic>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/settings.h"
#include "options/options_test_util.h"
#include "support/camera/camera_libraries.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "vision/api_hv1351.h"
#include "vision/camera_hv1351.h"

namespace {

// The functions called and their arguments after the handle, as "fn a,b,c".
std::vector<std::string> calls(const Json::Value& journal) {
  std::vector<std::string> out;
  for (const auto& r : journal) {
    std::string line = r["fn"].asString();
    const auto& args = r["args"];
    const bool has_handle = line != "BeginHVDevice" && line != "HVGetDeviceTotal";
    for (Json::ArrayIndex i = has_handle ? 1 : 0; i < args.size(); ++i)
      line += (i == (has_handle ? 1u : 0u) ? " " : ",") + args[i].asString();
    out.push_back(line);
  }
  return out;
}

class HvDriver : public testing::Test {
 protected:
  options_test::env env{"tq02"};
  void SetUp() override {
    machine_conf.camera_speed = 7;
    hv_start();
  }
  void TearDown() override { api_hv1351_unload(); }

  std::unique_ptr<CAdvCameraHV1351> opened(int device = 1) {
    auto d = std::make_unique<CAdvCameraHV1351>(device, 1280, 1024);
    EXPECT_EQ(d->open(), 0);
    hv_control(R"({"op":"journal_clear"})");
    return d;
  }
};

TEST_F(HvDriver, ConfigureHandsTheWindowTuningAndExposureInOrder) {
  auto d = opened();
  EXPECT_EQ(d->name(), "CamDaheng");
  // The exposure: the layout's own value, else the layout-free one, else the default. (A value
  // once read is cached, so the layout-free one comes first.)
  settings_put_int("vision_scenario_footprint_et&*", 40);
  EXPECT_EQ(d->configure("footprint"), 0);
  const std::vector<std::string> steps = {
      "HVSetResolution 1", "HVSetOutputWindow 64,0,512,512", "HVADCControl 0,1", "HVAGCControl 16,8",
      "HVAGCControl 17,8", "HVAGCControl 18,8",          "HVAGCControl 19,8",  "HVSetBlanking 0,0",
      "HVSetSnapSpeed 7"};
  std::vector<std::string> expected = steps;
  expected.push_back("HVAECControl 1,40");
  EXPECT_EQ(calls(hv_journal()), expected);

  hv_control(R"({"op":"journal_clear"})");
  settings_put_int("vision_scenario_footprint_et&S1", 55);
  d->configure("footprint");
  EXPECT_EQ(calls(hv_journal("HVAECControl")), std::vector<std::string>{"HVAECControl 1,55"});
  hv_control(R"({"op":"journal_clear"})");
  d->configure("identity");
  EXPECT_EQ(calls(hv_journal("HVAECControl")), std::vector<std::string>{"HVAECControl 1,100"});

  // An unknown scenario: everything but the exposure, then the failure.
  hv_control(R"({"op":"journal_clear"})");
  EXPECT_TRUE(expect_botex(BE_GENERIC, "No such scenario.", [&] { d->configure("bogus"); }));
  EXPECT_EQ(calls(hv_journal()), steps);
  EXPECT_EQ(d->close(), 0);
}

TEST_F(HvDriver, FrameIsTheWindowInThreeEqualChannelsWhateverTheConfiguredSize) {
  auto d = opened();
  d->configure("identity");
  for (int i = 0; i < 2; ++i) {
    const cv::Mat f = d->grab();
    ASSERT_EQ(f.type(), CV_8UC3);
    ASSERT_EQ(f.size(), cv::Size(512, 512));
    std::vector<cv::Mat> ch;
    cv::split(f, ch);
    EXPECT_EQ(cv::countNonZero(ch[0] != ch[1]), 0);
    EXPECT_EQ(cv::countNonZero(ch[0] != ch[2]), 0);
    // The stand-in's square of 128 at the sensor's centre, which the window centres.
    EXPECT_LT(ch[0].at<uint8_t>(256, 256), 50);
    EXPECT_LT(ch[0].at<uint8_t>(195, 195), 50);
    EXPECT_EQ(ch[0].at<uint8_t>(185, 256), 255);
    EXPECT_EQ(ch[0].at<uint8_t>(0, 0), 255);
  }
  EXPECT_EQ(d->close(), 0);
}

TEST_F(HvDriver, GrabFailures) {
  CAdvCameraHV1351 never_opened(1, 512, 512);
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Internal camera memory issue;", [&] { never_opened.grab(); }));

  auto d = opened();
  // Before the window is set, the library would write a frame larger than the buffer.
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Failed to capture image.", [&] { d->grab(); }));
  EXPECT_EQ(hv_journal("HVSnapShot").size(), 0u);
  d->configure("identity");
  hv_control(R"({"op":"fault","entry":"HVSnapShot","status":-5,"times":1})");
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Failed to capture image.", [&] { d->grab(); }));
  EXPECT_EQ(d->grab().rows, 512) << "the next grab works";
  EXPECT_EQ(d->close(), 0);
}

TEST_F(HvDriver, RefusedBeginLeavesABufferButNoHandle) {
  hv_control(R"({"op":"fault","entry":"BeginHVDevice","status":-9,"times":1})");
  CAdvCameraHV1351 d(1, 512, 512);
  EXPECT_TRUE(expect_botex(BE_GENERIC, "status != STATUS_OK", [&] { d.open(); }));
  hv_control(R"({"op":"journal_clear"})");
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Failed to capture image.", [&] { d.grab(); }));
  EXPECT_EQ(hv_journal("HVSnapShot").size(), 0u);
  EXPECT_EQ(d.close(), 0);
  EXPECT_EQ(hv_journal("EndHVDevice").size(), 0u);
  // The buffer is gone with the close.
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Internal camera memory issue;", [&] { d.grab(); }));
}

TEST_F(HvDriver, RefusedEndKeepsTheSessionForAnotherClose) {
  auto d = opened();
  d->configure("identity");
  hv_control(R"({"op":"fault","entry":"EndHVDevice","status":-3,"times":1})");
  EXPECT_TRUE(expect_botex(BE_GENERIC, "status != STATUS_OK", [&] { d->close(); }));
  EXPECT_EQ(d->grab().rows, 512) << "handle and buffer are kept";
  EXPECT_EQ(d->close(), 0);
  EXPECT_EQ(hv_journal("EndHVDevice").size(), 2u);
  EXPECT_EQ(d->close(), 0) << "nothing left to end";
  EXPECT_EQ(hv_journal("EndHVDevice").size(), 2u);
}

TEST_F(HvDriver, TwoThreadsGrabbingFromOneDriverWhileAnotherIsConfigured) {
  auto d = opened(1);
  auto other = opened(2);
  d->configure("identity");
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 30; ++i) {
        const cv::Mat f = d->grab();
        if (f.rows != 512 || f.at<cv::Vec3b>(256, 256)[0] > 50 || f.at<cv::Vec3b>(0, 0)[0] != 255) ++bad;
      }
    });
  threads.emplace_back([&] {
    for (int i = 0; i < 30; ++i) other->configure("footprint");
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(d->close(), 0);
  EXPECT_EQ(other->close(), 0);
}

// A camera that stops answering fails the grab within the driver's wait, with its reason said
// once in the log; while it stays silent every later grab fails at once, without asking the
// library again, the other camera grabs on, and once it answers again so does the driver. The
// grab runs on a thread of the test's, so that a grab with no bound fails the test, not hangs it.
TEST_F(HvDriver, ASilentCameraFailsItsGrabsInTimeUntilItAnswersAgain) {
  const hv_snap_wait_short short_wait;
  const std::string reason = "Failed to capture image: the camera does not answer.";
  auto d = opened(1);
  auto other = opened(2);
  d->configure("identity");
  other->configure("identity");
  log_capture log;
  hv_control(R"({"op": "journal_clear"})");
  hv_control(R"({"op": "silent", "device": 1, "on": true})");
  std::atomic<bool> returned{false};
  std::string error;
  std::thread grabber([&] {
    try {
      d->grab();
    } catch (const botex& e) {
      error = botex_text(e);
    }
    returned = true;
  });
  EXPECT_TRUE(eventually([&] { return returned.load(); }, std::chrono::seconds(20)));
  if (!returned) hv_control(R"({"op": "reset"})");  // frees the library's snapshot, so the join ends
  grabber.join();
  EXPECT_NE(error.find(reason), std::string::npos) << error;
  EXPECT_TRUE(expect_botex(BE_GENERIC, reason, [&] { d->grab(); }));
  EXPECT_EQ(hv_journal("HVSnapShot").size(), 1u) << "one snapshot waits in the library";
  EXPECT_EQ(log.count("no snapshot within"), 1);
  EXPECT_EQ(other->grab().rows, 512) << "the other camera";

  hv_control(R"({"op": "silent", "device": 1, "on": false})");
  EXPECT_TRUE(eventually([&] {
    try {
      return d->grab().rows == 512;
    } catch (const botex&) {
      return false;  // its snapshot has not come back yet
    }
  }));
  EXPECT_EQ(log.count(" answers again."), 1);
  EXPECT_EQ(log.count("no snapshot within"), 1);
  EXPECT_EQ(d->close(), 0);
  EXPECT_EQ(other->close(), 0);
}

// A close of a silent camera ends its snapshot with the device (the stand-in's, as a device
// that is ended answers), and a grab after a new open works. A snapshot that a refused end
// leaves in the library keeps the library loaded until it has come back.
TEST_F(HvDriver, ASilentCameraIsClosedAndTheLibraryKeptWhileASnapshotIsInside) {
  const hv_snap_wait_short short_wait;
  auto d = opened();
  d->configure("identity");
  hv_control(R"({"op": "silent", "device": 1, "on": true})");
  EXPECT_THROW(d->grab(), botex);
  EXPECT_EQ(d->close(), 0);
  hv_control(R"({"op": "silent", "device": 1, "on": false})");
  EXPECT_EQ(d->open(), 0);
  d->configure("identity");
  EXPECT_EQ(d->grab().rows, 512);

  log_capture log;
  hv_control(R"({"op": "silent", "device": 1, "on": true})");
  EXPECT_THROW(d->grab(), botex);
  hv_control(R"({"op":"fault","entry":"EndHVDevice","status":-3,"times":1})");
  EXPECT_THROW(d->close(), botex);
  EXPECT_EQ(hv::hv_uninit(), 0);
  EXPECT_TRUE(api_hv1351_library.is_loaded());
  EXPECT_TRUE(log.contains("stays loaded"));
  hv_control(R"({"op": "silent", "device": 1, "on": false})");
  EXPECT_EQ(d->close(), 0);
  EXPECT_EQ(hv::hv_uninit(), 0);
  EXPECT_FALSE(api_hv1351_library.is_loaded());
}

TEST_F(HvDriver, BackEndLoadsAndUnloadsTheLibraryAgainAndAgain) {
  api_hv1351_unload();
  log_capture log;
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(hv::hv_init(), 0);
    EXPECT_TRUE(api_hv1351_library.is_loaded());
    EXPECT_EQ(hv::hv_uninit(), 0);
    EXPECT_FALSE(api_hv1351_library.is_loaded());
  }
  EXPECT_EQ(hv::hv_uninit(), 0) << "a second stop is harmless";
  EXPECT_TRUE(log.contains("hv::hv_init"));
  EXPECT_TRUE(log.contains("hv::hv_uninit"));
  EXPECT_EQ(hv::new_camera(3, 1, 2)->name(), "CamDaheng");
}

}  // namespace

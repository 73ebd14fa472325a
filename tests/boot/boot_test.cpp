#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "boot/boot.h"
#include "boot_log.h"
#include "config/config.h"
#include "core/botex.h"
#include "core/io_service.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/sleep.h"
#include "machine/ka_device_tq02.h"
#include "run/bnw_automatic.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "vision/adv_cam.h"

namespace fs = boost::filesystem;

namespace {

void stop_io() {
  io_service_stop();
  io_service_thread_join();
}

const std::string dashes(45, '-');

// A boot without the API server and the discovery echo: these tests look at the rest, and the
// server's fixed ports would be shared by tests running at once.
struct boot_home : test_home {
  explicit boot_home(const std::string& model) : test_home(model) { env().set("am_enable", "false"); }
};

}  // namespace

TEST(Boot, WritesStartupRecordsInOrderAtDebug) {
  boot_home home("tq05a");
  home.env().set("logger_severity", "1");
  auto failure = run_safely(brellund_boot);
  stop_io();
  ASSERT_FALSE(failure) << *failure;

  EXPECT_TRUE(fs::exists(conf_file_path()));
  EXPECT_EQ(conf_camera_carried_sn(), "ED0123456789");

  const std::string log = boot_log_text();
  const auto banner = log.find("MORVIK ELECTRONICS\\nModel: kestrane-tq05a\\nBuilt date: ");
  const auto paths = log.find("paths setup: \\npath_work:" + path_work().string() + "\\npath_lib:");
  const auto config = log.find("\"camera_carried_sn\" : \"ED0123456789\"");
  const auto limits = log.find(dashes + "\\nPlease append the following lines to yaml file keeping format intact.\\nAXIS_0:");
  ASSERT_NE(banner, std::string::npos) << log;
  ASSERT_NE(paths, std::string::npos) << log;
  ASSERT_NE(config, std::string::npos) << log;
  ASSERT_NE(limits, std::string::npos) << log;
  EXPECT_LT(banner, paths);
  EXPECT_LT(paths, config);
  EXPECT_LT(config, limits);
  EXPECT_NE(log.find("DECEL_LIMIT: 200000\\n" + dashes + "\\n", limits), std::string::npos);
  EXPECT_NE(log.find("path_inst:" + path_system().string() + "\\n"), std::string::npos);
}

TEST(Boot, HigherSeverityHidesTheStartupRecords) {
  boot_home home("tq05a");
  home.env().set("logger_severity", "2");
  auto failure = run_safely(brellund_boot);
  stop_io();
  ASSERT_FALSE(failure) << *failure;

  const std::string log = boot_log_text();
  EXPECT_EQ(log.find("MORVIK ELECTRONICS"), std::string::npos);
  EXPECT_EQ(log.find("paths setup: "), std::string::npos);
  EXPECT_EQ(log.find("\"camera_carried_sn\""), std::string::npos);
  EXPECT_EQ(log.find("Please append the following lines"), std::string::npos);
  // The load's own trace records come before the filter is set.
  EXPECT_NE(log.find("ENV: logger_severity = 2"), std::string::npos);
}

TEST(Boot, LinksTheVariantDeviceToTheRunsHandOver) {
  boot_home home("tq05a");
  BusyState.exchange(true);
  // Before the boot the variant device knows no run.
  EXPECT_FALSE(tq02_handover().run_parked());
  auto failure = run_safely(brellund_boot);
  stop_io();
  log_uninit();
  ASSERT_FALSE(failure) << *failure;
  EXPECT_TRUE(tq02_handover().run_parked());
  stop_flag stop;
  EXPECT_TRUE(tq02_handover().wait(stop));
  EXPECT_EQ(handover_token.count(), 0);
  tq02_handover().post();
  EXPECT_EQ(handover_token.count(), 1);
  BusyState.exchange(false);
}

namespace {

// Whether a shared library whose file name starts with `name` is mapped into this process.
bool library_mapped(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find("/" + name) != std::string::npos) return true;
  return false;
}

}  // namespace

TEST(Boot, GivesWebCamerasTheVideoCapture) {
  // The image library's still-camera back end leaks what its USB probe found.
  setenv("OPENCV_VIDEOIO_PRIORITY_GPHOTO2", "0", 1);
  boot_home home("tq05a");
  const std::string none = "webcam: this program has no video capture.";
  const std::string video_input = "libopencv_videoio.so";
  // A program that links the boot does not load the video input at its start...
  EXPECT_FALSE(library_mapped(video_input));
  {
    log_capture log;
    CWebcam cam;
    EXPECT_EQ(cam.open(), -1);
    EXPECT_EQ(log.count(none), 1);
  }
  auto failure = run_safely(brellund_boot);
  stop_io();
  ASSERT_FALSE(failure) << *failure;
  // ... nor at the boot, ...
  EXPECT_FALSE(library_mapped(video_input));
  log_capture log;
  {
    CWebcam cam;
    cam.open();
    cam.close();
  }
  // ... but when the first web camera opens, and every later one takes the same.
  EXPECT_TRUE(library_mapped(video_input));
  CWebcam again;
  again.open();
  again.close();
  EXPECT_EQ(log.count(none), 0);
  EXPECT_EQ(log.count("webcam: the video capture module"), 0);
  log_uninit();
}

// A configuration file that does not load ends the boot with a text that names the file, and
// the log says the same.
TEST(Boot, ConfigurationFailuresEndTheBootNamingTheFile) {
  struct fail_case {
    const char* yaml;
    const char* prefix;
    const char* message;
  };
  const fail_case cases[] = {
      {"clamp_plc_cmd:\n  Clamp_A1: [a, b, c]\n", "Bot Exception: Found an error with message:\n", ""},
      {"logger_severity: [\n", "Std Exception: ", "yaml-cpp: error at line 2, column 1: end of sequence flow not found"},
      {"logger_severity: abc\n", "Std Exception: ", "yaml-cpp: error at line 1, column 18: bad conversion"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    boot_home home("tq05a");
    paths_setup();
    const std::string file = conf_file_path().string();
    std::ofstream(file) << c.yaml;
    auto failure = run_safely(brellund_boot);
    const std::string log = boot_log_text();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->rfind(c.prefix + file + ": " + c.message, 0), 0u) << *failure;
    EXPECT_NE(log.find(as_one_line(failure->substr(failure->find(": ") + 2))), std::string::npos) << log;
  }
}

TEST(Boot, RunSafelyNamesWhatWasThrown) {
  EXPECT_FALSE(run_safely([] {}));
  EXPECT_EQ(*run_safely([] { throw std::runtime_error("disk gone"); }), "Std Exception: disk gone");
  EXPECT_EQ(*run_safely([] { throw 42; }), "Exception: Unknown");
  const auto bot = run_safely([] { BOTEX_THROW(BE_GENERIC, Json::Value("broken")); });
  ASSERT_TRUE(bot);
  EXPECT_EQ(bot->rfind("Bot Exception: ", 0), 0u) << *bot;
  EXPECT_NE(bot->find("broken"), std::string::npos) << *bot;
}

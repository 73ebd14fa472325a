// The camera back ends on the library stand-ins: probing and pairing on both (one table),
// the probe's failures, the choice of back end by model and camera words, the start, probe and
// stop steps, and a machine camera reaching a GX device end to end.
#include <gtest/gtest.h>

#include <boost/dll/shared_library.hpp>
#include <opencv2/core.hpp>

#include <fstream>
#include <functional>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "config/config.h"
#include "core/json_utils.h"
#include "motion/motioninit_util.h"
#include "options/options_test_util.h"
#include "support/camera/camera_libraries.h"
#include "support/log_capture.h"
#include "vision/api_hv1351.h"
#include "vision/api_mercurius.h"
#include "vision/camera_back_end.h"
#include "vision/camera_hv1351.h"
#include "vision/camera_mercurius.h"
#include "vision/ka_camera.h"
#include "vision/ka_carried_camera.h"

namespace {

// GXCloseLib points into the loaded GX library, so it is called before that library is unloaded,
// and only when it is set. Both libraries are unloaded whichever back end a test used, since some
// tests start both.
void unload_all() {
  if (GXCloseLib) GXCloseLib();
  api_mercurius_unload();
  api_hv1351_unload();
}

// The order of the serials matters: a device's id is its place in this list, counted from 1.
// {"SN-F", "SN-C"} gives {"devices":[{"sn":"SN-F"},{"sn":"SN-C"}]}, so SN-C has id 2. An empty
// list stays an empty array, not null.
std::string devices_json(const std::vector<std::string>& sns) {
  Json::Value list(Json::arrayValue);
  for (const auto& sn : sns) {
    Json::Value d(Json::objectValue);
    d["sn"] = sn;
    list.append(d);
  }
  Json::Value c(Json::objectValue);
  c["devices"] = list;
  return json_compact(c);
}

// One back end's functions as plain pointers, so that the same rows can run against both. The
// start function takes the device list as JSON text and has to run before the probe.
struct back_end {
  const char* label;
  void (*start)(const std::string&);
  void (*probe)();
  std::optional<int> (*carried_id)();
  std::optional<int> (*fixed_id)();
  std::optional<std::string> (*carried_sn)();
  std::optional<std::string> (*fixed_sn)();
};

const back_end kBackEnds[] = {
    {"hv", hv_start, hv::probe_cameras, hv::carried_camera_id, hv::fixed_camera_id, hv::carried_camera_sn,
     hv::fixed_camera_sn},
    {"gx", gx_start, mer::probe_cameras, mer::carried_camera_id, mer::fixed_camera_id, mer::carried_camera_sn,
     mer::fixed_camera_sn},
};

class BackEnd : public testing::Test {
 protected:
  // As a member it is built before SetUp and destroyed after TearDown, so it spans all the
  // settings a test makes. With this model and a "usb" camera, camera_back_end_choose binds the
  // Mercurius back end.
  options_test::env env{"tq05a"};
  // Both cameras are "usb" here, so a probe that leaves either unpaired throws; a test that needs
  // only the carried one sets the fixed one to "fake".
  void SetUp() override {
    machine_conf.camera_carried_sn = "SN-C";
    machine_conf.camera_fixed_sn = "SN-F";
    machine_conf.camera_carried_mounted = "usb";
    machine_conf.camera_fixed_mounted = "usb";
  }
  // Runs also after a failed ASSERT has left the test body, so no library or binding reaches the
  // next test. StartWithNothingBoundFails depends on starting unbound.
  void TearDown() override {
    unload_all();
    camera_unbind();
  }
};

TEST_F(BackEnd, ProbeAndPairing) {
  struct row {
    const char* label;
    std::vector<std::string> sns;
    std::string carried_sn, fixed_sn, fixed_mounted;
    std::optional<int> carried, fixed;  // the paired ids
    // Two texts because the back ends word the failure differently. When both cameras are missing
    // they also name different ones: hv the fixed camera, gx the carried one.
    std::string hv_error, gx_error;     // "" when the probe passes
  };
  // Each row completes the text with the serial found and, in brackets, the one configured:
  // "SN-C[SN-C], fixed: empty;" means the carried camera was found and the fixed one was not.
  const std::string hv_fixed = "Fixed camera is not found;\ncarried: ";
  const std::string hv_carried = "Carried camera is not found;\ncarried: ";
  // The rule depends on the device count. A single device that is not the carried one counts as
  // fixed, whatever its serial. Of two, the carried serial decides and the other device is fixed
  // unchecked: SN-Z gets id 2 although SN-F is configured, and without a carried match neither is
  // paired, even if the fixed serial is there. From three on, both serials are compared exactly
  // and the last match wins: SN-C at places 1 and 3 gives id 3.
  const std::vector<row> rows = {
      {"no device", {}, "SN-C", "SN-F", "usb", {}, {}, hv_fixed + "empty[SN-C], fixed: empty;",
       "Carried camera is not found."},
      {"one matching", {"SN-C"}, "SN-C", "SN-F", "fake", 1, {}, "", ""},
      {"one matching, fixed usb", {"SN-C"}, "SN-C", "SN-F", "usb", 1, {}, hv_fixed + "SN-C[SN-C], fixed: empty;",
       "Fixed camera is not found."},
      {"one not matching", {"SN-X"}, "SN-C", "SN-X", "usb", {}, 1, hv_carried + "empty[SN-C], fixed: SN-X;",
       "Carried camera is not found."},
      {"one not matching, fixed serial ignored", {"SN-X"}, "SN-C", "SN-Q", "fake", {}, 1,
       hv_carried + "empty[SN-C], fixed: SN-X;", "Carried camera is not found."},
      {"two, first matches", {"SN-C", "SN-Z"}, "SN-C", "SN-F", "usb", 1, 2, "", ""},
      {"two, second matches", {"SN-F", "SN-C"}, "SN-C", "SN-Q", "usb", 2, 1, "", ""},
      {"two, none matches", {"SN-A", "SN-F"}, "SN-C", "SN-F", "usb", {}, {},
       hv_fixed + "empty[SN-C], fixed: empty;", "Carried camera is not found."},
      {"three, exact matches only", {"SN-F", "sn-c", "SN-C"}, "SN-C", "SN-F", "usb", 3, 1, "", ""},
      {"three, a later match wins", {"SN-C", "SN-F", "SN-C", "SN-F"}, "SN-C", "SN-F", "usb", 3, 4, "", ""},
      {"three, one serial for both", {"SN-A", "SN-C", "SN-B"}, "SN-C", "SN-C", "usb", 2, 2, "", ""},
      {"three, fixed fake and unpaired", {"SN-A", "SN-C", "SN-B"}, "SN-C", "SN-F", "fake", 2, {}, "", ""},
  };
  for (const auto& b : kBackEnds) {
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(b.label) + ": " + r.label);
      machine_conf.camera_carried_sn = r.carried_sn;
      machine_conf.camera_fixed_sn = r.fixed_sn;
      machine_conf.camera_fixed_mounted = r.fixed_mounted;
      b.start(devices_json(r.sns));
      // A new capture for each row, because some checks below expect a line to be absent: the long
      // lists of hv's last rows log lines that gx's first rows must not show.
      log_capture log;
      const std::string error = std::string(b.label) == "hv" ? r.hv_error : r.gx_error;
      if (error.empty()) {
        EXPECT_NO_THROW(b.probe());
      } else {
        EXPECT_TRUE(expect_botex(BE_GENERIC, error, b.probe));
      }
      // Checked after a failed probe too, since the pairing found so far stays readable: with only
      // SN-C present and the fixed camera "usb", the probe throws, yet the carried id is 1.
      EXPECT_EQ(b.carried_id(), r.carried);
      EXPECT_EQ(b.fixed_id(), r.fixed);
      // Ids count from 1 and the vector from 0, hence the minus one: id 2 in {"SN-F", "SN-C"} is
      // sns[1], "SN-C". The serial expected is the device's own, not the configured one, which
      // differs where a fixed camera was paired unchecked.
      EXPECT_EQ(b.carried_sn(), r.carried ? std::optional<std::string>(r.sns[*r.carried - 1]) : std::nullopt);
      EXPECT_EQ(b.fixed_sn(), r.fixed ? std::optional<std::string>(r.sns[*r.fixed - 1]) : std::nullopt);
      // The logs of the listing, the pairing and the result.
      for (size_t k = 0; k < r.sns.size(); ++k) {
        // The hv listing numbers devices from 1, like the ids, while the gx listing uses the index
        // from 0.
        if (std::string(b.label) == "hv") {
          EXPECT_TRUE(log.contains(fmt::format("Camera Serial Number is [{}] at : {}", r.sns[k], k + 1)));
        } else {
          for (const char* f : {"accessStatus", "deviceClass", "reserved", "szDeviceID", "szDisplayName",
                                "szModelName", "szUserID", "szVendorName"})
            EXPECT_TRUE(log.contains(fmt::format("{}[{}]: ", f, k))) << f;
          EXPECT_TRUE(log.contains(fmt::format("szSN[{}]: {}.", k, r.sns[k])));
        }
      }
      if (std::string(b.label) == "gx") {
        EXPECT_EQ(log.contains("found 2 usb30 cameras"), r.sns.size() == 2);
        if (r.sns.size() > 2) EXPECT_TRUE(log.contains(fmt::format("found {} usb30 cameras", r.sns.size())));
      }
      // Only with three or more devices is each serial compared with the configuration, and only
      // then are these lines logged.
      if (r.sns.size() > 2) {
        EXPECT_TRUE(log.contains(fmt::format("configured camera carried({}), fixed({}).", r.carried_sn, r.fixed_sn)));
        for (size_t k = 0; k < r.sns.size(); ++k)
          EXPECT_TRUE(log.contains(fmt::format("pairing id({}), sn({})", k + 1, r.sns[k])));
      } else {
        EXPECT_FALSE(log.contains("configured camera carried("));
      }
      // These result lines are expected in every row, so a probe that throws must have logged them
      // first.
      EXPECT_TRUE(log.contains("carried_camera_sn: " + (r.carried ? r.sns[*r.carried - 1] : std::string("empty"))));
      EXPECT_TRUE(log.contains("fixed_camera_sn: " + (r.fixed ? r.sns[*r.fixed - 1] : std::string("empty"))));
      unload_all();
    }
  }
}

TEST_F(BackEnd, HvTrimsSerialsAndGxDoesNot) {
  // With one device there is no fixed camera to find; "fake" keeps the hv probe from failing over
  // it.
  machine_conf.camera_fixed_mounted = "fake";
  hv_start(devices_json({" SN-C "}));
  log_capture log;
  hv::probe_cameras();
  // The listing shows the serial as the device gave it; the trimming shows only in the pairing and
  // in the stored serials.
  EXPECT_TRUE(log.contains("Camera Serial Number is [ SN-C ] at : 1"));
  EXPECT_EQ(hv::carried_camera_id(), 1);
  EXPECT_EQ(hv::carried_camera_sn(), "SN-C");
  EXPECT_EQ(hv::serials, (std::map<int, std::string>{{1, "SN-C"}}));

  gx_start(devices_json({" SN-C "}));
  // Compared with its spaces, " SN-C " is not the carried serial, so the single device becomes the
  // fixed one and keeps its spaces.
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Carried camera is not found.", [] { mer::probe_cameras(); }));
  EXPECT_EQ(mer::fixed_camera_sn(), " SN-C ");
}

TEST_F(BackEnd, ProbeFailures) {
  const std::string two = devices_json({"SN-F", "SN-C"});
  hv_start(two);
  // Each fault is set for one call, so the next probe meets only the fault set after it.
  hv_control(R"({"op":"fault","entry":"HVGetDeviceTotal","status":-1,"times":1})");
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Botex / HVGetDeviceTotal != STATUS_OK", [] { hv::probe_cameras(); }));
  hv_control(R"({"op":"fault","entry":"BeginHVDevice","status":-1,"times":1})");
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Botex / status != STATUS_OK", [] { hv::probe_cameras(); }));
  // Emptied so that the last entry read below belongs to this probe. The information call fails on
  // a device already begun, and the probe must still end that device before it throws.
  hv_control(R"({"op":"journal_clear"})");
  hv_control(R"({"op":"fault","entry":"HVGetDeviceInfo","status":-1,"times":1})");
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Botex / status != STATUS_OK", [] { hv::probe_cameras(); }));
  const auto journal = hv_journal();
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal[journal.size() - 1]["fn"].asString(), "EndHVDevice") << "the device is closed first";
  // A second probe after the devices changed gives the new pairing, and forgets the old one.
  hv_control(R"({"op":"faults_clear"})");
  hv::probe_cameras();
  EXPECT_EQ(hv::carried_camera_id(), 2);
  // The reset swaps the two devices while the library stays loaded, so the new ids can only come
  // from probing again: SN-C moves from id 2 to id 1.
  hv_control(R"({"op":"reset","config":)" + devices_json({"SN-C", "SN-F"}) + "}");
  hv::probe_cameras();
  EXPECT_EQ(hv::carried_camera_id(), 1);
  EXPECT_EQ(hv::fixed_camera_id(), 2);
  EXPECT_EQ(hv::serials.size(), 2u);

  gx_start(two);
  gx_control(R"({"op":"fault","entry":"GXGetAllDeviceBaseInfo","status":-1,"times":1})");
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Found a camera problem: GXGetAllDeviceBaseInfo() failed.",
                           [] { mer::probe_cameras(); }));
  gx_control(R"({"op":"fault","entry":"GXUpdateDeviceList","status":-1,"times":1})");
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Found a camera problem: GXUpdateDeviceList() failed.",
                           [] { mer::probe_cameras(); }));
  // No clearing of faults is needed here: both were used up by the two failed probes.
  mer::probe_cameras();
  EXPECT_EQ(mer::carried_camera_id(), 2);
  gx_control(R"({"op":"reset","config":)" + devices_json({"SN-C", "SN-F"}) + "}");
  mer::probe_cameras();
  EXPECT_EQ(mer::carried_camera_id(), 1);
  EXPECT_EQ(mer::fixed_camera_id(), 2);
}

// ---- the choice at boot and the three steps ----

struct choice_row {
  const char* model;
  const char* carried;
  const char* fixed;
  const char* driver;  // the name of what cam::new_camera makes; "" when nothing is bound
};

// One camera set to exactly "usb", carried or fixed, is enough to bind a back end, and the model
// decides which. Other case or a stray space does not count: "USB" and "usb " bind nothing.
TEST(CameraBackEndChoice, ByModelAndCameraWords) {
  const choice_row rows[] = {
      {"tq05a", "usb", "fake", "Mercurius"}, {"tq07", "fake", "usb", "Mercurius"},
      {"tq02", "usb", "fake", "CamDaheng"},  {"tq03", "usb", "fake", "CamDaheng"},
      {"tq02m", "webcam", "usb", "CamDaheng"}, {"tq05a", "USB", "fake", ""},
      {"tq02", "fake", "webcam", ""},         {"tq03", "usb ", " usb", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(fmt::format("{} {} {}", r.model, r.carried, r.fixed));
    options_test::env env{r.model};
    machine_conf.camera_carried_mounted = r.carried;
    machine_conf.camera_fixed_mounted = r.fixed;
    // Clears any earlier binding, so that the empty rows prove that the choice itself binds
    // nothing.
    camera_unbind();
    camera_back_end_choose();
    if (*r.driver) {
      // All eight functions are bound together or not at all. The check is an ASSERT because
      // calling an empty new_camera below would throw instead of failing with a clear message.
      ASSERT_TRUE(cam::new_camera && cam::init && cam::uninit && cam::probe_cameras && cam::carried_camera_id &&
                  cam::fixed_camera_id && cam::carried_camera_sn && cam::fixed_camera_sn);
      EXPECT_EQ(cam::new_camera(1, 64, 64)->name(), r.driver);
    } else {
      EXPECT_FALSE(cam::init || cam::uninit || cam::probe_cameras || cam::new_camera || cam::carried_camera_id ||
                   cam::fixed_camera_id || cam::carried_camera_sn || cam::fixed_camera_sn);
      // With no camera "usb" the steps do nothing and load nothing.
      EXPECT_NO_THROW(camera_back_end_start());
      EXPECT_NO_THROW(camera_back_end_probe());
      EXPECT_NO_THROW(camera_back_end_stop());
      EXPECT_FALSE(api_mercurius_library.is_loaded());
      EXPECT_FALSE(api_hv1351_library.is_loaded());
    }
    camera_unbind();
  }
}

// SetUp asks for "usb" cameras but nothing was chosen, so start and probe throw, unlike the rows
// above without a "usb" camera, where the same calls do nothing. Stop is harmless in both cases.
TEST_F(BackEnd, StartWithNothingBoundFails) {
  EXPECT_TRUE(expect_botex(BE_GENERIC, "camera dll is not found.", [] { camera_back_end_start(); }));
  EXPECT_TRUE(expect_botex(BE_GENERIC, "camera dll is not found.", [] { camera_back_end_probe(); }));
  EXPECT_NO_THROW(camera_back_end_stop());
}

TEST_F(BackEnd, StartProbeStopRunInitProbeAndUninitAgainAndAgain) {
  std::vector<std::string> seen;
  camera_back_end_choose();
  // The wrappers go in after the choice, which binds the functions they wrap. The init capture
  // copies the old function before the assignment replaces it; calling cam::init by name inside
  // would recurse without end.
  cam::init = [&seen, init = cam::init] {
    seen.push_back("init");
    return init();
  };
  cam::probe_cameras = [&seen, probe = cam::probe_cameras] {
    seen.push_back("probe");
    probe();
  };
  cam::uninit = [&seen, uninit = cam::uninit] {
    seen.push_back("uninit");
    return uninit();
  };
  const auto file = env.home.root() / "gxsim.json";
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the library is started.
  std::ofstream(file.string()) << devices_json({"SN-F", "SN-C"});
  env.home.env().set("GXSIM_CONFIG", file.string());
  // The second round shows that stopping leaves nothing behind that prevents loading the library
  // and pairing again.
  for (int round = 0; round < 2; ++round) {
    camera_back_end_start();
    EXPECT_TRUE(api_mercurius_library.is_loaded());
    camera_back_end_probe();
    EXPECT_EQ(cam::carried_camera_id(), 2);
    EXPECT_EQ(cam::fixed_camera_id(), 1);
    EXPECT_EQ(cam::carried_camera_sn(), "SN-C");
    EXPECT_EQ(cam::fixed_camera_sn(), "SN-F");
    camera_back_end_stop();
    EXPECT_FALSE(api_mercurius_library.is_loaded());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"init", "probe", "uninit", "init", "probe", "uninit"}));
  camera_back_end_stop();  // a second stop is harmless
}

TEST_F(BackEnd, CarriedMachineCameraGrabsFromItsPairedGxDevice) {
  // Comes first, so that the camera settings below have the last word.
  motioninit_test::use_model_defaults();
  machine_conf.camera_carried_sn = "SN-C";
  machine_conf.camera_carried_mounted = "usb";
  machine_conf.camera_fixed_mounted = "fake";
  machine_conf.camera_carried_size = "1280x1024";
  machine_conf.camera_fixed_size = "1280x1024";
  const auto file = env.home.root() / "gxsim.json";
  std::ofstream(file.string()) << devices_json({"SN-F", "SN-C"});
  env.home.env().set("GXSIM_CONFIG", file.string());
  camera_back_end_choose();
  camera_back_end_start();
  camera_back_end_probe();

  CKaCarriedCamera camera;
  EXPECT_EQ(camera.Open(), 0);
  const auto opens = gx_journal("GXOpenDevice");
  ASSERT_EQ(opens.size(), 1u);
  // The device is opened by its paired id, as text: SN-C is second in the list, so "2".
  EXPECT_EQ(opens[0]["args"][0]["content"].asString(), "2");
  ASSERT_TRUE(card_start("{}"));
  EXPECT_EQ(camera.Light(true), 0);
  EXPECT_TRUE(camera.IsLightOn());
  EXPECT_EQ(camera.Configure("identity"), 0);
  const cv::Mat frame = camera.GetDevice()->grab();
  // An ASSERT, since the pixel reads below need a frame of this size.
  ASSERT_EQ(frame.size(), cv::Size(1280, 1024));
  // The indices are row, then column: row 512, column 648, close to the middle of the 1280 x 1024
  // frame, must be dark, while the corner is white.
  EXPECT_LT(frame.at<cv::Vec3b>(1024 - 512, 1224 - 576)[0], 50);
  EXPECT_EQ(frame.at<cv::Vec3b>(0, 0)[0], 255);
  camera.Light(false);
  // The camera is closed while its library is still loaded; the stop after it unloads the library.
  EXPECT_EQ(camera.Close(), 0);
  camera_back_end_stop();
}

}  // namespace

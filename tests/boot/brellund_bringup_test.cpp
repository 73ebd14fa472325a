// The machine services' bring-up: its order, where each failure stops, the PLC and camera
// choices by model, and the auto-probe state it loads.
#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "boot/boot.h"
#include "boot/brellund.h"
#include "boot/marker.h"
#include "brellund_fixture.h"
#include "config/settings_db.h"
#include "core/botex.h"
#include "engine/bnw_timer.h"
#include "engine/kip.h"
#include "lua/scriptify.h"
#include "machine/camera_world.h"
#include "machine/ka_avatar.h"
#include "motion/fp0r.h"
#include "motion/fp0r_service.h"
#include "motion/ka_motion_init.h"
#include "plc_sim.h"
#include "records/db_s.h"
#include "support/camera/camera_libraries.h"
#include "support/expect.h"
#include "vision/camera_back_end.h"
#include "vision/ka_vp.h"

namespace fs = boost::filesystem;
using boot_test::bring_up;
using boot_test::in_order;
using boot_test::use_plc;
using boot_test::machine_home;

namespace {

TEST(BrellundBootstrap, StartsTheServicesInOrderAndClearsTheLastCheckpointTimings) {
  // The simulated card keeps a journal of the calls made to it, which is read further down.
  machine_home home("tq05a", boot_test::card::sim);
  plcsim::plc_stand_in plc;
  use_plc(plc);
  fs::create_directories(path_output());
  // A leftover file from an earlier run, which the bring-up has to remove.
  std::ofstream(path_output() / "perform.csv") << "stale\n";

  brellund_bootstrap();

  EXPECT_FALSE(fs::exists(path_output() / "perform.csv"));
  // The card comes first and the settings database before the other databases. Lua is up before
  // the motion step, which can fail with a Lua error, and the markers come last.
  EXPECT_TRUE(in_order(home.log.messages(),
                       {"Entered into:brellund_bootstrap", "Entered into:comizoa_init", "Entered into:db_settings_init",
                        "Entered into:kip_boot", "Entered into:db_s_init", "Entered into:db_cv_init",
                        "Entered into:lua_init", "Entered into:motion_init", "Entered into:auto_probe_init",
                        "Entered into:fp0r_start_srv_for_tq05", "Entered into:marker_load",
                        "Entered into:marker_init", "Exited from:brellund_bootstrap"}));
  // The card was opened, set up and armed by the bring-up itself.
  EXPECT_FALSE(card_journal("cmmGnDeviceLoad").empty());
  EXPECT_FALSE(card_journal("cmmIntHandlerEnable").empty());

  EXPECT_TRUE(brellund_services_up());
  EXPECT_NE(db_settings_handle(), nullptr);
  EXPECT_NE(db_s_handle(), nullptr);
  EXPECT_NE(lua_state(), nullptr);
  ASSERT_NE(ka_procqueue(), nullptr);
  EXPECT_TRUE(marker_present());
  // The PLC serves.
  EXPECT_TRUE(clamp05_plc_switch("Clamp_A1", true));
  EXPECT_FALSE(ka_avatar()) << "the instance is the initialisation's";
}

// One way to break the bring-up, with what the test expects to see in the failure and in the log.
struct failing_bringup {
  const char* name;
  // Breaks the bring-up at one step; the second function mends it again.
  std::function<void(machine_home&)> make_fail;
  // Runs after the take-down and before the second bring-up, so it must undo everything that
  // make_fail did.
  std::function<void(machine_home&)> mend;
  // Compared as a prefix: "lua: error: " checks the first 12 characters of the text, and an empty
  // string accepts any text.
  std::string raised;                // the botex "info", or the start of a standard exception's text
  std::string last_step;             // the tracer of the last step that ran
  std::vector<std::string> never;    // tracers of later steps that never ran
  // GoogleTest prints a parameter through this function, so a failing case shows its name instead
  // of raw bytes.
  friend void PrintTo(const failing_bringup& c, std::ostream* os) { *os << c.name; }
};

class BrellundBootstrapFailure : public testing::TestWithParam<failing_bringup> {};

// Each failure ends the bring-up at its step, and nothing after it happens; the take-down then
// releases what came up, and a second bring-up, once the cause is gone, succeeds.
TEST_P(BrellundBootstrapFailure, StopsAtItsStepAndTheMachineComesUpOnceMended) {
  const failing_bringup& c = GetParam();
  machine_home home("tq05a");
  c.make_fail(home);

  // The failure is caught here rather than left to end the test, so that its text and the log can
  // be compared with the row.
  const thrown_any failure = catch_any([] { brellund_bootstrap(); });
  ASSERT_TRUE(failure.thrown);
  EXPECT_EQ(failure.text.substr(0, c.raised.size()), c.raised) << failure.text;
  const auto messages = home.log.messages();
  // message_at gives a negative number for a message that is not in the log, so 0 or more means
  // that the step was entered.
  EXPECT_GE(boot_test::message_at(messages, c.last_step), 0) << c.last_step;
  for (const std::string& later : c.never) EXPECT_LT(boot_test::message_at(messages, later), 0) << later << " / " << failure.text;
  EXPECT_FALSE(brellund_services_up());

  // The take-down runs on a bring-up that stopped half way, so both calls must cope with services
  // that never started.
  brellund_uninit();
  brellund_shutdown();
  c.mend(home);
  // This runs in the same process as the failed attempt, so it also shows that nothing left from
  // that attempt blocks a new start.
  ASSERT_NO_THROW(brellund_bootstrap());
  EXPECT_TRUE(brellund_services_up());
  EXPECT_NE(lua_state(), nullptr);
}

// The rows follow the bring-up's order, each failing at a later step: the timings file, the camera
// check after the card, the service probe after the settings database, and the motion script. The
// names become part of the test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    step, BrellundBootstrapFailure,
    testing::Values(
        failing_bringup{"perform_csv_folder",
                        [](machine_home&) {
                          // A directory takes the file's name, and the file inside it makes a
                          // plain remove fail. The row leaves the raised text empty, so any error
                          // text is accepted.
                          fs::create_directories(path_output() / "perform.csv");
                          std::ofstream(path_output() / "perform.csv" / "inside") << "x";
                        },
                        [](machine_home&) { fs::remove_all(path_output() / "perform.csv"); },
                        "",
                        "Entered into:brellund_bootstrap",
                        {"Entered into:comizoa_init", "Entered into:db_settings_init"}},
        failing_bringup{"usb_camera_unbound",
                        [](machine_home&) {
                          // A usb camera is asked for while no camera functions are bound, so the
                          // bring-up raises before it reaches the settings database.
                          camera_unbind();
                          machine_conf.camera_carried_mounted = "usb";
                        },
                        [](machine_home&) { machine_conf.camera_carried_mounted = "fake"; },
                        "camera dll is not found.",
                        "Entered into:comizoa_init",
                        {"Entered into:db_settings_init", "Entered into:lua_init"}},
        failing_bringup{"service_probe_refused", [](machine_home&) { kip_set_manager_open([] { return false; }); },
                        [](machine_home&) { kip_set_manager_open(nullptr); }, "NULL == schSCManager",
                        "Entered into:db_settings_init",
                        {"Entered into:db_s_init", "Entered into:db_cv_init", "Entered into:lua_init"}},
        failing_bringup{"motion_script_raises",
                        [](machine_home&) { std::ofstream(motion_ems_path().string()) << "error('no axis today')\n"; },
                        [](machine_home&) { fs::remove(motion_ems_path()); },
                        "lua: error: ",
                        "Entered into:motion_init",
                        {"Entered into:auto_probe_init", "Entered into:marker_init"}}),
    [](const testing::TestParamInfo<failing_bringup>& info) { return std::string(info.param.name); });

// The PLC by the kind of the model's clamps: a thread serving the text PLC, the relay PLC's link
// object, or nothing.
struct plc_case {
  const char* model;
  // Each kind leaves its own tracer in the log: service that of fp0r_start_srv_for_tq05, link that
  // of fp0r_create_for_tq03, and none neither of them.
  enum { service, link, none } kind;
  friend void PrintTo(const plc_case& c, std::ostream* os) { *os << c.model; }
};

class BrellundPlc : public testing::TestWithParam<plc_case> {};

TEST_P(BrellundPlc, StartedAndReleasedByClampKind) {
  const plc_case& c = GetParam();
  machine_home home(c.model);
  plcsim::plc_stand_in plc(c.kind == plc_case::link ? plcsim::mode::relay : plcsim::mode::text);
  use_plc(plc);

  brellund_bootstrap();
  auto messages = home.log.messages();
  // Comparing two truth values checks both directions: the tracer must be there for its own kind
  // and absent for the other two.
  EXPECT_EQ(boot_test::message_at(messages, "Entered into:fp0r_start_srv_for_tq05") >= 0, c.kind == plc_case::service);
  EXPECT_EQ(boot_test::message_at(messages, "Entered into:fp0r_create_for_tq03") >= 0, c.kind == plc_case::link);
  EXPECT_EQ(ka_fp0r() != nullptr, c.kind == plc_case::link);
  if (c.kind == plc_case::service) EXPECT_TRUE(clamp05_plc_switch("Clamp_A1", true));

  // Cleared so that the lookups below see the records of the shutdown alone.
  home.log.clear();
  brellund_shutdown();
  messages = home.log.messages();
  EXPECT_FALSE(ka_fp0r());
  EXPECT_EQ(boot_test::message_at(messages, "Entered into:fp0r_stop_srv_for_tq05") >= 0, c.kind == plc_case::service);
  EXPECT_EQ(boot_test::message_at(messages, "Entered into:fp0r_destroy_for_tq03") >= 0, c.kind == plc_case::link);
  // The service's thread has ended, joined by the stop.
  EXPECT_EQ(boot_test::message_at(messages, "end fp0r plc!") >= 0, c.kind == plc_case::service);
}

INSTANTIATE_TEST_SUITE_P(model, BrellundPlc,
                         testing::Values(plc_case{"tq05a", plc_case::service}, plc_case{"tq07", plc_case::service},
                                         plc_case{"tq03", plc_case::link}, plc_case{"tq05e", plc_case::none},
                                         plc_case{"tq02", plc_case::none}),
                         [](const testing::TestParamInfo<plc_case>& info) { return std::string(info.param.model); });

TEST(BrellundCameras, FakeAndWebcamCallNoCameraEntryPoint) {
  for (const char* kind : {"fake", "webcam"}) {
    machine_home home("tq05a");
    machine_conf.camera_carried_mounted = kind;
    machine_conf.camera_fixed_mounted = kind;
    // Bound, but never to be called: any call would count.
    std::atomic<int> calls{0};
    // These functions hold a reference to calls, which lives for one pass of the loop; the
    // camera_unbind at the end of the pass drops them before calls is gone.
    cam::init = [&] { ++calls; return 0; };
    cam::probe_cameras = [&] { ++calls; };
    cam::uninit = [&] { ++calls; return 0; };
    brellund_bootstrap();
    brellund_shutdown();
    EXPECT_EQ(calls.load(), 0) << kind;
    camera_unbind();
  }
}

TEST(BrellundCameras, UsbStartsAndProbesTheLibraryAndReleasesItOnce) {
  machine_home home("tq05a");
  machine_test::usb_cameras cameras;
  // The bring-up does not bind the camera functions itself, so the choice has to be made before
  // it.
  camera_back_end_choose();

  brellund_bootstrap();
  // Exactly one entry each: the library is started once and its device list is read once.
  EXPECT_EQ(gx_journal("GXInitLib").size(), 1u);
  EXPECT_EQ(gx_journal("GXUpdateDeviceList").size(), 1u);
  EXPECT_EQ(cam::carried_camera_sn(), "SN-C");

  // The take-down is run twice in full, yet the log must show a single release of the camera
  // library.
  brellund_uninit();
  brellund_shutdown();
  brellund_uninit();
  brellund_shutdown();
  EXPECT_EQ(boot_test::count_of(home.log.messages(), "Entered into:mer::mer_uninit"), 1);
}

TEST(BrellundBootstrap, LoadsTheAutoProbeStateAndClearsTheClock) {
  machine_home home("tq05a");
  home.env().set("automatic_use_auto_probe", "true");
  home.env().set("automatic_probe_effective_time", "123");
  conf_init();
  // Set after conf_init, since loading the configuration again would replace values set before it.
  machine_conf.comizoa_mounted = "fake";
  machine_conf.camera_carried_mounted = "fake";
  machine_conf.camera_fixed_mounted = "fake";
  // A value other than zero, so that the zero read after the bring-up proves that it was cleared.
  auto_probe_clock.store(7'000'000'000);

  brellund_bootstrap();
  EXPECT_TRUE(auto_probe_enabled.load());
  EXPECT_EQ(auto_probe_effective_time.load(), 123);
  EXPECT_EQ(auto_probe_clock.load(), 0);

  // A bring-up after a run's ticks starts the clock over.
  brellund_shutdown();
  // The clock stood at 0 after the first bring-up, so it now holds 5,000,000,000, and the second
  // bring-up must bring it back to 0.
  auto_probe_clock.fetch_add(5'000'000'000);
  brellund_bootstrap();
  EXPECT_EQ(auto_probe_clock.load(), 0);
}

}  // namespace

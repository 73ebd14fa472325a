// Whether the main tray serves only as the NG sink, and how the tray's place angle follows it.
#include "engine/bnw.h"

#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/settings_db.h"
#include "core/machine_id.h"
#include "core/paths.h"
#include "machine/ka_avatar.h"
#include "media/kio_manual_tray.h"
#include "options/kio_mode.h"
#include "options/options.h"
#include "support/test_env.h"

namespace {

// Sets up a default machine configuration for the current machine code and checks two answers that
// depend on the media mode: whether the tray is the NG sink, and which place angle the tray
// reports. The destructor takes back the trash test and the tray, which are set through free
// functions and would otherwise reach the next test.
class tray_as_trash : public ::testing::Test {
 protected:
  tray_as_trash() {
    paths_setup();
    db_settings_init();
    machine_conf = conf_set_defaults().at(machine_code());
  }
  ~tray_as_trash() override {
    manual_tray_set_trash_test(nullptr);
    ka_tray_set(nullptr);
    db_settings_close();
  }
  // Built before the constructor body and destroyed after the destructor body, so it spans the
  // opening and closing of the settings database.
  test_home home_;
};

}  // namespace

TEST_F(tray_as_trash, OnlyAMainTrayThatNeitherFeedsNorTakesIsTheNgSink) {
  struct {
    const char* mode;
    bool with_tray;
    bool expected;
  } cases[] = {
      {"TapeIn-to-TapeOut", true, true},   {"TubeIn-to-TapeOut", true, true},
      {"TapeIn-to-TubeOut", true, true},   {"Tray-to-TapeOut", true, false},
      {"TapeIn-to-Tray", true, false},  {"Tray-to-Tray", true, false},
      {"TapeIn-to-TapeOut", false, false}, {"Tray-to-Tray", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.with_tray ? " with a tray" : " without a tray"));
    options_set_machine_io(c.mode);
    EXPECT_EQ(ka_machine_io_mode(), kio_mode_parse(c.mode));
    // Set or cleared in every round: without the reset, the seventh case would still find the
    // sixth one's tray and get true instead of false.
    if (c.with_tray)
      ka_tray_set(std::make_shared<CManualTray>("NG", "Tray"));
    else
      ka_tray_set(nullptr);
    EXPECT_EQ(is_tray_as_trash(), c.expected);
  }
}

TEST_F(tray_as_trash, TheTraysPlaceAngleFollowsTheMediaMode) {
  options_set_io_place_angle(0);
  options_set_io_place_angle_at_ng(180);
  // Links the angle to the mode: TapeIn-to-TapeOut makes the test true and gives 180,
  // Tray-to-TapeOut makes it false and gives 0.
  manual_tray_set_trash_test(&is_tray_as_trash);
  auto tray = std::make_shared<CManualTray>("MT", "Tray");
  ka_tray_set(tray);
  options_set_machine_io("TapeIn-to-TapeOut");
  EXPECT_EQ(tray->Place_Angle(), 180);
  options_set_machine_io("Tray-to-TapeOut");
  EXPECT_EQ(tray->Place_Angle(), 0);

  // Asked from several threads while the mode changes, it answers one of the two.
  std::thread writer([] {
    for (int i = 0; i < 200; ++i) options_set_machine_io(i % 2 ? "Tray-to-TapeOut" : "TapeIn-to-TapeOut");
  });
  // Both readers share this closure, which refers to the local tray, so they must be joined before
  // the test returns.
  auto reader = [&] {
    for (int i = 0; i < 200; ++i) {
      const double angle = tray->Place_Angle();
      EXPECT_TRUE(angle == 0 || angle == 180) << angle;
    }
  };
  std::thread r1(reader), r2(reader);
  writer.join();
  r1.join();
  r2.join();
}

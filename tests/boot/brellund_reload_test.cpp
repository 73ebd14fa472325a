// The machine reload: what it rebuilds and keeps, and when it refuses, from any thread.
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/am_reload.h"
#include "boot/boot.h"
#include "boot/brellund.h"
#include "boot/lifecycle_lock.h"
#include "brellund_fixture.h"
#include "config/settings_db.h"
#include "core/io_service.h"
#include "core/logging.h"
#include "core/botex.h"
#include "engine/bnw.h"
#include "engine/bnw_engine.h"
#include "lua/scriptify.h"
#include "machine/ka_avatar.h"
#include "machine/lua_machine_objects.h"
#include "media/kio_manual_tray.h"
#include "motion/fp0r_service.h"
#include "options/kio_mode.h"
#include "options/options.h"
#include "plc_sim.h"
#include "records/db_s.h"
#include "support/expect.h"
#include "support/gate.h"
#include "support/lua_test_util.h"
#include "vision/ka_vp.h"

using boot_test::bring_up;
using boot_test::in_order;
using boot_test::use_plc;
using boot_test::latched_run;
using boot_test::machine_home;

namespace {

TEST(BrellundReload, RebuildsTheInstanceOnTheServicesThatStayUp) {
  machine_home home("tq05a", boot_test::card::sim);
  plcsim::plc_stand_in plc;
  boot_test::use_plc(plc);
  bring_up();
  const auto avatar = ka_avatar();
  const auto queue = ka_procqueue();
  lua_State* const state = lua_state();
  sqlite3* const records = db_s_handle();
  sqlite3* const settings = db_settings_handle();
  head_test::journal_clear();
  home.log.clear();

  brellund_reload();

  EXPECT_TRUE(in_order(home.log.messages(), {"Entered into:brellund_reload", "releasing avatar.", "ending avatar.",
                                             "destroying avatar.", "New Avatar", "Exited from:brellund_reload"}));
  ASSERT_TRUE(ka_avatar());
  EXPECT_NE(ka_avatar(), avatar);
  EXPECT_EQ(ka_procqueue(), queue);
  EXPECT_EQ(lua_state(), state);
  EXPECT_EQ(db_s_handle(), records);
  EXPECT_EQ(db_settings_handle(), settings);
  EXPECT_TRUE(card_journal("cmmGnDeviceLoad").empty());
  EXPECT_TRUE(card_journal("cmmGnDeviceUnload").empty());
  EXPECT_LT(boot_test::message_at(home.log.messages(), "fp0r_stop_srv_for_tq05"), 0);
  EXPECT_TRUE(clamp05_plc_switch("Clamp_A1", true)) << "the PLC still serves";

  // The light ends in the configured ready state ("yellow" by default).
  std::vector<int> last(4, -1);
  const int channels[] = {conf_alarm_red_o(), conf_alarm_yellow_o(), conf_alarm_green_o(), conf_alarm_buzz_o()};
  for (const put_t& p : card_puts())
    for (int k = 0; k < 4; ++k)
      if (p.channel == channels[k]) last[k] = p.state;
  EXPECT_EQ(last, (std::vector<int>{0, 1, 0, 0}));
}

// A reload a day (a host connects the devices for each job) keeps no machine it replaced: the
// scripts' globals held the old parts, and the Lua state kept them until its collector came by.
TEST(BrellundReload, EachReloadLetsTheMachineItReplacedGo) {
  machine_home home("tq05a", boot_test::card::sim);
  plcsim::plc_stand_in plc;
  boot_test::use_plc(plc);
  bring_up();
  std::vector<std::weak_ptr<CKaAvatar>> avatars;
  std::vector<std::weak_ptr<CManualTray>> trays;
  for (int reload = 0; reload < 4; ++reload) {
    avatars.push_back(ka_avatar());
    trays.push_back(ka_tray());
    ASSERT_FALSE(avatars.back().expired());
    ASSERT_FALSE(trays.back().expired());
    brellund_reload();
    for (size_t k = 0; k < avatars.size(); ++k) {
      EXPECT_TRUE(avatars[k].expired()) << "the machine replaced by reload " << k << " is still kept";
      EXPECT_TRUE(trays[k].expired()) << "the tray replaced by reload " << k << " is still kept";
    }
  }
  EXPECT_FALSE(ka_avatar() == nullptr);
}

// The release's records: a part still held elsewhere, or a vital part not at its last owner.
std::vector<std::string> release_records(const log_capture& log) {
  std::vector<std::string> found;
  for (const auto& r : log.records())
    if (r.message.find("un-released resource found.") != std::string::npos ||
        r.message.find("().use_count() == 1 failed.") != std::string::npos)
      found.push_back(r.message.substr(r.message.find(" - ") + 3));
  return found;
}

// A rebuild, as machine_connect asks for one per job, and the exit's release find every part
// at its last owner whatever media the machine has: the scripts' globals and the engine's lists
// hold the parts until then, and let go of them first.
TEST(BrellundReload, ARebuildWithNothingElseHoldingTheMachineReportsNoPart) {
  struct {
    const char* mode;
    bool tray_as_trash;
  } cases[] = {
      {"Tray-to-Tray", false},
      {"TapeIn-to-TubeOut", true},
      {"TubeIn-to-TapeOut", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    machine_home home("tq05a");
    bring_up();
    options_set_machine_io(c.mode);
    options_set_tray_as_trash(c.tray_as_trash);
    // The first builds the media of the mode and sets the scripts' globals, as the bring-up does.
    brellund_reload();
    ASSERT_EQ(ka_machine_io_mode(), kio_mode_parse(c.mode));
    ASSERT_FALSE(ka_devices().empty());
    home.log.clear();
    brellund_reload();
    EXPECT_TRUE(home.log.contains("destroying avatar.")) << "the release ran";
    EXPECT_EQ(release_records(home.log), std::vector<std::string>{}) << "at the rebuild";
    home.log.clear();
    brellund_uninit();
    EXPECT_EQ(release_records(home.log), std::vector<std::string>{}) << "at the exit";
  }
}

// A part a script keeps past a rebuild is still reported, by its kind and name, and lives on
// with the script; the machine's own holders are gone.
TEST(BrellundReload, ADeviceAScriptKeepsIsNamedAtTheRebuild) {
  machine_home home("tq05a");
  bring_up();
  brellund_reload();
  ASSERT_TRUE(ka_devices().count("B2"));
  const std::weak_ptr<CKaDevice> kept = ka_devices().at("B2");
  lua_test::run("kept_device = devices.B2");
  home.log.clear();
  brellund_reload();
  EXPECT_EQ(release_records(home.log),
            std::vector<std::string>{"un-released resource found. device B2, 1 other holder"});
  EXPECT_EQ(head_test::count_at(home.log, klog::error, "un-released resource found. device B2"), 1);
  EXPECT_FALSE(kept.expired());
  EXPECT_NE(ka_devices().at("B2"), kept.lock());
  EXPECT_EQ(lua_test::eval("kept_device == devices.B2"), "false");
}

// Each refusal leaves the machine as it was: the same instance, still open.
TEST(BrellundReload, RefusedWhileARunOrAnotherThreadHoldsTheMachine) {
  machine_home home("tq05a");
  bring_up();
  const auto avatar = ka_avatar();

  {
    latched_run run;
    EXPECT_TRUE(expect_botex(BE_GENERIC, "Machine is busy.", [] { brellund_reload(); })) << "during a run";
  }
  EXPECT_EQ(ka_avatar(), avatar);

  {
    // As a script hook on the engine thread would ask for it: refused, and no deadlock.
    raised inside;
    { latched_run run([&] { inside = catch_botex([] { brellund_reload(); }); }); }
    EXPECT_TRUE(inside.thrown);
    EXPECT_EQ(inside.info, "Machine is busy.") << "from inside the run";
  }
  EXPECT_EQ(ka_avatar(), avatar);

  {
    gate held, release;
    std::thread holder([&] {
      std::lock_guard<std::recursive_mutex> lock(brellund_lifecycle_mutex());
      held.open();
      release.pass();
    });
    ASSERT_TRUE(held.wait());
    // Refused at once, not after the other thread lets go.
    EXPECT_TRUE(expect_botex(BE_GENERIC, "Machine is busy.", [] { brellund_reload(); })) << "lifecycle held";
    release.open();
    holder.join();
  }
  EXPECT_EQ(ka_avatar(), avatar);
  EXPECT_FALSE(qubel_busy_p()) << "the refusals gave every claim back";
}

// The option writes and the machine actions reach the reload through the hook the boot installs.
TEST(BrellundReload, TheBootInstallsItAsTheMachineReload) {
  test_home home("tq05a");
  home.env().set("am_enable", "false");
  ASSERT_FALSE(run_safely(brellund_boot));
  // Before any bring-up: the machine's own answer, not the hook's absence (which does nothing).
  EXPECT_TRUE(expect_botex(BE_GENERIC, "n/a", [] { am_reload_machine(); }));
  am_reload_hook_set(nullptr);
  io_service_stop();
  io_service_thread_join();
  log_uninit();
}

TEST(BrellundReload, NotAvailableWithoutTheServices) {
  machine_home home("tq05a");
  EXPECT_TRUE(expect_botex(BE_GENERIC, "n/a", [] { brellund_reload(); })) << "before the bring-up";
  EXPECT_FALSE(ka_avatar());

  bring_up();
  brellund_uninit();
  brellund_shutdown();
  EXPECT_TRUE(expect_botex(BE_GENERIC, "n/a", [] { brellund_reload(); })) << "after the shutdown";
  EXPECT_FALSE(ka_avatar());
}

TEST(BrellundReload, RunsUnderItsCallersLockOrClaimOnTheSameThread) {
  machine_home home("tq05a");
  bring_up();
  {
    const auto avatar = ka_avatar();
    std::lock_guard<std::recursive_mutex> lock(brellund_lifecycle_mutex());
    ASSERT_NO_THROW(brellund_reload());
    EXPECT_NE(ka_avatar(), avatar);
  }
  {
    // As the API's reload makes it.
    const auto avatar = ka_avatar();
    bnw_engine_claim claim;
    ASSERT_TRUE(claim);
    ASSERT_NO_THROW(brellund_reload());
    EXPECT_NE(ka_avatar(), avatar);
  }
  EXPECT_FALSE(qubel_busy_p());
}

TEST(BrellundReload, FourThreadsAtOnceEachRebuildOrAreRefused) {
  machine_home home("tq05a");
  bring_up();
  gate go;
  std::vector<std::future<raised>> results;
  for (int k = 0; k < 4; ++k)
    results.push_back(std::async(std::launch::async, [&] {
      go.pass();
      return catch_botex([] { brellund_reload(); });
    }));
  go.open();
  int rebuilt = 0;
  for (auto& r : results) {
    ASSERT_TRUE(ready_within(r));
    const raised outcome = r.get();
    if (!outcome.thrown)
      ++rebuilt;
    else
      EXPECT_EQ(outcome.info, "Machine is busy.");
  }
  EXPECT_GE(rebuilt, 1);
  ASSERT_TRUE(ka_avatar());
  EXPECT_FALSE(qubel_busy_p());
  // The one instance left is whole: the machine takes down cleanly.
  home.log.clear();
  brellund_uninit();
  EXPECT_EQ(boot_test::count_of(home.log.messages(), "ending avatar."), 1);
}

}  // namespace

// Taking the machine down (once, twice, after a full cycle), the device-request profile it
// writes, and the marker handle.
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <json/value.h>

#include "boot/brellund.h"
#include "boot/marker.h"
#include "boot/site_dump.h"
#include "brellund_fixture.h"
#include "config/settings_db.h"
#include "device/idevice.h"
#include "lua/scriptify.h"
#include "machine/ka_avatar.h"
#include "motion/fp0r_service.h"
#include "plc_sim.h"
#include "records/db_s.h"
#include "support/expect.h"
#include "support/wait.h"
#include "vision/ka_vp.h"

using boot_test::bring_up;
using boot_test::in_order;
using boot_test::use_plc;
using boot_test::machine_home;

namespace {

TEST(BrellundShutdown, StopsTheServicesInOrder) {
  machine_home home("tq05a", boot_test::card::sim);
  plcsim::plc_stand_in plc;
  use_plc(plc);
  bring_up();
  brellund_uninit();
  head_test::journal_clear();
  home.log.clear();

  brellund_shutdown();

  const auto messages = home.log.messages();
  EXPECT_TRUE(in_order(messages, {"Entered into:brellund_shutdown", "Entered into:marker_uninit",
                                  "Entered into:fp0r_stop_srv_for_tq05", "end fp0r plc!", "releasing vision proc queue",
                                  "Exited from:brellund_shutdown"}));
  // The card: interrupts and axes off, then unloaded as the last call; the safety timer, stopped
  // before, polls no more.
  const auto calls = head_test::journal_calls();
  const auto off = std::find(calls.begin(), calls.end(), "cmmIntHandlerEnable(0)");
  ASSERT_NE(off, calls.end());
  // rfind at position 0 tests for a prefix: from the interrupts going off to the end, no call may
  // start with cmmSxIsDone.
  EXPECT_TRUE(std::all_of(off, calls.end(), [](const std::string& c) { return c.rfind("cmmSxIsDone", 0) != 0; }));
  EXPECT_EQ(calls.back(), "cmmGnDeviceUnload()");
  EXPECT_FALSE(ka_procqueue());
  EXPECT_EQ(lua_state(), nullptr);
  EXPECT_EQ(db_s_handle(), nullptr);
  EXPECT_EQ(db_settings_handle(), nullptr);
  EXPECT_FALSE(marker_present());
  EXPECT_FALSE(brellund_services_up());
}

// An ordinary exit asks for the pair twice: the second finds nothing left to release.
TEST(BrellundShutdown, ASecondTakeDownReleasesNothingMore) {
  // The simulated card is used so that a stray call in the second take-down would show in the
  // journal.
  machine_home home("tq05a", boot_test::card::sim);
  plcsim::plc_stand_in plc;
  use_plc(plc);
  bring_up();
  brellund_uninit();
  brellund_shutdown();
  head_test::journal_clear();
  home.log.clear();

  ASSERT_NO_THROW(brellund_uninit());
  ASSERT_NO_THROW(brellund_shutdown());
  EXPECT_TRUE(head_test::journal_calls().empty()) << "no card call";
  const auto messages = home.log.messages();
  // Only the closing is ruled out: brellund_uninit still logs "releasing avatar." when there is no
  // instance.
  EXPECT_LT(boot_test::message_at(messages, "ending avatar."), 0);
  EXPECT_LT(boot_test::message_at(messages, "end fp0r plc!"), 0);
  EXPECT_EQ(boot_test::message_at(messages, "mer::mer_uninit"), -1);
}

// Nothing is left of a failed bring-up either: the take-downs stop what it started, once.
TEST(BrellundShutdown, AfterABringUpThatNeverOpenedTheCardLeavesTheCardAlone) {
  // The simulated card is wired and started by the fixture, but the bootstrap raises before the
  // card is opened, so the shutdown has nothing to unload.
  machine_home home("tq05a", boot_test::card::sim);
  // Set after the home is made, since its constructor puts "fake" here.
  machine_conf.camera_carried_mounted = "usb";  // unbound: the bring-up stops before the databases
  EXPECT_TRUE(expect_botex(BE_GENERIC, "camera dll is not found.", [] { brellund_bootstrap(); }));
  head_test::journal_clear();
  brellund_uninit();
  brellund_shutdown();
  // Called twice in a row, as a failed start followed by an exit may do; neither call may touch
  // the card.
  brellund_shutdown();
  EXPECT_TRUE(card_journal("cmmGnDeviceUnload").empty());
  EXPECT_TRUE(card_journal("cmmIntHandlerEnable").empty());
}

TEST(BrellundCycle, EveryServiceComesBackInOneProcess) {
  machine_home home("tq05a");
  plcsim::plc_stand_in plc;
  use_plc(plc);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    bring_up();
    // The first round switches the clamp on and the second switches it off, so each round asks for
    // a different state.
    EXPECT_TRUE(clamp05_plc_switch("Clamp_A1", round == 0));
    EXPECT_NE(lua_state(), nullptr);
    // A job on the vision queue is taken by its worker (no matching service answers: it ends
    // processed with its error).
    const auto queue = ka_procqueue();
    ASSERT_TRUE(queue);
    // The job is shared with the queue, so the test can still read its processed flag after the
    // worker has taken it.
    auto job = std::make_shared<vision_job>();
    queue->push(job);
    {
      // The worker may finish before this lock is taken. Waiting on the processed flag, and not on
      // the notification alone, covers that case.
      std::unique_lock<std::mutex> lock(queue->cv_completion_mutex);
      EXPECT_TRUE(wait_scaled(queue->cv_completion, lock, std::chrono::seconds(60), [&] { return job->processed; }));
    }
    brellund_uninit();
    brellund_shutdown();
    EXPECT_EQ(lua_state(), nullptr);
    // The test's own pointer still holds the queue object here; what must be empty is the
    // process-wide one.
    EXPECT_FALSE(ka_procqueue());
  }
  EXPECT_TRUE(plc.wait_frames(2, std::chrono::seconds(60)));
}

// Every group prints its header even when it is empty. This expects that no request has been
// recorded in the process so far.
TEST(SiteDump, HeadersOnlyWithoutRequests) {
  EXPECT_EQ(site_dump(), "\nsite_status;\n\nsite_info;\n\nsite_run;\n\nsite_ready;\n\nsite_ready_to_run;\n");
}

TEST(SiteDump, SitesInNameOrderAndRequestsInRecordingOrder) {
  // Taken by reference, so the samples land in the same timings that site_dump reads.
  idevice_timings& timings = idevice_site_timings();
  // B1 is recorded before A1 so that sorting by name shows. The dump prints the three fields in
  // reverse, then the two gaps between them: {130, 110, 100} becomes 100, 110, 130 with [10, 20].
  timings.append("site_info", "B1", idevice_sample{130, 110, 100});
  timings.append("site_info", "A1", idevice_sample{260, 205, 200});
  // A second sample for the same site goes below the first under one A1 heading, with gaps 330 -
  // 300 = 30 and 400 - 330 = 70.
  timings.append("site_info", "A1", idevice_sample{400, 330, 300});
  // Goes under its own header and leaves the site_ready group empty, although one name begins with
  // the other.
  timings.append("site_ready_to_run", "A1", idevice_sample{9, 8, 7});

  const std::string expected =
      "\nsite_status;\n"
      "\nsite_info;\nA1\n200, 205, 260 [5, 55]\n300, 330, 400 [30, 70]\nB1\n100, 110, 130 [10, 20]\n"
      "\nsite_run;\n\nsite_ready;\n"
      "\nsite_ready_to_run;\nA1\n7, 8, 9 [1, 1]\n";
  EXPECT_EQ(site_dump(), expected);
  EXPECT_EQ(site_dump(), expected) << "a dump clears nothing";
}

// The bootstrap alone makes the marker, so neither the initialisation nor the uninitialisation is
// needed here.
TEST(Marker, LoadedThenMadeAtBringUpAndReleasedOnceAtShutdown) {
  machine_home home("tq05a");
  EXPECT_FALSE(marker_present());
  brellund_bootstrap();
  EXPECT_TRUE(in_order(home.log.messages(), {"Entered into:marker_load", "Exited from:marker_load",
                                             "Entered into:marker_init"}));
  EXPECT_TRUE(marker_present());
  brellund_shutdown();
  EXPECT_FALSE(marker_present());
  // A release with no marker present must do nothing, because the fixture's destructor runs the
  // shutdown once more after this.
  ASSERT_NO_THROW(marker_uninit());
  EXPECT_FALSE(marker_present());
}

}  // namespace

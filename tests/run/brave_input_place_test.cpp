// The place of one chip into its socket on the card library stand-in, read from the card's
// journal: the turns and travels in the order the machine makes them, the clamp before the
// descent, the height of the place; and the vacuum checks on either side of the place, with a
// chip missing from the nozzle or one sticking to it.
#include "run/brave_input_stage.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "input_fixture.h"
#include "media/ka_socket.h"
#include "motion/ka_clamp.h"
#include "options/options.h"
#include "records/db_s.h"
#include "records/parcel.h"
#include "run/brave_hooks.h"
#include "run/brave_services.h"
#include "support/expect.h"
#include "support/log_capture.h"
#include "support/sqlite_rows.h"
#include "support/wait.h"
#include "vision/ka_vp.h"
#include "vision/visiton_t.h"

using namespace input_test;

namespace {

int place_air_channel(int n) { return conf_value_json(fmt::format("nozzle{}_air_sensor_i", n + 1)).asInt(); }
int place_suck_channel(int n) { return conf_value_json(fmt::format("nozzle{}_suck_o", n + 1)).asInt(); }

long first_of(const std::vector<std::string>& journal, const std::string& prefix, long from = 0) {
  for (long i = from; i < static_cast<long>(journal.size()); ++i)
    if (journal[i].rfind(prefix, 0) == 0) return i;
  return -1;
}

// The last value written to an output, -1 when none was.
int last_write(const std::string& prefix_of_channel) {
  int value = -1;
  for (const auto& c : head_test::calls_of("cmmDoPutOne"))
    if (c.rfind(prefix_of_channel, 0) == 0) value = c[c.size() - 2] - '0';
  return value;
}

std::string placed_socket_of(int64_t id) {
  parcel_persist_all();
  const auto rows = sqlite_rows(db_s_handle(), fmt::format("SELECT socket FROM parcel WHERE rowid = {}", id));
  return rows.empty() || rows[0].empty() ? "<no row>" : rows[0][0];
}

class socket_place : public ::testing::Test {
 protected:
  void SetUp() override {
    quiet_stage_options();
    // The sites' clamps switch without their PLC and settle at once.
    machine_conf.fp0r_mounted = "none";
    options_set_clamp_on_wait(0);
    options_set_clamp_off_wait(0);
    clamp = ka_clamps().at("A1");
    clamp->Switch(false);
    m1 = std::static_pointer_cast<CSocket>(socket("A1", "M1"));
    id = carry(0, m1);
    nozzle(0)->suck();
    head_test::journal_clear();
  }
  void TearDown() override {
    head_test::force_input(place_air_channel(0), "null");
    head_test::chip_under(1, false);
    footprint_jobs.clear();
  }

  input_machine machine{{.card = machine_test::card::sim}};
  std::shared_ptr<CKaClamp> clamp;
  std::shared_ptr<CSocket> m1;
  int64_t id = 0;
};

}  // namespace

TEST_F(socket_place, TheMachineTurnsTravelsCorrectsAndPlacesInThisOrder) {
  options_set_automatic_vision(true);
  visiton_footprint()->set_scale(0.06, 0.06);
  auto job = std::make_shared<vision_job>();
  job->result = true;
  job->error = VJ_OK;
  job->processed = true;
  job->x = 10;
  job->y = -4;
  job->angle = 1.5;
  footprint_jobs[0] = job;
  // A socket above the Z axis' lower end, so the place height shows as it is.
  m1->set_org(m1->x(), m1->y(), 5.0);
  for (size_t n = 0; n < 4; ++n) nozzle(n)->rotate_to(20.0);
  for (size_t n = 0; n < 4; ++n) nozzle(n)->rotate_wait();
  nozzle_takes_a_chip(0);
  head_test::journal_clear();
  brave::f_place_to_socket(nozzle(0));
  const auto journal = head_test::journal_calls();

  const long over = first_of(journal, "cmmIxLineTo(");
  ASSERT_GE(over, 0);
  const long corrected = first_of(journal, "cmmIxLineTo(", over + 1);
  ASSERT_GT(corrected, over);
  // Every nozzle was asked to turn toward 0 before the first travel (the turns themselves run
  // beside it).
  for (int axis = 4; axis < 8; ++axis) {
    EXPECT_LT(first_of(journal, fmt::format("cmmCfgSetSpeedPattern({},", axis)), over) << axis;
    EXPECT_GE(first_of(journal, fmt::format("cmmSxMoveToStart({},0.0)", axis)), 0) << axis;
  }
  // Over the socket its angle is awaited, then its turn to the job's angle is asked for before
  // the corrected travel and awaited after it, before the descent. A turn is awaited by looks at
  // its axis, the wait's last look after every queued turn's.
  const long asked = first_of(journal, "cmmCfgSetSpeedPattern(4,", over);
  ASSERT_GT(asked, over);
  long awaited = -1;
  for (long i = over; i < asked; ++i)
    if (journal[i].rfind("cmmSxIsDone(4,", 0) == 0) awaited = i;
  EXPECT_GT(awaited, over);
  EXPECT_LT(asked, corrected);
  EXPECT_GE(first_of(journal, "cmmSxMoveToStart(4,53.33"), 0);
  long turned = -1;
  for (long i = corrected; i < static_cast<long>(journal.size()); ++i)
    if (journal[i].rfind("cmmSxIsDone(4,", 0) == 0) turned = i;
  EXPECT_GT(turned, corrected);
  EXPECT_GT(turned, first_of(journal, "cmmSxMoveToStart(4,53.33"));
  // The corrected point: the socket's shifted by (-0.6, +0.24) mm turned counter-clockwise by the
  // job's 1.5 degrees, as the nozzle's turn carries the chip: (-0.6061, 0.2242) mm, 250 pulses to
  // the millimetre, to the pulse.
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  ASSERT_EQ(std::sscanf(journal[over].c_str(), "cmmIxLineTo(0,[%lf,%lf]", &x0, &y0), 2) << journal[over];
  ASSERT_EQ(std::sscanf(journal[corrected].c_str(), "cmmIxLineTo(0,[%lf,%lf]", &x1, &y1), 2) << journal[corrected];
  EXPECT_NEAR(x1 - x0, -0.6061 * 250, 1);
  EXPECT_NEAR(y1 - y0, 0.2242 * 250, 1);
  // The place at the socket's own height plus the default gap of -1.0.
  const std::string descent = fmt::format("cmmSxMoveTo(2,{:.1f},", (m1->z() - 1.0) * 1000);
  const long down = first_of(journal, descent, corrected);
  EXPECT_GT(down, turned) << descent;

  EXPECT_TRUE(clamp->State());
  EXPECT_EQ(head_test::nozzle_state(1)["released"].asInt(), 1);
  EXPECT_EQ(m1->Payload()->id(), id);
  EXPECT_FALSE(nozzle(0)->Payload());
  EXPECT_EQ(placed_socket_of(id), "A1_M8_M1");
}

TEST_F(socket_place, ANozzleThatLostItsChipIsEmptiedAndTheRunEnds) {
  // No chip under the nozzle: its sensor shows no vacuum on arrival.
  const raised e = catch_botex([] { brave::f_place_to_socket(nozzle(0)); });
  EXPECT_EQ(e.code, BE_GENERIC);
  EXPECT_EQ(e.info, "Missing IC?Nozzle1");
  EXPECT_FALSE(clamp->State());
  EXPECT_FALSE(nozzle(0)->Payload());
  EXPECT_FALSE(m1->Payload());
  EXPECT_EQ(placed_socket_of(id), "");
}

TEST_F(socket_place, WithTheHookOperationsTheMissingChipIsNotLookedFor) {
  machine_conf.automatic_pick_place_mode = 1;
  // No vacuum on the nozzle, yet the chip is booked into its socket.
  const raised e = catch_botex([] { brave::f_place_to_socket(nozzle(0)); });
  EXPECT_FALSE(e.thrown) << e.info;
  ASSERT_TRUE(m1->Payload());
  EXPECT_EQ(m1->Payload()->id(), id);
}

TEST_F(socket_place, AChipStickingToTheNozzleEndsTheRunOnlyWhenTheCheckIsOn) {
  // Vacuum on the sensor whatever happens: the chip seems to stay on the nozzle.
  head_test::force_input(place_air_channel(0), "1");
  machine_conf.nozzle_check_after_place_at_socket = true;
  const raised e = catch_botex([] { brave::f_place_to_socket(nozzle(0)); });
  EXPECT_EQ(e.code, BE_GENERIC);
  EXPECT_EQ(e.info, "Sticking IC?Nozzle1");
  EXPECT_TRUE(clamp->State());
  EXPECT_EQ(nozzle(0)->Payload()->id(), id);
  EXPECT_FALSE(m1->Payload());
  EXPECT_EQ(last_write(fmt::format("cmmDoPutOne({},", place_suck_channel(0))), 1);

  machine_conf.nozzle_check_after_place_at_socket = false;
  brave::f_place_to_socket(nozzle(0));
  EXPECT_EQ(m1->Payload()->id(), id);
}

// The production step with its wait and stages as recording stand-ins: where a pause request
// ends it, when the output stage and the device turn run, when the NG limits are asked, the UPS
// check, the Tray-to-Tray space check and the checkpoints around each stage.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "core/json_utils.h"
#include "engine/bnw_ng_ratio.h"
#include "engine/ups.h"
#include "peer_sim.h"
#include "records/job.h"
#include "run/brave_seams.h"
#include "run/input_fixture.h"
#include "support/expect.h"

using namespace input_test;

namespace {

// The machine with the step's wait and stages recording their names; `hook` runs inside the
// stage of that name.
class swing_machine {
 public:
  swing_machine() {
    quiet_stage_options();
    brave_checkpoint_enabled = false;
    machine_conf.ups_enabled = false;
    brave_seams_t& t = brave_seams();
    t.wait_if_all_devices_busy = [this] { stage("wait"); };
    t.from_input_to_device = [this] { stage("input"); };
    t.from_device_to_output = [this] { stage("output"); };
    bnw_take_result_count();
  }
  ~swing_machine() { brave_checkpoint_enabled = false; }

  void stage(const std::string& name) {
    order.push_back(name);
    if (name == pause_in) bnw::bnw_semaphore = BNW_PAUSE;
  }
  static std::vector<std::string> sites(const bnw_devices_t& devices) {
    std::vector<std::string> out;
    for (const auto& d : devices) out.push_back(d->KioTag());
    return out;
  }

  input_machine machine;
  brave_seams_scope seams;
  std::vector<std::string> order;
  std::string pause_in;
};

// Every device busy programming: the run decisions leave them alone.
void devices_running() {
  for (const auto& [site, d] : ka_devices()) d->SetDeviceStatus(1);
}

// The UPS page reporting that input voltage, polled into the status line.
class ups_page {
 public:
  explicit ups_page(const std::string& volts) {
    const uint16_t port = peers.add_peer("ups", "ups");
    machine_conf.ups_enabled = true;
    machine_conf.ups_uri = "127.0.0.1:" + std::to_string(port);
    ups_init();
    peers.set_default("ups", peersim::ups_monitor_page, peersim::ups_page_answer(volts));
    EXPECT_TRUE(ups_poll());
  }
  ~ups_page() {
    ups_uninit();
    machine_conf.ups_enabled = false;
  }
  peersim::server peers;
};

}  // namespace

TEST(run_swing, APauseEndsTheStepAtItsNextTestWithoutOutputOrUpsCheck) {
  swing_machine m;
  ups_page low("150");
  struct row {
    std::string pause_in;  // "" before the step
    std::vector<std::string> order;
  };
  for (const row& r : {row{"", {}}, row{"wait", {"wait"}}, row{"input", {"wait", "input"}}}) {
    SCOPED_TRACE("pause in " + r.pause_in);
    m.order.clear();
    m.pause_in = r.pause_in;
    bnw::bnw_semaphore = r.pause_in.empty() ? BNW_PAUSE : 0;
    const raised e = catch_botex(brave_swing);
    EXPECT_FALSE(e.thrown) << e.info;
    EXPECT_EQ(m.order, r.order);
  }
  bnw::bnw_semaphore = 0;
  m.pause_in.clear();
  EXPECT_TRUE(expect_botex(BE_GENERIC, "UPS VOLTAGE #UPS: 150", brave_swing)) << "the UPS check runs unpaused";
  bnw::bnw_semaphore = BNW_STOP;
  EXPECT_FALSE(catch_botex(brave_swing).thrown) << "a draining run skips the UPS check";
  bnw::bnw_semaphore = 0;
}

TEST(run_swing, TheOutputStageAndTheDeviceTurnRunOnlyWhenInputDoesNotGoFirst) {
  swing_machine m;
  const auto start = swing_machine::sites(io_devices_in_use());
  ASSERT_GE(start.size(), 2u);

  // Input first: chips left to pick and every device free.
  m.order.clear();
  brave_swing();
  EXPECT_EQ(m.order, (std::vector<std::string>{"wait", "input"}));
  EXPECT_EQ(swing_machine::sites(io_devices_in_use()), start);

  // Draining: the output stage, then the first device without a finished chip to the end.
  bnw::bnw_semaphore = BNW_STOP;
  m.order.clear();
  brave_swing();
  EXPECT_EQ(m.order, (std::vector<std::string>{"wait", "input", "output"}));
  std::vector<std::string> turned(start.begin() + 1, start.end());
  turned.push_back(start.front());
  EXPECT_EQ(swing_machine::sites(io_devices_in_use()), turned);

  // A first device still holding a finished chip keeps its place.
  const std::string first = turned.front();
  devices_running();
  load(socket(first, device(first)->GetSlotMap().begin()->first), 0);
  brave_swing();
  EXPECT_EQ(swing_machine::sites(io_devices_in_use()), turned);
  bnw::bnw_semaphore = 0;
}

TEST(run_swing, TheNgLimitsRunOnlyAfterAFailedResult) {
  swing_machine m;
  ng_ratio_db_open();
  machine_conf.automatic_with_job_ng_check = 2;
  for (int i = 0; i < 3; ++i) job_fail_incr();

  EXPECT_FALSE(catch_botex(brave_swing).thrown) << "no new failed result, no limit";
  ng_ratio_record("A1_M8_M1", 0);
  EXPECT_FALSE(catch_botex(brave_swing).thrown) << "a pass is no failed result";
  ng_ratio_record("A1_M8_M1", 3);
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Bad job, NG counted to 3", brave_swing));

  machine_conf.automatic_with_job_ng_check = 0;
  ng_ratio_db_close();
}

TEST(run_swing, TrayToTrayKeepsRoomInTheTrayForTheChipsInside) {
  swing_machine m;
  devices_running();
  tray_counts(ka_tray(), 10, 2);
  load(socket("A1", "M1"));
  load(socket("A1", "M2"));
  EXPECT_FALSE(catch_botex(brave_swing).thrown) << "as many chips inside as free places";
  load(socket("A1", "M3"));
  EXPECT_TRUE(expect_botex(BE_GENERIC,
                           "This is a logic error: f_devices_remnant() > ka_tray()->Unoccupied(); "
                           "Please reset to continue ...",
                           brave_swing));

  const auto tray = ka_tray();
  ka_tray_set(nullptr);
  EXPECT_TRUE(expect_botex(BE_GENERIC, "This is a logic error: tray == 0;", brave_swing));
  ka_tray_set(tray);
}

TEST(run_swing, CheckpointsFrameEveryStageInOrder) {
  swing_machine m;
  brave_checkpoint_enabled = true;
  brave_checkpoints.clear();
  bnw::bnw_semaphore = BNW_STOP;
  brave_swing();
  bnw::bnw_semaphore = 0;
  std::vector<std::string> labels;
  for (const auto& c : brave_checkpoints) labels.push_back(c.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"f_run_if_available+", "f_run_if_available-", "wait_if_all_devices_busy+",
                                              "wait_if_all_devices_busy-", "from_input_to_device+",
                                              "from_input_to_device-", "from_device_to_output+",
                                              "from_device_to_output-"}));
  brave_checkpoints.clear();
}

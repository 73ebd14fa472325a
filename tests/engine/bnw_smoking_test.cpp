// The pack conversion run on a built machine: its start, the hooks around it, the stop checks
// that end it before a chip moves, a failed pick, and the order and guards of the placing.
#include "engine/bnw_smoking.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "engine/bnw_lists.h"
#include "engine/service_fixture.h"
#include "head/ka_nozzle.h"
#include "media/media_fixture.h"
#include "records/job.h"
#include "records/parcel.h"
#include "records/session.h"
#include "support/log_capture.h"

namespace {

using service_test::info_of;
using service_test::run;

Json::Value smoking_unit(const std::string& name, int64_t qty) {
  Json::Value r(Json::objectValue);
  r["name"] = name;
  r["info"] = Json::Value();
  r["qty"]["qty"] = static_cast<Json::Int64>(qty);
  r["qty"]["ctrl"] = 0;
  return r;
}

engine_test::media_switches smoking_media(const std::string& mode) {
  engine_test::media_switches s;
  s.mode = mode;
  return s;
}

// TapeIn-to-Tray with picks that hold, the job check on and the other quotas off.
class smoking_machine : public service_test::service_machine {
 public:
  explicit smoking_machine(const std::string& mode = "TapeIn-to-Tray") : service_machine(smoking_media(mode)) {
    machine_conf.fake_nozzle_issucked_max = -1;
    machine_conf.automatic_use_job_check = true;
    machine_conf.automatic_use_project_check = false;
    machine_conf.automatic_use_session_check = false;
  }
};

// The parcels held by the cells of a medium.
std::vector<std::shared_ptr<CParcel>> smoking_held(const std::shared_ptr<CKio>& medium) {
  std::vector<std::shared_ptr<CParcel>> out;
  for (const auto& cell : medium->key_cells())
    if (auto p = cell->Payload()) out.push_back(p);
  return out;
}

TEST(smoking_run, StartIsRefusedWhileBusyAndEndsAtOnceWithoutAJob) {
  smoking_machine m;
  std::atomic<bool> go{false};
  ASSERT_TRUE(engine_test::start("other", [&] {
    while (!go.load()) std::this_thread::yield();
  }));
  EXPECT_FALSE(smoking_start());
  go = true;
  bnw_release();

  int entered = 0;
  boost::signals2::scoped_connection c = smoking_sig_enter().connect([&] { ++entered; });
  const auto e = run(smoking_start);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, BE_GENERIC);
  EXPECT_EQ(info_of(e), "No pc job.");
  EXPECT_EQ(entered, 0) << "no hook runs without a job";
  EXPECT_FALSE(session_current());
}

TEST(smoking_run, TheRunsOwnSessionEndsItAtOnceWithTheSessionCheckOn) {
  smoking_machine m;
  machine_conf.automatic_use_session_check = true;
  job_new(smoking_unit("j", 5));
  const auto e = run(smoking_start);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, BE_NONERROR);
  EXPECT_EQ(info_of(e), "Session done.");
  EXPECT_TRUE(smoking_held(ka_tray()).empty());
  EXPECT_EQ(job_current()->pass, 0);
}

TEST(smoking_run, AStopRequestedBeforeTheCycleEndsTheRunWithoutAChip) {
  smoking_machine m;
  job_new(smoking_unit("j", 5));
  boost::signals2::scoped_connection c = smoking_sig_cycle().connect([] { bnw_request_stop(); });
  log_capture log;
  const auto e = run(smoking_start);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, BE_NONERROR);
  EXPECT_EQ(info_of(e), "User requested a stop");
  EXPECT_TRUE(log.contains("User requested a stop"));
  EXPECT_TRUE(smoking_held(ka_tray()).empty());
}

TEST(smoking_run, AFailedSinglePickFromATapeEndsTheRunWithTheSensorError) {
  smoking_machine m;
  machine_conf.fake_nozzle_issucked_max = 0;
  job_new(smoking_unit("j", 5));
  log_capture log;
  const auto e = run(smoking_start);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, BE_SENSOR);
  EXPECT_EQ(e->payload["nozzle"].asInt(), 0);
  ASSERT_FALSE(io_sources().empty());
  EXPECT_EQ(e->payload["io"].asString(), io_sources().front()->KioTag());
  EXPECT_FALSE(e->payload["slot"].asString().empty());
  EXPECT_TRUE(log.contains("Nozzle: 0"));
  EXPECT_TRUE(smoking_held(ka_tray()).empty());
}

// Loads a new parcel of this code on the nozzle.
std::shared_ptr<CParcel> smoking_load(const std::shared_ptr<CKaNozzle>& nozzle, int code) {
  CParcel p;
  p.set_status_code(code);
  nozzle->Load(p.id());
  return nozzle->Payload();
}

TEST(smoking_place, LowerCodesArePlacedFirstIntoConsecutiveCells) {
  smoking_machine m;
  job_new(smoking_unit("j", 100));
  const auto nozzles = ka_nozzles();
  ASSERT_GE(nozzles.size(), 3u);
  const auto five = smoking_load(nozzles[0], 5);
  const auto fresh = smoking_load(nozzles[1], -1);
  const auto zero = smoking_load(nozzles[2], 0);
  const auto tray = ka_tray();
  const std::string first = tray->Place_Current()->node_name();

  smoking_place_all();

  EXPECT_EQ(fresh->get_out_cell(), first);
  EXPECT_EQ(fresh->get_nozzle_out_nid(), 1);
  const std::set<std::string> cells = {five->get_out_cell(), fresh->get_out_cell(), zero->get_out_cell()};
  EXPECT_EQ(cells.size(), 3u);
  for (const auto& nozzle : nozzles) EXPECT_FALSE(nozzle->Payload());
  EXPECT_EQ(job_current()->pass, 3);
}

// A sink that offers no place cell.
class smoking_no_cell : public media_test::test_kio {
 public:
  using test_kio::test_kio;
  std::shared_ptr<CSlot> Place_Current() override { return nullptr; }
};

TEST(smoking_place, ASinkWithoutAPlaceCellIsFullAndTheChipStays) {
  smoking_machine m;
  const auto sink = std::make_shared<smoking_no_cell>("TestKio", "Out1");
  io_sinks() = {sink};
  const auto nozzle = ka_nozzles().front();
  smoking_load(nozzle, -1);
  try {
    smoking_place_one(nozzle);
    ADD_FAILURE() << "no error";
  } catch (const botex& e) {
    EXPECT_EQ(botex_code(e), BE_GENERIC);
    EXPECT_EQ(botex_payload(e)["info"].asString(), "Sink(Out1) is full.");
  }
  EXPECT_TRUE(nozzle->Payload());
}

// A sink whose End raises: the leave goes on with the other steps and raises nothing.
class smoking_failing_end : public media_test::test_kio {
 public:
  using test_kio::test_kio;
  void End() override { BOTEX_THROW(BE_GENERIC, botex_info_json("end failed")); }
};

TEST(smoking_run, AFailingStepOfTheLeaveIsLoggedAndTheRestStillRuns) {
  smoking_machine m;
  job_new(smoking_unit("j", 5));
  smoking_enter();
  io_sinks() = {std::make_shared<smoking_failing_end>("Bad", "Bad1")};
  log_capture log;
  EXPECT_NO_THROW(smoking_leave());
  EXPECT_TRUE(log.contains("end failed"));
  ASSERT_TRUE(session_current());
  EXPECT_NE(session_current()->stop_at, 0);
  EXPECT_NE(job_current()->stop_at, 0);
}

}  // namespace

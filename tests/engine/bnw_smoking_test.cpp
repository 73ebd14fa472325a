// The pack conversion run on a built machine: its start, the hooks around it, the stop checks
// that end it before a chip moves, a failed pick, and the order and guards of the placing.
#include "engine/bnw_smoking.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <atomic>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "core/blocking_service.h"
#include "engine/bnw_lists.h"
#include "engine/service_fixture.h"
#include "core/bnw_texts.h"
#include "head/ka_head_clock.h"
#include "head/ka_head.h"
#include "head/ka_nozzle.h"
#include "machine/ka_avatar.h"
#include "vision/ka_camera.h"
#include "media/media_fixture.h"
#include "options/options.h"
#include "records/job.h"
#include "records/parcel.h"
#include "records/db_s.h"
#include "records/project.h"
#include "records/session.h"
#include "support/sqlite_rows.h"
#include "support/log_capture.h"
#include "support/expect.h"
#include "core/ka_head_parse.h"
#include "support/cmm/sim_card.h"
#include "head/head_fixture.h"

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

// The pool the feeders' steps run on, started before the machine as the boot starts it: a tape
// input's step is queued there and its next pick waits for it.
struct smoking_running_pool {
  smoking_running_pool() { blocking_service_start(); }
  ~smoking_running_pool() {
    blocking_service_stop();
    blocking_service_thread_join();
  }
};

// TapeIn-to-Tray with picks that hold, the job check on and the other quotas off.
class smoking_machine : private smoking_running_pool, public service_test::service_machine {
 public:
  explicit smoking_machine(const std::string& mode = "TapeIn-to-Tray") : service_machine(smoking_media(mode)) {
    machine_conf.fake_nozzle_issucked_max = -1;
    machine_conf.automatic_use_job_check = true;
    machine_conf.automatic_use_project_check = false;
    machine_conf.automatic_use_session_check = false;
  }
};

// TapeIn-to-Tray on the card library stand-in, its air and door inputs on: axes that move in
// time and a journal of what the card was told.
class smoking_sim_machine : private smoking_running_pool, public service_test::service_machine {
 public:
  smoking_sim_machine() : service_machine(smoking_media("TapeIn-to-Tray"), machine_test::card::sim) {
    head_test::force_input(machine_conf.air_sensor_i, "1");
    head_test::force_input(machine_conf.door_sensor_i, "1");
  }
};

// The parcels held by the cells of a medium.
std::vector<std::shared_ptr<CParcel>> smoking_held(const std::shared_ptr<CKio>& medium) {
  std::vector<std::shared_ptr<CParcel>> out;
  for (const auto& [name, cell] : medium->GetSlotMap())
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

// The conversion counts into its job and session only: a project already at its quantity ends
// the run at the first cycle with the project check on, one with a chip left never does.
TEST(smoking_run, AProjectAtItsQuantityEndsTheRunWithTheProjectCheckOn) {
  struct project_case {
    const char* name;
    int passes;  // of the project's two, before the run
    std::string ends;
    size_t chips;
  };
  const project_case cases[] = {{"reached", 2, "Project done.", 0}, {"one left", 1, "Job done.", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    smoking_machine m;
    machine_conf.automatic_use_project_check = true;
    project_new(smoking_unit("p", 2));
    for (int i = 0; i < c.passes; ++i) project_pass_incr();
    job_new(smoking_unit("j", 2));
    const auto e = run(smoking_start);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, BE_NONERROR);
    EXPECT_EQ(info_of(e), c.ends);
    EXPECT_EQ(smoking_held(ka_tray()).size(), c.chips);
    EXPECT_EQ(project_current()->pass, c.passes) << "the project is not counted";
  }
}

// With no nozzle in use the camera goes to the zero position, then the run ends.
TEST(smoking_run, NoNozzleInUseSendsTheHeadToZeroAndEndsTheRun) {
  smoking_machine m;
  machine_conf.zero_position = "100 50 0";
  job_new(smoking_unit("j", 5));
  for (const auto& nozzle : ka_nozzles()) nozzle->Use(false);
  const auto head = ka_head();
  head->CameraTo(ka_point_parse("300 200 0"), 1, {1.0, 1.0, 1.0});
  const double away_x = head->get_x(), away_y = head->get_y();

  const auto e = run(smoking_start);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, BE_NONERROR);
  EXPECT_EQ(info_of(e), "All nozzle(s) are disabled.");
  EXPECT_TRUE(smoking_held(ka_tray()).empty());
  const double x = head->get_x(), y = head->get_y();
  EXPECT_FALSE(x == away_x && y == away_y);
  head->CameraTo(ka_point_parse("300 200 0"), 1, {1.0, 1.0, 1.0});
  head->CameraTo(ka_point_parse("100 50 0"), 1, {1.0, 1.0, 1.0});
  EXPECT_DOUBLE_EQ(head->get_x(), x);
  EXPECT_DOUBLE_EQ(head->get_y(), y);
}

// A quantity asked of a job or session that is not there has its own text.
TEST(smoking_run, WhatIsLeftWithoutAJobOrSessionIsNoPcJob) {
  smoking_machine m;
  ASSERT_FALSE(job_current());
  ASSERT_FALSE(session_current());
  EXPECT_TRUE(expect_botex(BE_GENERIC, "No PC job.", [] { smoking_job_left(); }));
  EXPECT_TRUE(expect_botex(BE_GENERIC, "No PC job.", [] { smoking_session_left(); }));
  job_new(smoking_unit("j", 5));
  EXPECT_EQ(smoking_job_left(), 5);
  EXPECT_TRUE(expect_botex(BE_GENERIC, "No PC job.", [] { smoking_session_left(); }))
      << "a job alone makes no session";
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
  io_sinks_set({sink});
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
  io_sinks_set({std::make_shared<smoking_failing_end>("Bad", "Bad1")});
  log_capture log;
  EXPECT_NO_THROW(smoking_leave());
  EXPECT_TRUE(log.contains("end failed"));
  ASSERT_TRUE(session_current());
  EXPECT_NE(session_current()->stop_at, 0);
  EXPECT_NE(job_current()->stop_at, 0);
}

}  // namespace

namespace {

std::string smoking_one(const std::string& sql) {
  const auto rows = sqlite_rows(db_s_handle(), sql);
  return rows.size() == 1 && rows[0].size() == 1 ? rows[0][0] : "<" + std::to_string(rows.size()) + " rows>";
}

// Five chips from the tape into the tray: the job check ends the run in its third cycle (four
// chips, then one), the passes go to the job and the run's session only, and what the run
// changed reaches the records database at its end.
TEST(smoking_run, FiveChipsFromATapeFillFiveTrayCellsAndAreWrittenAtTheEnd) {
  smoking_machine m;
  job_new(smoking_unit("j", 5));
  const auto sink = io_sinks().front();
  const std::string first_cell = sink->Place_Current()->node_name();
  const int64_t project_pass = project_current() ? project_current()->pass : -1;
  int cycles = 0;
  boost::signals2::scoped_connection c = smoking_sig_cycle().connect([&] { ++cycles; });
  const auto e = run(smoking_start);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, BE_NONERROR);
  EXPECT_EQ(info_of(e), "Job done.");
  EXPECT_EQ(cycles, 1) << "the cycle signal goes out once";

  const auto job = job_current();
  const auto session = session_current();
  ASSERT_TRUE(job && session);
  EXPECT_EQ(job->pass, 5);
  EXPECT_EQ(session->pass, 5);
  EXPECT_EQ(session->qty.qty, 0);
  EXPECT_EQ(session->jid, job->rowid);
  EXPECT_EQ(project_current() ? project_current()->pass : -1, project_pass);

  // Two used tapes: Nozzle1 and Nozzle3 take from the first, Nozzle2 and Nozzle4 from the
  // second; the tray's cells are filled in order.
  const std::string sid = std::to_string(session->rowid);
  const auto parcels = sqlite_rows(db_s_handle(),
                                   "SELECT source, sink, in_nid, out_nid, coalesce(pick_at, '') <> '', coalesce(place_at, '') = '' "
                                   "FROM parcel WHERE sid = " + sid + " ORDER BY rowid");
  EXPECT_EQ(parcels, (sqlite_rows_t{{"TapeIn1_Cell1", "Tray_00:00", "0", "0", "1", "1"},
                                    {"TapeIn2_Cell1", "Tray_00:01", "1", "1", "1", "1"},
                                    {"TapeIn1_Cell1", "Tray_00:02", "2", "2", "1", "1"},
                                    {"TapeIn2_Cell1", "Tray_00:03", "3", "3", "1", "1"},
                                    {"TapeIn1_Cell1", "Tray_00:04", "0", "0", "1", "1"}}));
  EXPECT_EQ(first_cell, "Tray_00:00");
  EXPECT_EQ(smoking_one("SELECT pass FROM session9 WHERE rowid = " + sid), "5");
  EXPECT_NE(smoking_one("SELECT stop_at FROM session9 WHERE rowid = " + sid), "<null>");
  EXPECT_EQ(smoking_one("SELECT pass FROM job9 WHERE rowid = " + std::to_string(job->rowid)), "5");
  EXPECT_EQ(smoking_one("SELECT value FROM running WHERE name = 'Tray.Place_Next'"), "5");
  EXPECT_EQ(sqlite_rows(db_s_handle(), "SELECT p.rowid FROM parcel p JOIN running r ON r.name = "
                                       "replace(p.sink, 'Tray_', 'Tray$') || '.payload' AND r.value = p.rowid "
                                       "ORDER BY p.rowid")
                .size(),
            5u)
      << "every tray cell holds its parcel";
}

TEST(smoking_run, AFailingWriteAtTheEndIsLoggedAndTheNextStillRuns) {
  smoking_machine m;
  job_new(smoking_unit("j", 2));
  // Gone when the leave begins: the running store's write fails, the parcels' still runs.
  boost::signals2::scoped_connection c =
      smoking_sig_leave().connect([] { sqlite_rows(db_s_handle(), "DROP TABLE running;"); });
  log_capture log;
  const auto e = run(smoking_start);
  EXPECT_EQ(info_of(e), "Job done.");
  EXPECT_TRUE(log.contains("saving the production state: running state: "));
  EXPECT_TRUE(log.contains("smoking leave: production state: "));
  EXPECT_EQ(smoking_one("SELECT count(*) FROM parcel WHERE sid = " + std::to_string(session_current()->rowid)), "2");
}

}  // namespace

namespace {

// Media that write their Begin and End into one journal, with the run's hooks beside them.
class smoking_recording : public media_test::test_kio {
 public:
  smoking_recording(const std::string& tag, std::vector<std::string>& journal, bool begin_fails = false)
      : test_kio("TestKio", tag), journal_(journal), begin_fails_(begin_fails) {}
  void Begin() override {
    journal_.push_back(KioTag() + " Begin");
    if (begin_fails_) BOTEX_THROW(BE_GENERIC, botex_info_json("begin failed"));
  }
  void End() override { journal_.push_back(KioTag() + " End"); }

 private:
  std::vector<std::string>& journal_;
  bool begin_fails_;
};

int64_t smoking_clock_seconds() {
  return std::chrono::floor<std::chrono::seconds>(head_utc_now()).time_since_epoch().count();
}

// The sink of another kind ends the run at its first cycle, so the journal shows the hooks
// around a cycle that moved nothing.
TEST(smoking_hooks, EnterAndLeaveRunInTheirOrderAndTheSessionIsTheRunsOwn) {
  smoking_machine m;
  job_new(smoking_unit("j", 5));
  const int64_t jid = job_current()->rowid;
  std::vector<std::string> journal;
  io_sources_set({std::make_shared<smoking_recording>("In1", journal)});
  io_sinks_set({std::make_shared<smoking_recording>("Out1", journal)});
  std::optional<session_info_t> at_enter;
  boost::signals2::scoped_connection ce = smoking_sig_enter().connect([&] {
    journal.push_back("enter");
    at_enter = session_current();
  });
  boost::signals2::scoped_connection cc = smoking_sig_cycle().connect([&] { journal.push_back("cycle"); });
  boost::signals2::scoped_connection cl = smoking_sig_leave().connect([&] { journal.push_back("leave"); });

  const int64_t before = smoking_clock_seconds();
  const auto e = run(smoking_start);
  const int64_t after = smoking_clock_seconds();
  ASSERT_TRUE(e);
  EXPECT_EQ(info_of(e), "<NOT HERE>");
  EXPECT_EQ(journal, (std::vector<std::string>{"In1 Begin", "Out1 Begin", "enter", "cycle", "leave",
                                               "Out1 End"}))
      << "sources get no End";
  EXPECT_FALSE(at_enter) << "the session is made after the enter signal";

  const auto s = session_current();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->qty.qty, 0);
  EXPECT_EQ(s->qty.ctrl, 0);
  EXPECT_TRUE(s->info.isNull());
  EXPECT_EQ(s->jid, jid);
  EXPECT_GE(s->stop_at, s->start_at);
  bool named = false;
  for (int64_t t = before; t <= after; ++t) named = named || s->name == utc_time_text(t);
  EXPECT_TRUE(named) << s->name << " is not the start's UTC second";
  EXPECT_EQ(smoking_one("SELECT stop_at IS NOT NULL FROM session9 WHERE rowid = " + std::to_string(s->rowid)), "1")
      << "the leave writes the session";
}

TEST(smoking_hooks, AnEnterThatRaisesRunsNoLeave) {
  smoking_machine m;
  job_new(smoking_unit("j", 5));
  const auto session_before = session_current();
  std::vector<std::string> journal;
  io_sources_set({std::make_shared<smoking_recording>("In1", journal, true)});
  io_sinks_set({std::make_shared<smoking_recording>("Out1", journal)});
  bool left = false;
  boost::signals2::scoped_connection cl = smoking_sig_leave().connect([&] { left = true; });
  const auto e = run(smoking_start);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, BE_GENERIC);
  EXPECT_EQ(info_of(e), "begin failed");
  EXPECT_EQ(journal, std::vector<std::string>{"In1 Begin"});
  EXPECT_FALSE(left);
  const auto session_after = session_current();
  EXPECT_EQ(session_after ? session_after->rowid : -1, session_before ? session_before->rowid : -1)
      << "no session is made";
}

}  // namespace

namespace {

std::string smoking_medium_of_test(const std::shared_ptr<CSlot>& cell) {
  const auto medium = cell ? cell->GetKio().lock() : nullptr;
  return medium ? medium->KioTag() : "<none>";
}

// The tube input alone skips a cell whose single pick failed: the nozzle stays free and the
// next turn picks from the next cell.
TEST(smoking_pick, AFailedSinglePickFromTheTubeSkipsItsCell) {
  smoking_machine m("TubeIn-to-Tray");
  machine_conf.fake_nozzle_issucked_max = 0;
  job_new(smoking_unit("j", 5));
  smoking_enter();
  const auto plan = smoking_plan_first();
  ASSERT_EQ(plan.size(), 1u);
  ASSERT_EQ(smoking_medium_of_test(plan[0].cell), "TubeIn1");
  const auto nozzle = plan[0].nozzle;
  const auto skipped = plan[0].cell;

  log_capture log;
  EXPECT_EQ(smoking_pick_pairs(plan), 1);
  EXPECT_TRUE(log.contains("Nozzle: 0"));
  EXPECT_FALSE(nozzle->Payload()) << "the nozzle stays free";

  machine_conf.fake_nozzle_issucked_max = -1;
  const auto next = smoking_plan_first();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].nozzle, nozzle);
  ASSERT_TRUE(next[0].cell);
  EXPECT_NE(next[0].cell, skipped) << "the failed cell is skipped";
  EXPECT_EQ(smoking_pick_pairs(next), 0);
  ASSERT_TRUE(nozzle->Payload());
  EXPECT_EQ(nozzle->Payload()->get_in_cell(), next[0].cell->node_name());
  smoking_leave();
}

}  // namespace

namespace {

// A sink that notes the placing calls it gets.
class smoking_place_recorder : public media_test::test_kio {
 public:
  using test_kio::test_kio;
  int BeginPlace() override {
    calls.push_back("BeginPlace");
    return 0;
  }
  int BeginCellPlace(int nozzle, const std::string& slot) override {
    calls.push_back("BeginCellPlace");
    return test_kio::BeginCellPlace(nozzle, slot);
  }
  int EndPlace() override {
    calls.push_back("EndPlace");
    return 0;
  }
  std::vector<std::string> calls;
};

TEST(smoking_place, WithNoChipTheSinkOnlyBeginsAndEndsThePlacing) {
  smoking_machine m;
  const auto sink = std::make_shared<smoking_place_recorder>("TestKio", "Out1");
  io_sinks_set({sink});
  smoking_place_all();
  EXPECT_EQ(sink->calls, (std::vector<std::string>{"BeginPlace", "EndPlace"}));
}

// Every other loaded nozzle turns to the run's place angle, and a record the cell still held is
// dropped for the chip's.
TEST(smoking_place, LoadedNozzlesTurnToThePlaceAngleAndAStaleCellRecordIsDropped) {
  smoking_machine m;
  job_new(smoking_unit("j", 100));
  const auto tray = ka_tray();
  const double sink_angle = tray->Place_Angle();
  const double run_angle = sink_angle == 45.0 ? 135.0 : 45.0;
  options_set_io_place_angle(run_angle);
  const auto nozzles = ka_nozzles();
  ASSERT_GE(nozzles.size(), 2u);
  const auto placed = smoking_load(nozzles[0], -1);
  smoking_load(nozzles[1], 5);
  const auto cell = tray->Place_Current();
  ASSERT_TRUE(cell);
  CParcel stale;
  cell->Load(stale.id());

  log_capture log;
  smoking_place_one(nozzles[0]);
  nozzles[1]->rotate_wait();
  EXPECT_DOUBLE_EQ(nozzles[1]->angle(), run_angle) << "a loaded nozzle waiting its turn";
  EXPECT_TRUE(log.contains("Found payload inside:" + cell->GetSlotName() + ":" + std::to_string(stale.id())));
  ASSERT_TRUE(cell->Payload());
  EXPECT_EQ(cell->Payload()->id(), placed->id());
  EXPECT_FALSE(nozzles[0]->Payload());
  EXPECT_TRUE(nozzles[1]->Payload()) << "only the one nozzle places";
}

}  // namespace

namespace {

// With the identity check on, the camera visits the cell, waits out the camera's settling also on
// the fake card, asks for the identity twice with the cell's record, switches a flash light off,
// and the nozzle is brought back over the cell before the chip is picked.
TEST(smoking_pick, TheIdentityCheckLooksAtTheCellAndTheNozzleReturnsBeforeThePick) {
  smoking_machine m;
  service_test::chips_everywhere(m.vision);
  machine_conf.packconv_in_cell_id_visual_check = true;
  machine_conf.fixed_camera_stable_time = 250;
  machine_conf.automatic_lighting = "flash";
  job_new(smoking_unit("j", 5));
  smoking_enter();
  const auto plan = smoking_plan_first();
  ASSERT_EQ(plan.size(), 1u);
  const auto head = ka_head();

  struct seen_sleep {
    std::chrono::microseconds d;
    double x, y;
    size_t asked;
  };
  std::vector<seen_sleep> sleeps;
  head_clock_t clock;
  const auto fixed = std::chrono::steady_clock::now();
  clock.steady_now = [fixed] { return fixed; };
  std::mutex sleeps_m;  // the feeder's pool may sleep through the same clock
  clock.sleep = [&](std::chrono::microseconds d) {
    const seen_sleep s{d, head->get_x(), head->get_y(), m.asked().size()};
    std::lock_guard<std::mutex> lock(sleeps_m);
    sleeps.push_back(s);
  };
  head_clock_install(clock);
  const int64_t held = smoking_pick_pairs(plan);
  head_clock_reset();
  EXPECT_EQ(held, 0);

  const auto settle = std::find_if(sleeps.begin(), sleeps.end(),
                                   [](const seen_sleep& s) { return s.d == std::chrono::milliseconds(250); });
  ASSERT_NE(settle, sleeps.end()) << "the camera's settling is slept on the fake card too";
  EXPECT_EQ(settle->asked, 0u) << "the settling comes before the identity is asked";

  const auto parcel = plan[0].nozzle->Payload();
  ASSERT_TRUE(parcel);
  std::vector<std::string> uniques;
  for (const auto& e : m.vision.log())
    if (e.target.size() >= 8 && e.target.substr(e.target.size() - 8) == "identity") uniques.push_back(e.detail["unique"].asString());
  EXPECT_EQ(uniques, (std::vector<std::string>(2, std::to_string(parcel->id()))));

  if (const auto camera = ka_carried_camera()) EXPECT_FALSE(camera->IsLightOn()) << "a flash light goes off after the cell";

  // The head stood elsewhere for the camera and ends with the nozzle over the cell.
  const double x = head->get_x(), y = head->get_y();
  EXPECT_FALSE(settle->x == x && settle->y == y);
  const double xy[2] = {plan[0].cell->x(), plan[0].cell->y()};
  head->NozzleXYTo(xy, plan[0].nozzle->index(), triplet_t{1.0, 1.0, 1.0}, 1);
  EXPECT_DOUBLE_EQ(head->get_x(), x);
  EXPECT_DOUBLE_EQ(head->get_y(), y);
  smoking_leave();
}

}  // namespace

namespace {

// The Z targets the card was sent, in pulses and call order.
std::vector<double> smoking_z_targets() {
  std::vector<double> out;
  const Json::Value all = card_control_text(R"({"op":"journal"})")["journal"];
  for (const auto& r : all)
    if (r["fn"].asString() == "cmmSxMoveTo" && r["args"][0].asInt() == 2) out.push_back(r["args"][1].asDouble());
  return out;
}

// A chip's offset moves the head by its x and y over the cell; it is placed at the cell's height
// plus the place gap, whatever the offset's z.
TEST(smoking_place, TheChipsOffsetMovesTheHeadAndThePlaceHeightIsTheCellsPlusTheGap) {
  smoking_sim_machine m;
  job_new(smoking_unit("j", 100));
  options_set_motion_pp_place_gap_at_slot(0.3);
  const auto tray = ka_tray();
  const auto nozzle = ka_nozzles().at(0);
  const auto parcel = smoking_load(nozzle, 0);
  parcel->set_offset(ka_point_t(1.0, -0.5, 0.2));
  const auto cell = tray->Place_Current();
  ASSERT_TRUE(cell);
  const auto head = ka_head();

  card_control_text(R"({"op":"journal_clear"})");
  smoking_place_one(nozzle);
  const auto placed = smoking_z_targets();
  const double x = head->get_x(), y = head->get_y();

  // The same moves made by hand to the expected targets.
  smoking_load(nozzle, 0);
  card_control_text(R"({"op":"journal_clear"})");
  const double xy[2] = {cell->x() + 1.0, cell->y() - 0.5};
  head->NozzleXYTo(xy, nozzle->index(), triplet_t{1.0, 1.0, 1.0}, 1);
  EXPECT_DOUBLE_EQ(head->get_x(), x);
  EXPECT_DOUBLE_EQ(head->get_y(), y);
  std::vector<int> failed;
  head->PlaceToSlot(cell->z() + 0.3, {nozzle->index()}, failed);
  EXPECT_EQ(placed, smoking_z_targets()) << "the offset's z is not added to the place height";
  EXPECT_GE(placed.size(), 2u);
}

}  // namespace

namespace {

// Every loaded nozzle is told to turn to the run's place angle before the head moves: with the
// card refusing the move, each of their turns still reaches the card, and the empty nozzle's does
// not.
TEST(smoking_place, EveryLoadedNozzleTurnsBeforeThePlacingMove) {
  smoking_sim_machine m;
  job_new(smoking_unit("j", 100));
  const double run_angle = 45.0;
  options_set_io_place_angle(run_angle);
  const auto nozzles = ka_nozzles();
  ASSERT_GE(nozzles.size(), 4u);
  for (const auto& nozzle : nozzles) {
    nozzle->rotate_to(0.0);
    nozzle->rotate_wait();
  }
  for (size_t i = 0; i < 3; ++i) smoking_load(nozzles[i], static_cast<int>(i));

  card_control_text(R"({"op":"journal_clear"})");
  card_control_text(R"({"op":"fault","entry":"cmmIxLineTo","code":-5,"text":"refused","times":1})");
  try {
    smoking_place_one(nozzles[0]);
    ADD_FAILURE() << "the refused move raised nothing";
  } catch (const botex&) {
  }
  EXPECT_FALSE(card_journal("cmmIxLineTo").empty()) << "the move was asked";
  for (const auto& nozzle : nozzles) nozzle->rotate_wait();
  for (size_t i = 0; i < nozzles.size(); ++i) {
    SCOPED_TRACE(nozzles[i]->name());
    const auto& axis = nozzles[i]->rotate_axis();
    ASSERT_TRUE(axis);
    std::vector<double> targets;
    for (const auto& r : card_journal("cmmSxMoveToStart"))
      if (r["args"][0].asInt() == axis->axis()) targets.push_back(r["args"][1].asDouble());
    if (i < 3)
      EXPECT_EQ(targets, std::vector<double>{axis->ppt() * run_angle / 360.0});
    else
      EXPECT_TRUE(targets.empty());
  }
  EXPECT_TRUE(nozzles[0]->Payload()) << "the chip stays on its nozzle";
}

// The rotations the card was told to start on one axis.
size_t smoking_turns_of(int axis) {
  size_t n = 0;
  for (const auto& r : card_journal("cmmSxMoveToStart"))
    if (r["args"][0].asInt() == axis) ++n;
  return n;
}

// An angle off its target is warned about and turned once more, never a third time; an angle
// on its target needs nothing.
TEST(smoking_pick, ANozzleOffItsAngleIsTurnedOnceMore) {
  smoking_sim_machine m;
  const auto nozzle = ka_nozzles().at(0);
  struct angle_case {
    int short_times;  // the moves of the axis that stop 1.8 degrees short
    size_t turns;
    int warnings;
    double ends_at;
  };
  const angle_case cases[] = {{0, 1, 0, 90.0}, {1, 2, 1, 90.0}, {2, 2, 1, 88.2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.short_times);
    nozzle->rotate_to(0.0);
    nozzle->rotate_wait();
    card_control_text(R"({"op":"journal_clear"})");
    if (c.short_times > 0)
      card_control_text(R"({"op":"short","axis":4,"by":64,"times":)" + std::to_string(c.short_times) + "}");
    log_capture log;
    nozzle->rotate_to(90.0);
    smoking_settle_angle(nozzle, 90.0);
    EXPECT_EQ(smoking_turns_of(4), c.turns);
    int warned = 0;
    for (const auto& r : log.records())
      if (r.severity == 3 && r.message.find(" - nozzle: 0 with angle: 88.2 -> 90") != std::string::npos) ++warned;
    EXPECT_EQ(warned, c.warnings);
    EXPECT_NEAR(nozzle->angle(), c.ends_at, 1e-9);
    card_control_text(R"({"op":"faults_clear"})");
  }
  // Already at the angle: no line, no turn.
  nozzle->rotate_to(90.0);
  nozzle->rotate_wait();
  card_control_text(R"({"op":"journal_clear"})");
  log_capture log;
  smoking_settle_angle(nozzle, 90.0);
  EXPECT_EQ(smoking_turns_of(4), 0u);
  EXPECT_FALSE(log.contains("nozzle: 0 with angle:"));
}

}  // namespace

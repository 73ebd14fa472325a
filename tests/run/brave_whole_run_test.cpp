// Whole automatic runs on the assembled machine with the device application's stand-in
// answering every socket's result: a run ends with "Job done." and leaves its session, its
// records, its parcels and its counters behind.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>
#include <json/value.h>

#include "core/json_utils.h"
#include "core/sleep.h"
#include "device/ka_device.h"
#include "engine/bnw_engine.h"
#include "head/head_fixture.h"
#include "head/ka_nozzle.h"
#include "machine/ka_avatar.h"
#include "media/ka_slot.h"
#include "media/ka_socket.h"
#include "media/kio.h"
#include "media/kio_automatic_tray.h"
#include "media/kio_trash_tray.h"
#include "motion/ka_motion.h"
#include "options/options.h"
#include "peer_device.h"
#include "peer_sim.h"
#include "records/db_s.h"
#include "records/job.h"
#include "records/project.h"
#include "run/bnw_automatic.h"
#include "run/brave_fixture.h"
#include "run/brave_media_json.h"
#include "run/brave_run.h"
#include "run/brave_seams.h"
#include "run/input_fixture.h"
#include "support/cmm/sim_card.h"
#include "support/process.h"
#include "support/sqlite_rows.h"
#include "support/test_env.h"
#include "support/wait.h"

using namespace brave_test;

namespace {

struct run_row {
  const char* model;
  std::string mode;
  std::function<int(const std::string& socket)> code;  // the result of the socket "S2" etc.
  int qty;
  int ctrl;  // 0: the job counts passes, 1: fails
  int pass;
  int fail;  // -1: as many as the run's failed parcels (a job that counts passes takes what it needs)
};

// The device application: every site with its machine's sockets, a run reported running for
// one poll and then done, the results the row gives.
void device_app(uint16_t port, const run_row& r) {
  Json::Value all(Json::objectValue);
  for (const auto& [site, device] : ka_devices()) {
    Json::Value s(Json::objectValue);
    for (const auto& [name, slot] : device->GetSlotMap()) {
      s["sockets"].append(name);
      s["opinfo"][name] = r.code(name);
    }
    s["status"].append(1);
    all["sites"][site] = s;
  }
  peersim::device_configure(port, all);
}

// A new project and job, under names not used before in the process (a known name would be
// loaded with its counts).
void open_units(const run_row& r) {
  static int serial = 0;
  ++serial;
  Json::Value project = parse_json(R"({"info": {}, "qty": 100000})");
  project["name"] = "WP" + std::to_string(serial);
  project_new(project);
  Json::Value job = parse_json(R"({"info": {}})");
  job["name"] = "WJ" + std::to_string(serial);
  job["qty"]["qty"] = r.qty;
  job["qty"]["ctrl"] = r.ctrl;
  job_new(job);
}

int64_t scalar(const std::string& sql) {
  const auto rows = sqlite_rows(db_s_handle(), sql);
  return rows.empty() || rows[0].empty() ? -1 : std::stoll(rows[0][0]);
}

// The programming runs the device application was asked for, by site.
std::map<std::string, int64_t> device_runs(const peersim::server& peers) {
  std::map<std::string, int64_t> runs;
  for (const auto& e : peers.log()) {
    const std::string path = e.target.substr(0, e.target.find('?'));
    const auto run = path.rfind("/run/");
    if (e.peer != "dev" || run == std::string::npos || run == 0) continue;
    const auto site = path.rfind('/', run - 1) + 1;
    ++runs[path.substr(site, run - site)];
  }
  return runs;
}

std::map<std::string, int64_t> runs_since(const std::map<std::string, int64_t>& now,
                                          const std::map<std::string, int64_t>& before) {
  std::map<std::string, int64_t> out;
  for (const auto& [site, n] : now) {
    const auto it = before.find(site);
    out[site] = n - (it == before.end() ? 0 : it->second);
  }
  return out;
}

// Every count of `from` added into `into`, member by member.
void add_counts(Json::Value& into, const Json::Value& from) {
  if (from.isObject())
    for (const auto& name : from.getMemberNames()) add_counts(into[name], from[name]);
  else if (from.isIntegral())
    into = static_cast<Json::Int64>(into.asInt64() + from.asInt64());
}

// The result breakdown these programming runs give: every socket of a site reports its code at
// each run of the site.
Json::Value breakdown_of(const std::map<std::string, int64_t>& runs, const std::function<int(const std::string&)>& code) {
  Json::Value out;
  for (const auto& [site, n] : runs) {
    if (n == 0) continue;
    for (const auto& [name, slot] : ka_devices().at(site)->GetSlotMap()) {
      const std::string c = std::to_string(code(name));
      Json::Value one;
      one[site][name][c] = static_cast<Json::Int64>(n);
      one["any"][c] = static_cast<Json::Int64>(n);
      add_counts(out, one);
    }
  }
  return out;
}

// The breakdown stored with a session, and the sum of those of every row of a counter table.
std::string session_breakdown(int64_t sid) {
  const auto rows = sqlite_rows(db_s_handle(), "SELECT counter FROM session9 WHERE rowid = " + std::to_string(sid));
  return rows.empty() ? "(no session)" : json_compact(parse_json(rows[0][0]));
}
Json::Value counted_breakdown(const std::string& table) {
  Json::Value sum;
  for (const auto& row : sqlite_rows(db_s_handle(), "SELECT counter FROM " + table)) add_counts(sum, parse_json(row[0]));
  return sum;
}

// One run from its start to its end, and what it left.
void run_and_check(const run_row& r, const peersim::server& peers) {
  open_units(r);
  const int64_t job_id = scalar("SELECT max(rowid) FROM job9");
  const int64_t project_id = scalar("SELECT max(rowid) FROM project9");
  const int64_t sessions_before = scalar("SELECT count(*) FROM session9");
  const int64_t parcels_before = scalar("SELECT count(*) FROM parcel");
  const int64_t max_parcel = scalar("SELECT ifnull(max(rowid), -1) FROM parcel");
  const int64_t exceptions_before = scalar("SELECT count(*) FROM exception");
  const size_t starts = event_rows("session_start"), stops = event_rows("session_stop");
  const int64_t daily_pass = scalar("SELECT ifnull(sum(pass), 0) FROM counter_daily");
  const int64_t daily_fail = scalar("SELECT ifnull(sum(fail), 0) FROM counter_daily");
  Json::Value daily_breakdown = counted_breakdown("counter_daily");
  const auto runs_before = device_runs(peers);

  error_signals errors;
  ASSERT_TRUE(brave_start());
  bnw_release();

  ASSERT_EQ(errors.all().size(), 1u);
  EXPECT_EQ(errors.all()[0].code, BE_NONERROR);
  EXPECT_EQ(errors.all()[0].payload["info"].asString(), "Job done.");
  EXPECT_EQ(scalar("SELECT count(*) FROM exception"), exceptions_before + 1);

  EXPECT_EQ(scalar("SELECT count(*) FROM session9"), sessions_before + 1);
  const auto session = sqlite_rows(db_s_handle(), "SELECT rowid, info, jid, pid FROM session9 ORDER BY rowid DESC LIMIT 1");
  ASSERT_EQ(session.size(), 1u);
  EXPECT_EQ(json_compact(parse_json(session[0][1])), json_compact(brave_media_json()));
  EXPECT_EQ(std::stoll(session[0][2]), job_id);
  EXPECT_EQ(std::stoll(session[0][3]), project_id);

  const int64_t failed_parcels =
      scalar("SELECT count(*) FROM parcel WHERE code != 0 AND rowid > " + std::to_string(max_parcel));
  const int64_t fail = r.fail >= 0 ? r.fail : failed_parcels;
  EXPECT_EQ(failed_parcels, fail);
  EXPECT_EQ(scalar("SELECT pass FROM job9 WHERE rowid = " + std::to_string(job_id)), r.pass);
  EXPECT_EQ(scalar("SELECT fail FROM job9 WHERE rowid = " + std::to_string(job_id)), fail);
  EXPECT_EQ(scalar("SELECT pass FROM project9 WHERE rowid = " + std::to_string(project_id)), r.pass);
  EXPECT_EQ(scalar("SELECT fail FROM project9 WHERE rowid = " + std::to_string(project_id)), fail);
  EXPECT_EQ(scalar("SELECT ifnull(sum(pass), 0) FROM counter_daily"), daily_pass + r.pass);
  EXPECT_EQ(scalar("SELECT ifnull(sum(fail), 0) FROM counter_daily"), daily_fail + fail);
  // "Job done." leaves no chip in a device, so every programming run of the job has booked its
  // results: each exactly once, under this session and in the periods.
  const Json::Value breakdown = breakdown_of(runs_since(device_runs(peers), runs_before), r.code);
  EXPECT_EQ(session_breakdown(std::stoll(session[0][0])), json_compact(breakdown));
  add_counts(daily_breakdown, breakdown);
  EXPECT_EQ(json_compact(counted_breakdown("counter_daily")), json_compact(daily_breakdown));

  EXPECT_EQ(scalar("SELECT count(*) FROM parcel"), parcels_before + r.pass + fail);
  const auto parcels = sqlite_rows(db_s_handle(),
                                   "SELECT code, source, dest_socket, socket, in_nid, out_nid, sink, pick_at <= place_at, sid "
                                   "FROM parcel WHERE rowid > " +
                                       std::to_string(max_parcel));
  std::set<std::string> output_cells;
  for (const auto& [name, cell] : io_sinks().front()->GetSlotMap()) output_cells.insert(cell->node_name());
  for (const auto& p : parcels) {
    SCOPED_TRACE(p[3] + " " + p[6] + " sid " + p[8]);
    EXPECT_FALSE(p[1].empty());
    EXPECT_EQ(p[2], p[3]);
    EXPECT_FALSE(p[4].empty());
    EXPECT_FALSE(p[5].empty());
    const bool to_output = output_cells.count(p[6]) == 1;
    EXPECT_EQ(to_output, p[0] == "0") << p[6];
    EXPECT_EQ(p[7], "1");
    EXPECT_EQ(p[8], session[0][0]);
  }
  EXPECT_EQ(event_rows("session_start"), starts + 1);
  EXPECT_EQ(event_rows("session_stop"), stops + 1);
  for (const auto& n : ka_nozzles()) EXPECT_FALSE(n->Payload()) << n->name();
  for (const auto& [site, device] : ka_devices())
    for (const auto& [name, slot] : device->GetSlotMap()) EXPECT_FALSE(slot->Payload()) << site << name;
}

std::function<int(const std::string&)> all_results(int code) {
  return [code](const std::string&) { return code; };
}

// The settings of a whole run on the machine just built: the real checks and step, the
// device application at `port` with the row's results, the run's timings and limits out of the
// way.
void prepare_whole_run(uint16_t port, const run_row& r) {
  brave_seams() = brave_seams_defaults();
  machine_conf.ksng_uri = "http://127.0.0.1:" + std::to_string(port);
  machine_conf.nozzle_vacuum_test = false;
  machine_conf.fake_nozzle_issucked_max = -1;
  // The simulated card's "no chip on the nozzle" is a draw; over the whole range it never
  // comes up in a run of this size.
  machine_conf.fake_nozzle_isnotsucked_max = -1;
  machine_conf.automatic_use_job_check = true;
  options_set_auto_fetch_usage_info(false);
  options_set_clamp_on_wait(0);
  options_set_clamp_off_wait(0);
  options_set_automatic_vision(false);
  options_set_automatic_global_device_max_fail_in_row(1000);
  options_set_automatic_device_max_fail_in_row(1000);
  device_app(port, r);
}

// How a whole run's machine is built, besides the row's model and media.
struct whole_setup {
  const char* socket_model = "S4";
  bool tray_as_trash = false;
  machine_test::card card = machine_test::card::fake;
  bool automatic_tray = false;  // the main tray the automatic one, on the exchanger
  bool ancillary = false;       // the ancillary tray in use beside the main tray
};

// A machine of the row's model and media with the device application's stand-in, ready to run.
struct whole_machine {
  explicit whole_machine(const run_row& r, const whole_setup& s = {})
      : port(peers.add_peer("dev", "device")),
        // The model's own socket layout and the media switches as the test gives them, whatever
        // an earlier test in the process chose.
        machine(r.model, s.card, 0, brave_machine::stamps::just_stopped, 5, r.mode, [s] {
          // The exchanger's rule drives the automatic tray's ready input, with the air and
          // door inputs the motion layer reads.
          if (s.automatic_tray && s.card == machine_test::card::sim)
            head_test::start_guarded_card(static_cast<int>(model_row_of(machine_code())->nozzles));
          options_set_machine_io_model(s.socket_model);
          options_set_tray_inf_io(s.automatic_tray);
          options_set_tray_as_trash(s.tray_as_trash);
          options_set_use_ancillary_tray(s.ancillary);
        }) {
    prepare_whole_run(port, r);
    // Chips, cursors and device states live in process-wide stores: what a machine built
    // earlier in the process left there would be this one's.
    input_test::fresh_state();
    // The sites' clamps switch without their PLC, unless the model's relay PLC stand-in serves
    // them.
    if (model_row_of(machine_code())->clamps != clamp_kind::plc_relay) machine_conf.fp0r_mounted = "none";
    // On the card library every descent with suction on takes a chip from the input.
    if (s.card == machine_test::card::sim) card_control_text(R"({"op":"supply","on":true})");
    motion_set_machine_safe(true);
  }
  ~whole_machine() { motion_set_machine_safe(false); }

  // One run from its start to its end; the botex it ended with.
  botex_data run() { return run_by(&brave_start); }

  // One run by `starter` (brave_start or brave_cleanup); the botex it ended with.
  botex_data run_by(bool (*starter)()) {
    error_signals errors;
    EXPECT_TRUE(starter());
    bnw_release();
    const auto all = errors.all();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? botex_data{} : all.front();
  }

  // A run that the operator pauses after its third production step: chips are left in the
  // sockets.
  botex_data run_paused_mid_way() {
    const auto step = brave_seams().swing;
    int steps = 0;
    brave_seams().swing = [&] {
      step();
      if (++steps == 3) bnw::bnw_semaphore = BNW_PAUSE;
    };
    const botex_data end = run();
    brave_seams().swing = step;
    return end;
  }

  peersim::server peers;
  uint16_t port;
  brave_machine machine;
};

int64_t chips_in_sockets() {
  int64_t n = 0;
  for (const auto& [site, device] : ka_devices())
    for (const auto& [name, slot] : device->GetSlotMap())
      if (slot->Payload()) ++n;
  return n;
}

// A tq05a in Tray-to-Tray whose first run the operator paused mid-way: chips are left in the
// sockets.
const run_row long_job{"tq05a", "Tray-to-Tray", all_results(0), 100, 0, 0, 0};
struct paused_machine : whole_machine {
  paused_machine() : whole_machine(long_job) {
    open_units(long_job);
    EXPECT_EQ(run_paused_mid_way().payload["info"].asString(), "User requested a stop");
    EXPECT_GT(chips_in_sockets(), 0);
  }
};

// Two runs, each with a job of its own.
void run_twice(const run_row& r, const whole_setup& setup = {}, const std::function<void()>& after_build = nullptr,
               const std::function<void()>& after_run = nullptr) {
  SCOPED_TRACE(r.model);
  whole_machine m(r, setup);
  if (after_build) after_build();
  for (int serial = 1; serial <= 2; ++serial) {
    SCOPED_TRACE("run " + std::to_string(serial));
    run_and_check(r, m.peers);
    if (after_run) after_run();
  }
}

// Sockets of a layout the model's settings do not place: each device's sockets on a 10 mm
// grid of four columns, the devices 60 mm apart, off the origin.
void place_sockets() {
  int device = 0;
  for (const auto& [site, d] : ka_devices()) {
    int n = 0;
    for (const auto& [name, slot] : d->GetSlotMap()) {
      slot->set_org(100 + 10 * (n % 4), 60 + 60 * device + 10 * (n / 4), 0);
      ++n;
    }
    ++device;
  }
}

int64_t newest_parcel() { return scalar("SELECT ifnull(max(rowid), -1) FROM parcel"); }

// The cells of a medium, by the name a parcel records.
std::set<std::string> cells_of(const std::shared_ptr<CKio>& medium) {
  std::set<std::string> cells;
  for (const auto& [name, cell] : medium->GetSlotMap()) cells.insert(cell->node_name());
  return cells;
}

// One column of the parcels after `last`, in order.
std::vector<std::string> column_after(const char* column, int64_t last) {
  std::vector<std::string> out;
  for (const auto& row : sqlite_rows(db_s_handle(), std::string("SELECT ") + column + " FROM parcel WHERE rowid > " +
                                                        std::to_string(last) + " ORDER BY rowid"))
    out.push_back(row[0]);
  return out;
}

int64_t newest_job_fail() { return scalar("SELECT fail FROM job9 ORDER BY rowid DESC LIMIT 1"); }

}  // namespace

// One machine per test.
TEST(whole_run, Tq05aTrayToTrayAllPass) { run_twice({"tq05a", "Tray-to-Tray", all_results(0), 32, 0, 32, 0}); }

TEST(whole_run, Tq03TrayToTapeOutAllFailUntilTheJobsFailCount) {
  run_twice({"tq03", "Tray-to-TapeOut", all_results(3), 8, 1, 0, 8});
}

// Passes go into the tape output's pockets, stepped through its ready input.
TEST(whole_run, Tq03TrayToTapeOutAllPass) { run_twice({"tq03", "Tray-to-TapeOut", all_results(0), 8, 0, 8, 0}); }

// Electric tape feeders in, the tape output out, the tray as the NG place: the second socket of
// every device fails.
TEST(whole_run, Tq05exTapeInToTapeOutWithTheTrayAsNgPlace) {
  run_twice({"tq05ex", "TapeIn-to-TapeOut", [](const std::string& s) { return s == "M2" ? 3 : 0; }, 16, 0, 16, 2},
            {.socket_model = "M8", .tray_as_trash = true});
}

// Tubes in and out, one nozzle, on the card library with its chip supply.
TEST(whole_run, Tq02TubeInToTubeOutOnTheCardLibrary) {
  run_twice({"tq02", "TubeIn-to-TubeOut", all_results(0), 8, 0, 8, 0}, {.socket_model = "M8", .card = machine_test::card::sim},
            place_sockets);
}

// The main tray with four chips left and room for every chip: once it has run out the chips
// come from the ancillary tray, and the passes go back into the main tray; the second socket
// of every device fails.
TEST(whole_run, Tq05aTrayToTrayWithTheAncillaryTrayOnTheCardLibrary) {
  int64_t last = -1;
  // The model's built-in positions: the sockets and the ancillary tray's corner as seeded.
  const auto main_tray_nearly_out = [&last] {
    const auto tray = ka_tray();
    tray->pick_next_set(static_cast<int64_t>(tray->GetSlotMap().size()) - 4);
    ASSERT_EQ(tray->Remnant(), 4);
    ASSERT_TRUE(bnw_ancillary_tray());
    last = newest_parcel();
  };
  const auto from_both_trays = [&last] {
    const auto ancillary_cells = cells_of(bnw_ancillary_tray());
    int64_t from_ancillary = 0;
    for (const auto& source : column_after("source", last))
      from_ancillary += static_cast<int64_t>(ancillary_cells.count(source));
    EXPECT_GT(from_ancillary, 0);
    for (const auto& row : sqlite_rows(db_s_handle(), "SELECT socket FROM parcel WHERE code != 0 AND rowid > " +
                                                           std::to_string(last)))
      EXPECT_EQ(row[0].substr(row[0].size() - 3), "_S2") << row[0];
    EXPECT_GT(scalar("SELECT count(*) FROM parcel WHERE code != 0 AND rowid > " + std::to_string(last)), 0);
    last = newest_parcel();
  };
  run_twice({"tq05a", "Tray-to-Tray", [](const std::string& s) { return s == "S2" ? 3 : 0; }, 8, 0, 8, -1},
            {.card = machine_test::card::sim, .ancillary = true}, main_tray_nearly_out, from_both_trays);
}

// Scenarios that end a run otherwise, each on its own machine.
// Every chip fails, so all go to the NG tray and none counts towards the job.
TEST(whole_run_scenario, AManualSourceTrayRunningOutIsReplacedAndStartsOverAtItsFirstCell) {
  const run_row r{"tq03", "Tray-to-TapeOut", all_results(3), 100, 1, 0, 0};
  whole_machine m(r);
  open_units(r);
  const auto tray = ka_tray();
  const int cells = static_cast<int>(tray->Remnant() + tray->pick_next_get());
  tray->pick_next_set(cells - 3);
  sqlite_rows(db_s_handle(), "delete from event where event = 'source exchange';");

  const botex_data end = m.run();
  EXPECT_EQ(end.code, BE_GENERIC);
  EXPECT_EQ(end.payload["info"].asString(), "Please replace the " + tray->KioTag() + " with a new one.");
  EXPECT_EQ(event_rows("source exchange"), 1u);
  EXPECT_TRUE(tray->Wait_Reset());

  // The operator put a new tray in: the next run starts it over.
  const int64_t last = scalar("SELECT ifnull(max(rowid), -1) FROM parcel");
  const run_row next{"tq03", "Tray-to-TapeOut", all_results(3), 4, 1, 0, 4};
  open_units(next);
  const botex_data done = m.run();
  EXPECT_EQ(done.payload["info"].asString(), "Job done.");
  const auto first = sqlite_rows(db_s_handle(),
                                 "SELECT source FROM parcel WHERE rowid > " + std::to_string(last) + " ORDER BY rowid LIMIT 1");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0][0], tray->GetSlotMap().begin()->second->node_name());
}

TEST(whole_run_scenario, APauseMidRunStopsItAndTheNextStartUnloadsTheChipsLeftInSockets) {
  const run_row r{"tq05a", "Tray-to-Tray", all_results(0), 100, 0, 0, 0};
  whole_machine m(r);
  open_units(r);
  const botex_data paused = m.run_paused_mid_way();
  EXPECT_EQ(paused.code, BE_NONERROR);
  EXPECT_EQ(paused.payload["info"].asString(), "User requested a stop");
  const int64_t left = chips_in_sockets();
  ASSERT_GT(left, 0);
  const int64_t first_run_parcels = scalar("SELECT count(*) FROM parcel");

  // The next run with a job of four chips: the chips left go out first, the job ends.
  open_units({"tq05a", "Tray-to-Tray", all_results(0), 4, 0, 0, 0});
  EXPECT_EQ(m.run().payload["info"].asString(), "Job done.");
  EXPECT_EQ(chips_in_sockets(), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM parcel WHERE sink IS NULL OR sink = ''"), 0);
  EXPECT_GE(scalar("SELECT count(*) FROM parcel"), first_run_parcels);
}

TEST(whole_run_scenario, ACleanUpStartTakesNoNewChipAndEmptiesTheSockets) {
  paused_machine m;
  ASSERT_GT(chips_in_sockets(), 0);
  const int64_t parcels = scalar("SELECT count(*) FROM parcel");

  const botex_data end = m.run_by(&brave_cleanup);
  EXPECT_EQ(end.code, BE_NONERROR);
  EXPECT_EQ(end.payload["info"].asString(), "User requested a cleanup, and no ic inside devices.");
  EXPECT_EQ(scalar("SELECT count(*) FROM parcel"), parcels) << "no new chip was taken";
  EXPECT_EQ(chips_in_sockets(), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM parcel WHERE sink IS NULL OR sink = ''"), 0);
}

// The quit while every site programs for minutes: the engine, parked until a device is done,
// leaves that wait at once and ends the run as at the operator's stop, taking no new chip.
TEST(whole_run_scenario, TheQuitWhileEveryDeviceProgramsEndsTheRunAtOnceAndTakesNoNewChip) {
  const run_row r{"tq05a", "Tray-to-Tray", all_results(0), 100, 0, 0, 0};
  whole_machine m(r);
  Json::Value slow(Json::objectValue);
  for (const auto& [site, device] : ka_devices()) slow["sites"][site]["running_ms"] = 600'000;
  peersim::device_configure(m.port, slow);
  open_units(r);

  error_signals errors;
  ASSERT_TRUE(brave_start());
  const bool every_device_programs = eventually(
      [] {
        for (const auto& d : io_devices())
          if (d->GetDeviceStatus() != DEVICE_RUNNING) return false;
        return BusyState.load();
      },
      std::chrono::seconds(120));
  const int64_t in_sockets = chips_in_sockets();
  const int64_t in_tray = ka_tray()->Remnant();
  quit_stop().request();
  const auto run_ended = [] { return bnw_engine_state() == bnw_engine_state_e::idle; };
  const bool ended_at_once = eventually(run_ended, std::chrono::seconds(20));
  // An engine still parked is let go (the operator's stop and a status write), so that the test
  // ends either way.
  if (!ended_at_once) bnw_request_pause();
  while (!run_ended()) {
    io_devices().front()->SetDeviceStatus(DEVICE_RUNNING);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  bnw_release();

  EXPECT_TRUE(every_device_programs);
  EXPECT_TRUE(ended_at_once);
  const auto all = errors.all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].code, BE_NONERROR);
  EXPECT_EQ(all[0].payload["info"].asString(), "User requested a stop");
  EXPECT_EQ(ka_tray()->Remnant(), in_tray) << "no new chip was taken";
  EXPECT_EQ(chips_in_sockets(), in_sockets);
  for (const auto& n : ka_nozzles()) EXPECT_FALSE(n->Payload()) << n->name();
  // The run's end booked every chip it placed.
  EXPECT_EQ(scalar("SELECT count(*) FROM parcel"), in_sockets);
}

TEST(whole_run_scenario, ADeviceAnsweringBadEndsTheRunWithItsDescription) {
  const run_row r{"tq05a", "Tray-to-Tray", all_results(0), 32, 0, 0, 0};
  whole_machine m(r);
  Json::Value bad(Json::objectValue);
  bad["sites"]["A1"]["status"].append(0);
  peersim::device_configure(m.port, bad);
  open_units(r);
  const botex_data end = m.run();
  EXPECT_EQ(end.code, BE_DEVICE);
  EXPECT_EQ(end.payload["device"].asString(), "A1");
  EXPECT_EQ(end.payload["info"].asString(), ka_devices().at("A1")->GetDeviceDescription());
}

namespace {

// A job whose every chip fails, run until the job's NG count of 3 ends it.
const run_row every_chip_failing{"tq03", "Tray-to-TapeOut", all_results(3), 100, 0, 0, 0};
botex_data run_to_the_ng_count(whole_machine& m) {
  open_units(every_chip_failing);
  machine_conf.automatic_with_job_ng_check = 3;
  const botex_data end = m.run();
  machine_conf.automatic_with_job_ng_check = 0;
  return end;
}

}  // namespace

TEST(whole_run_scenario, EveryChipFailingEndsTheRunAtTheJobsNgCount) {
  whole_machine m(every_chip_failing);
  const botex_data end = run_to_the_ng_count(m);
  EXPECT_EQ(end.code, BE_GENERIC);
  EXPECT_GT(newest_job_fail(), 3);
  EXPECT_EQ(end.payload["info"].asString(), "Bad job, NG counted to " + std::to_string(newest_job_fail()));
}

// Every chip fails into NG1, which has room for two: under `ng_unattended` its exchange returns,
// and the stop option ends the run.
TEST(whole_run_scenario, ASmallNgTrayFillingUpIsExchangedAndTheStopOptionEndsTheRun) {
  const run_row r{"tq05a", "Tray-to-Tray", all_results(3), 100, 0, 0, 0};
  whole_machine m(r);
  open_units(r);
  machine_conf.ng_unattended = true;
  options_set_automatic_stop_at_ng_full(true);
  const auto trays = ka_trashtrays();
  ASSERT_FALSE(trays.empty());
  const std::shared_ptr<CKio> ng1 = trays.front();
  ASSERT_EQ(ng1->KioTag(), "NG1");
  const int cells = static_cast<int>(ng1->GetSlotMap().size());
  ng1->place_next_set(cells - 2);
  ASSERT_EQ(ng1->Unoccupied(), 2);
  sqlite_rows(db_s_handle(), "delete from event where event = 'ng exchange';");
  const int64_t last = newest_parcel();

  const botex_data end = m.run();
  options_set_automatic_stop_at_ng_full(false);
  EXPECT_EQ(end.code, BE_NONERROR);
  EXPECT_EQ(end.payload["info"].asString(), "Sink(NG1) is full.");
  EXPECT_EQ(event_rows("ng exchange"), 2u);
  // The two chips it had room for went there; the rest wait in the sockets.
  const auto ng_cells = cells_of(ng1);
  int64_t into_ng1 = 0;
  for (const auto& sink : column_after("sink", last)) into_ng1 += static_cast<int64_t>(ng_cells.count(sink));
  EXPECT_EQ(into_ng1, 2);
  EXPECT_TRUE(ng1->Wait_Reset()) << "reset at the next cycle";
}

// The automatic tray in Tray-to-Tray mode with two chips left: once both are back, it is
// exchanged through the card stand-in's exchanger and the run goes on from its first cell.
TEST(whole_run_scenario, AnAutomaticSourceTrayRunningOutIsExchangedAndTheRunGoesOnFromItsFirstCell) {
  const run_row r{"tq05a", "Tray-to-Tray", all_results(0), 4, 0, 4, 0};
  whole_machine m(r, {.card = machine_test::card::sim, .automatic_tray = true});
  open_units(r);
  const auto tray = ka_tray();
  ASSERT_TRUE(std::dynamic_pointer_cast<CAutoTray>(tray));
  tray->pick_next_set(static_cast<int>(tray->GetSlotMap().size()) - 2);
  sqlite_rows(db_s_handle(), "delete from event where event = 'source exchange';");
  const int64_t last = newest_parcel();

  const botex_data end = m.run();
  EXPECT_EQ(end.code, BE_NONERROR);
  EXPECT_EQ(end.payload["info"].asString(), "Job done.");
  EXPECT_EQ(event_rows("source exchange"), 2u);
  EXPECT_FALSE(tray->Wait_Reset()) << "an automatic tray is reset within its exchange";
  // The exchanger was driven once: its output on, then off.
  std::vector<int> exchanger;
  for (const auto& p : card_puts())
    if (p.channel == static_cast<int>(conf_automatictray_xchg_o())) exchanger.push_back(p.state);
  EXPECT_EQ(exchanger, (std::vector<int>{1, 0}));
  const auto sources = column_after("source", last);
  ASSERT_EQ(sources.size(), 4u);
  EXPECT_EQ(sources[2], tray->GetSlotMap().begin()->second->node_name());
}

// The idle-nozzle vacuum test finds vacuum on the one nozzle of tq02 before its first pick: the
// step still places its chip, then the run ends with the deferred error.
TEST(whole_run_scenario, AnIdleNozzleShowingVacuumEndsTheRunOnceTheStepsChipsArePlaced) {
  const run_row r{"tq02", "TubeIn-to-TubeOut", all_results(0), 8, 0, 0, 0};
  whole_machine m(r, {.socket_model = "M8", .card = machine_test::card::sim});
  place_sockets();
  open_units(r);
  machine_conf.nozzle_vacuum_test = true;
  const int air = conf_value_json("nozzle1_air_sensor_i").asInt();
  head_test::force_input(air, "1");
  const int64_t last = newest_parcel();

  const botex_data end = m.run();
  head_test::force_input(air, "null");
  EXPECT_EQ(end.code, BE_GENERIC);
  EXPECT_EQ(end.payload["info"].asString(),
            "Found error(s) during last operation:\n\nAbnormal vacuum status on Nozzle (0);\n This error was thrown by "
            "vacuum test on idle nozzle.");
  const auto sockets = column_after("socket", last);
  ASSERT_EQ(sockets.size(), 1u) << "one chip for the one nozzle";
  EXPECT_EQ(chips_in_sockets(), 1);
  EXPECT_FALSE(ka_nozzles().front()->Payload());
}

// The device application goes down mid-run, with chips in the sockets: the run ends through the
// device's own error, and every chip taken is still booked where it is (no parcel without a
// socket or a sink).
TEST(whole_run_scenario, ADeviceApplicationGoingDownMidRunEndsItThroughTheDevicesError) {
  const run_row r{"tq05a", "Tray-to-Tray", all_results(0), 32, 0, 0, 0};
  whole_machine m(r);
  open_units(r);
  const auto step = brave_seams().swing;
  int steps = 0;
  brave_seams().swing = [&] {
    step();
    if (++steps == 3) m.peers.refuse("dev");
  };
  const botex_data end = m.run();
  brave_seams().swing = step;
  EXPECT_EQ(end.code, BE_DEVICE);
  EXPECT_TRUE(end.payload["device"].isString());
  EXPECT_TRUE(boost::starts_with(end.payload["info"].asString(), "Found a network error with message:"))
      << end.payload["info"].asString();
  EXPECT_GT(scalar("SELECT count(*) FROM parcel"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM parcel WHERE (sink IS NULL OR sink = '') AND (socket IS NULL OR socket = '')"),
            0);
}

namespace {

// The killed run's job: longer than the run gets, the third socket of each device failing, so
// the NG place takes chips too.
const run_row k_killed_run{"tq05a", "Tray-to-Tray", [](const std::string& s) { return s.back() == '3' ? 3 : 0; }, 40,
                           0, 0, 0};
constexpr int k_placed_before_kill = 5;

}  // namespace

// Not a test of its own: the child of the next one, in its home. It runs the job and, once the
// k-th chip has reached its place, says so and holds the run where it is until it is killed.
TEST(whole_run_killed, DISABLED_Child) {
  whole_machine m(k_killed_run);
  open_units(k_killed_run);
  const auto place = brave_seams().output_placeto_slot;
  int placed = 0;
  brave_seams().output_placeto_slot = [&](const std::shared_ptr<CKaNozzle>& nozzle) {
    place(nozzle);
    if (++placed < k_placed_before_kill) return;
    std::printf("placed %d\n", placed);
    std::fflush(stdout);
    for (;;) ::pause();
  };
  m.run();
}

// A whole run killed on its way, as kill -9 or a power cut ends it: the chips that reached their
// place are stored with their results, the counters agree with the stored parcels, both
// databases are sound, and the next start runs a job to its end.
TEST(whole_run_killed, AKilledRunLosesAtMostTheChipsInFlight) {
  namespace fs = boost::filesystem;
  const fs::path root = fs::temp_directory_path() / fs::unique_path("kestrane-killed-%%%%-%%%%");
  fs::create_directories(root);
  const fs::path work = root / "data" / "kestrane-tq05a";
  const auto stored = [&](const std::string& sql) {
    const auto rows = sqlite_rows(work / "sessions8.db", sql);
    return rows.empty() || rows[0].empty() ? std::string("<none>") : rows[0][0];
  };
  const std::string placed_rows = "SELECT count(*) FROM parcel WHERE place_at != '' AND sink != ''";
  {
    const auto child = child_test("whole_run_killed.DISABLED_Child", root, "child");
    ASSERT_TRUE(child->out_has("placed " + std::to_string(k_placed_before_kill))) << child->err();
    // The chips placed are written behind the run, which goes no further meanwhile.
    EXPECT_TRUE(eventually([&] {
      const std::string n = fs::exists(work / "sessions8.db") ? stored(placed_rows) : "0";
      return n != "<none>" && std::stoi(n) >= k_placed_before_kill;
    })) << stored(placed_rows);
    child->signal(SIGKILL);
    ASSERT_EQ(child->wait_exit(), 128 + SIGKILL);
  }

  for (const auto& entry : fs::directory_iterator(work))
    if (entry.path().extension() == ".db")
      EXPECT_EQ(sqlite_rows(entry.path(), "PRAGMA integrity_check;"), (sqlite_rows_t{{"ok"}})) << entry.path();
  EXPECT_GE(std::stoi(stored(placed_rows)), k_placed_before_kill);
  EXPECT_EQ(stored("SELECT count(*) FROM parcel WHERE place_at != '' AND (code < 0 OR stop_at = '' OR socket = '')"),
            "0");
  // The counts agree with the chips stored: the session's, the job's and each period's.
  const std::string passed = stored("SELECT count(*) FROM parcel WHERE place_at != '' AND code = 0");
  const std::string failed = stored("SELECT count(*) FROM parcel WHERE place_at != '' AND code != 0");
  for (const char* table : {"session9", "job9", "counter_hourly", "counter_shiftly", "counter_daily",
                            "counter_weekly", "counter_monthly", "counter_yearly"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(stored(std::string("SELECT sum(pass) FROM ") + table), passed);
    EXPECT_EQ(stored(std::string("SELECT sum(fail) FROM ") + table), failed);
  }

  // Started again on the same home: a new job runs to its end.
  {
    scoped_env shared;
    shared.set(k_shared_home_variable, root.string());
    const run_row next{"tq05a", "Tray-to-Tray", all_results(0), 8, 0, 8, 0};
    whole_machine m(next);
    open_units(next);
    const botex_data end = m.run();
    EXPECT_EQ(end.code, BE_NONERROR);
    EXPECT_EQ(end.payload["info"].asString(), "Job done.");
  }
  fs::remove_all(root);
}

// The machine built again in the same process (as after a reload) behind a run that the job's
// NG count ended with chips under way: the jobs after it, each ending with "Job done.", book
// exactly their own parcels, counts and results.
TEST(whole_run_scenario, JobsAfterARunEndedByAnErrorBookOnlyTheirOwn) {
  {
    whole_machine m(every_chip_failing);
    ASSERT_EQ(run_to_the_ng_count(m).code, BE_GENERIC);
    ASSERT_GT(scalar("SELECT count(*) FROM parcel WHERE sink IS NULL OR sink = ''"), 0) << "chips were under way";
  }
  run_twice({"tq03", "Tray-to-TapeOut", all_results(0), 8, 0, 8, 0});
}

// A run paused with chips in the sockets, then the machine reset: the records of those chips
// were written when the run ended and are bound to nothing now. The runs after it do not write
// them again, so a host's note on such a row stays.
TEST(whole_run_scenario, RecordsOfChipsTakenOutByAResetAreNotWrittenAgainByLaterRuns) {
  paused_machine m;
  ASSERT_GT(chips_in_sockets(), 0);
  ASSERT_TRUE(bnw_reset());
  const std::string taken_out = "(sink IS NULL OR sink = '')";
  const int64_t left = scalar("SELECT count(*) FROM parcel WHERE " + taken_out);
  ASSERT_GT(left, 0);
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    open_units({"tq05a", "Tray-to-Tray", all_results(0), 4, 0, 0, 0});
    EXPECT_EQ(m.run().payload["info"].asString(), "Job done.");
    sqlite_rows(db_s_handle(), "UPDATE parcel SET mark = 'taken out' WHERE " + taken_out);
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM parcel WHERE mark = 'taken out'"), left);
}

// The idle-nozzle vacuum test and the errors it defers belong to the run that made them: every
// run tests an idle nozzle on a long travel, whenever the run before tested, and a run that ended
// otherwise before raising its deferred error does not hand it to the next.
TEST(whole_run_scenario, EachRunTestsAnIdleNozzleAndRaisesOnlyItsOwnDeferredErrors) {
  const run_row r{"tq02", "TubeIn-to-TubeOut", all_results(0), 8, 0, 0, 0};
  whole_machine m(r, {.socket_model = "M8", .card = machine_test::card::sim});
  place_sockets();
  machine_conf.nozzle_vacuum_test = true;
  const int air = conf_value_json("nozzle1_air_sensor_i").asInt();
  head_test::force_input(air, "1");
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    open_units(r);
    EXPECT_EQ(m.run().payload["info"].asString(),
              "Found error(s) during last operation:\n\nAbnormal vacuum status on Nozzle (0);\n This error was thrown "
              "by vacuum test on idle nozzle.");
  }

  // This run's step fails on its own once the test has found vacuum again.
  const auto step = brave_seams().swing;
  brave_seams().swing = [&] {
    step();
    if (!brave_deferred_errors.empty()) BOTEX_THROW(BE_GENERIC, botex_info_json("The step failed."));
  };
  open_units(r);
  EXPECT_EQ(m.run().payload["info"].asString(), "The step failed.");
  brave_seams().swing = step;

  // The next run tests no nozzle: the error left over is not its own.
  head_test::force_input(air, "null");
  machine_conf.nozzle_vacuum_test = false;
  open_units(r);
  EXPECT_EQ(m.run().payload["info"].asString(), "Job done.");
}

// A pause ends the run while a device is still programming; its results come after the run has
// written its records. What comes next: a new run, a reset, or the next run while the device
// still works.
namespace {

struct late_case {
  const char* name;
  bool next_run;    // a new run follows (else a reset)
  bool during_run;  // the device ends during that run, not before it
};

class late_results : public ::testing::TestWithParam<late_case> {};

int64_t newest_session() { return scalar("SELECT max(rowid) FROM session9"); }

}  // namespace

TEST_P(late_results, EveryResultReachesTheSessionItStartedUnderAndThePeriodsOfItsTime) {
  const late_case& c = GetParam();
  const auto code = [](const std::string& s) { return s == "S2" ? 3 : 0; };
  const run_row r{"tq05a", "Tray-to-Tray", code, 100, 0, 0, 0};
  whole_machine m(r);
  open_units(r);
  // A1 reports its run as going on until the test lets it end.
  const auto a1_reports = [&m](int status) {
    Json::Value body(Json::objectValue);
    body["status"] = status;
    m.peers.set_default("dev", "A1/status", peersim::json_answer(200, body));
  };
  a1_reports(DEVICE_RUNNING);
  const auto a1 = ka_devices().at("A1");

  // The operator pauses once A1 programs.
  const auto step = brave_seams().swing;
  brave_seams().swing = [&] {
    step();
    if (device_runs(m.peers)["A1"] > 0) bnw::bnw_semaphore = BNW_PAUSE;
  };
  ASSERT_EQ(m.run().payload["info"].asString(), "User requested a stop");
  brave_seams().swing = step;
  ASSERT_EQ(a1->GetDeviceStatus(), DEVICE_RUNNING);
  std::set<int64_t> in_a1;
  for (const auto& socket : a1->sockets())
    if (const auto chip = socket->Payload()) in_a1.insert(chip->id());
  ASSERT_FALSE(in_a1.empty());
  // The other devices end their runs (booked after the run's end as well): every programming
  // run the first session started has been asked for.
  ASSERT_TRUE(eventually([] {
    for (const auto& [site, device] : ka_devices())
      if (site != "A1" && device->GetDeviceStatus() == DEVICE_RUNNING) return false;
    return true;
  }));
  const int64_t first = newest_session();
  const auto first_runs = device_runs(m.peers);
  const Json::Value first_breakdown = breakdown_of(first_runs, code);

  const auto a1_ends = [&] {
    a1_reports(DEVICE_DONE);
    ASSERT_TRUE(eventually([&] { return a1->GetDeviceStatus() == DEVICE_DONE; }));
  };
  if (!c.during_run) {
    a1_ends();
    // Written as it came: a quit now would lose none of it.
    EXPECT_EQ(session_breakdown(first), json_compact(first_breakdown));
    EXPECT_EQ(json_compact(counted_breakdown("counter_daily")), json_compact(first_breakdown));
    for (const int64_t id : in_a1) {
      const auto row = sqlite_rows(db_s_handle(), "SELECT code, stop_at FROM parcel WHERE rowid = " + std::to_string(id));
      ASSERT_EQ(row.size(), 1u) << id;
      EXPECT_NE(row[0][0], "-1") << id;
      EXPECT_FALSE(row[0][1].empty()) << id;
    }
  }

  Json::Value all = first_breakdown;
  if (c.next_run) {
    open_units({"tq05a", "Tray-to-Tray", code, 4, 0, 0, 0});
    bool ended = false;
    brave_seams().swing = [&] {
      if (c.during_run && !ended) {
        a1_reports(DEVICE_DONE);
        ended = true;
      }
      step();
    };
    EXPECT_EQ(m.run().payload["info"].asString(), "Job done.");
    brave_seams().swing = step;
    const int64_t second = newest_session();
    ASSERT_GT(second, first);
    const Json::Value second_breakdown = breakdown_of(runs_since(device_runs(m.peers), first_runs), code);
    EXPECT_EQ(session_breakdown(second), json_compact(second_breakdown));
    add_counts(all, second_breakdown);
  } else {
    ASSERT_TRUE(bnw_reset());
  }
  EXPECT_EQ(session_breakdown(first), json_compact(first_breakdown));
  EXPECT_EQ(json_compact(counted_breakdown("counter_daily")), json_compact(all));
}

INSTANTIATE_TEST_SUITE_P(whole_run_scenario, late_results,
                         ::testing::Values(late_case{"ThenANewRun", true, false}, late_case{"ThenAReset", false, false},
                                           late_case{"DuringTheNextRun", true, true}),
                         [](const ::testing::TestParamInfo<late_case>& info) { return std::string(info.param.name); });

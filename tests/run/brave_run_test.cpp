// The automatic run from its start to its end, on a built machine with the run's checks and step
// stood in for: one start at a time, the opening checks, the order of the hook pairs seen from
// inside, what every end leaves behind, the session, the warm-up validation, the nozzles' air
// and the fixed camera's light at the end.
#include "run/brave_run.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "brave_fixture.h"
#include "core/bnw_texts.h"
#include "engine/spot_check.h"
#include "head/ka_nozzle.h"
#include "machine/ka_avatar.h"
#include "media/ka_socket.h"
#include "motion/ka_motion.h"
#include "peer_sim.h"
#include "records/parcel.h"
#include "records/running.h"
#include "records/session.h"
#include "config/settings.h"
#include "run/bnw_automatic.h"
#include "run/brave_media_json.h"
#include "support/curl_environment.h"
#include "support/gate.h"
#include "support/log_capture.h"
#include "vision/ka_camera.h"

using namespace brave_test;
namespace bpt = boost::posix_time;

namespace {

const std::string kNone = "<none>";

std::string stamp(const char* key) { return running_get_string(key, kNone); }

// Stamps an idle time before the run: the last run ended `idle` before the clock's now.
void last_stop_before(const head_test::manual_clock& clock, std::chrono::seconds idle) {
  const auto at = std::chrono::time_point_cast<std::chrono::seconds>(clock.now() - idle);
  set_bnw_last_stop(bpt::from_time_t(at.time_since_epoch().count()));
}

// Whether the nozzle validation ran since the journal was cleared: a line move of the head
// (the only one of a run whose step is stood in for) and nozzle 1's suction switched on.
bool validation_seen() {
  const int suck = static_cast<int>(machine_conf.nozzle1_suck_o);
  bool sucked = false;
  for (const auto& put : card_puts())
    if (put.channel == suck && put.state == 1) sucked = true;
  return sucked && !card_journal("cmmIxLineTo").empty();
}

// The run ends at its first pass, with the given end made by the publisher at "brave_start".
Json::Value pause_at_start(const Json::Value& m) {
  if (m["action"] == "brave_start") bnw::bnw_semaphore.store(BNW_PAUSE);
  return Json::Value();
}

}  // namespace

TEST(brave_start, WhileARunIsParkedNeitherStarterPassesAndTheRunWordStays) {
  brave_machine machine;
  gate parked, release;
  brave_seams().checks[3].run = [&] {
    parked.open();
    release.pass();
    BOTEX_THROW(BE_NONERROR, botex_info_json("parked end"));
  };
  ASSERT_TRUE(brave_start());
  ASSERT_TRUE(parked.wait());
  EXPECT_FALSE(brave_cleanup());
  EXPECT_FALSE(brave_start());
  EXPECT_EQ(bnw::bnw_semaphore.load(), 0);
  release.open();
  bnw_release();
  EXPECT_EQ(bnw_run_name(), "automatic");
}

TEST(brave_start, TwoStartersAtOnceGiveOneRun) {
  brave_machine machine;
  const size_t sessions_before = event_rows("session_start");
  brave_seams().checks[3].run = [] { BOTEX_THROW(BE_NONERROR, botex_info_json("one pass")); };
  std::atomic<int> won{0};
  std::latch go(2);
  std::vector<std::thread> starters;
  for (int i = 0; i < 2; ++i)
    starters.emplace_back([&] {
      go.arrive_and_wait();
      if (brave_start()) ++won;
    });
  for (auto& t : starters) t.join();
  bnw_release();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(event_rows("session_start"), sessions_before + 1);
}

TEST(brave_run, AFailedOpeningCheckOpensNothing) {
  struct row {
    const char* what;
    std::function<void(peersim::server&)> setup;
    std::string info;
  };
  const std::vector<row> rows = {
      {"no job", [](peersim::server&) { job_reset(); }, "No job."},
      {"no project", [](peersim::server&) { project_reset(); }, "No project."},
      {"spot check not good",
       [](peersim::server& peers) {
         const uint16_t port = peers.add_peer("spot", "spot_check");
         peersim::answer ng;
         ng.body = R"({"result":"NG"})";
         peers.set_default("spot", "/mom/mmWorkshopBoardController.do", ng);
         machine_conf.spot_check_uri = "http://127.0.0.1:" + std::to_string(port) +
                                       "/mom/mmWorkshopBoardController.do?getResultByEquipCode&code=0";
         machine_conf.spot_check_enabled = true;
         spot_check_init();
       },
       "spot check is not good."},
      {"sockets overlapping",
       [](peersim::server&) {
         brave_seams().socket_overlap_check = [] { BOTEX_THROW(BE_GENERIC, botex_info_json("overlapped.")); };
       },
       "overlapped."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    peersim::server peers;
    brave_machine machine;
    r.setup(peers);
    error_signals errors;
    recording_publisher published;
    const std::string start_before = stamp("bnw_last_start"), stop_before = stamp("bnw_last_stop");
    const size_t sessions_before = event_rows("session_start");
    const int64_t sign_before = running_get_int("LAST_BNW_SIGN", -7);
    ASSERT_TRUE(brave_start());
    bnw_release();
    spot_check_uninit();
    machine_conf.spot_check_enabled = false;
    ASSERT_EQ(errors.all().size(), 1u);
    EXPECT_EQ(errors.all()[0].code, BE_GENERIC);
    EXPECT_EQ(errors.all()[0].payload["info"].asString(), r.info);
    EXPECT_EQ(event_rows("session_start"), sessions_before);
    EXPECT_TRUE(published.messages().empty());
    EXPECT_EQ(handover_token.count(), 1);
    EXPECT_EQ(stamp("bnw_last_start"), start_before);
    EXPECT_EQ(stamp("bnw_last_stop"), stop_before);
    EXPECT_EQ(running_get_int("LAST_BNW_SIGN", -7), sign_before);
  }
}

TEST(brave_run, WithTheSpotCheckOffThePeerIsNeverAsked) {
  peersim::server peers;
  const uint16_t port = peers.add_peer("spot", "spot_check");
  brave_machine machine;
  machine_conf.spot_check_uri = "http://127.0.0.1:" + std::to_string(port) + "/mom/mmWorkshopBoardController.do";
  spot_check_init();
  recording_publisher published(pause_at_start);
  log_capture log;
  ASSERT_TRUE(brave_start());
  bnw_release();
  spot_check_uninit();
  EXPECT_TRUE(peers.log().empty());
  EXPECT_FALSE(log.contains("conf_spot_check_enabled"));
}

TEST(brave_run, TheHooksOpenAndCloseInTheirOrder) {
  head_test::manual_clock clock;
  brave_machine machine;
  last_stop_before(clock, std::chrono::seconds(10));
  set_bnw_last_start(bpt::time_from_string("2020-01-01 00:00:00"));
  const std::string start_before = stamp("bnw_last_start"), stop_before = stamp("bnw_last_stop");
  recording_publisher published([&](const Json::Value& m) {
    pause_at_start(m);
    Json::Value s(Json::objectValue);
    s["session_start"] = static_cast<Json::UInt64>(event_rows("session_start"));
    s["session_stop"] = static_cast<Json::UInt64>(event_rows("session_stop"));
    s["token"] = handover_token.count();
    s["last_start"] = stamp("bnw_last_start");
    s["last_stop"] = stamp("bnw_last_stop");
    return s;
  });
  const size_t starts_before = event_rows("session_start"), stops_before = event_rows("session_stop");
  ASSERT_TRUE(brave_start());
  bnw_release();

  const auto messages = published.messages();
  const auto seen = published.seen();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(json_compact(messages[0]), R"({"action":"brave_start"})");
  EXPECT_EQ(json_compact(messages[1]), R"({"action":"brave_stop"})");
  // At the start: the session is open and journaled, the token held, the start not yet stamped.
  EXPECT_EQ(seen[0]["session_start"].asUInt64(), starts_before + 1);
  EXPECT_EQ(seen[0]["token"].asInt(), 0);
  EXPECT_EQ(seen[0]["last_start"].asString(), start_before);
  // At the stop: the stop already stamped, the token still held, the session not yet closed.
  const std::string now_text = utc_time_text(std::chrono::time_point_cast<std::chrono::seconds>(clock.now())
                                                 .time_since_epoch()
                                                 .count());
  EXPECT_EQ(seen[1]["last_stop"].asString(), now_text);
  EXPECT_NE(seen[1]["last_stop"].asString(), stop_before);
  EXPECT_EQ(seen[1]["token"].asInt(), 0);
  EXPECT_EQ(seen[1]["session_stop"].asUInt64(), stops_before);
  // After the run: both rows, the token back, both stamps.
  EXPECT_EQ(event_rows("session_start"), starts_before + 1);
  EXPECT_EQ(event_rows("session_stop"), stops_before + 1);
  EXPECT_EQ(handover_token.count(), 1);
  EXPECT_EQ(stamp("bnw_last_start"), now_text);
  EXPECT_EQ(stamp("bnw_last_stop"), now_text);
}

TEST(brave_run, EveryEndLeavesTheSameTracesAndItsRunWord) {
  struct row {
    const char* what;
    std::function<bool()> start;
    std::function<void()> setup;
    std::string info;
    int64_t last_sign;
  };
  const std::vector<row> rows = {
      {"a pause", &brave_start, [] {}, "User requested a stop", BNW_PAUSE},
      {"a clean-up start", &brave_cleanup, [] {}, "User requested a cleanup, and no ic inside devices.", BNW_STOP},
      {"the job done", &brave_start, [] { open_job_and_project(0); }, "Job done.", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    brave_machine machine("tq05ex", machine_test::card::sim);
    r.setup();
    error_signals errors;
    recording_publisher published(r.last_sign == BNW_PAUSE ? std::function<Json::Value(const Json::Value&)>(pause_at_start) : nullptr);
    const size_t exceptions_before = exception_rows();
    const size_t starts_before = event_rows("session_start"), stops_before = event_rows("session_stop");
    ASSERT_TRUE(r.start());
    bnw_release();
    ASSERT_EQ(errors.all().size(), 1u);
    const botex_data end = errors.all()[0];
    EXPECT_EQ(end.code, BE_NONERROR);
    EXPECT_EQ(end.payload["info"].asString(), r.info);
    EXPECT_EQ(running_get_int("LAST_BNW_SIGN", -7), r.last_sign);
    EXPECT_EQ(exception_rows(), exceptions_before + 1);
    // The journal holds the botex the signal carried.
    const auto journaled = sqlite_rows(db_s_handle(), "SELECT code, info, file, line FROM exception ORDER BY rowid DESC LIMIT 1");
    ASSERT_EQ(journaled.size(), 1u);
    EXPECT_EQ(journaled[0][0], std::to_string(static_cast<int>(end.code)));
    EXPECT_EQ(parse_json(journaled[0][1])["info"].asString(), r.info);
    EXPECT_EQ(journaled[0][2], end.file);
    EXPECT_EQ(journaled[0][3], std::to_string(end.line));
    EXPECT_EQ(event_rows("session_start"), starts_before + 1);
    EXPECT_EQ(event_rows("session_stop"), stops_before + 1);
    EXPECT_EQ(engine_test::lamps(), (bnw_light_words{true, false, false, true}));
    EXPECT_EQ(published.messages().size(), 2u);
  }
}

TEST(brave_run, APauseMadeDuringTheStartEndsTheRunBeforeAnyStep) {
  brave_machine machine;
  std::vector<std::string> trail;
  for (auto& c : brave_seams().checks) {
    auto inner = c.run;
    c.run = [&trail, inner, name = c.name] {
      trail.push_back(name);
      inner();
    };
  }
  int steps = 0;
  brave_seams().swing = [&] { ++steps; };
  recording_publisher published(pause_at_start);
  ASSERT_TRUE(brave_start());
  bnw_release();
  EXPECT_EQ(trail, (std::vector<std::string>{"brave_check_user_stop"}));
  EXPECT_EQ(steps, 0);
}

TEST(brave_run, ACleanUpOnAnIdleMachineRunsTheStartUpWorkThenEnds) {
  brave_machine machine;
  std::vector<std::string> trail;
  brave_seams().finish_pending_op = [&] { trail.push_back("finish_pending_op"); };
  brave_seams().mrproper = [&] { trail.push_back("mrproper"); };
  brave_seams().checks[2].run = [&, inner = brave_seams().checks[2].run] {
    trail.push_back("cleanup check");
    inner();
  };
  error_signals errors;
  ASSERT_TRUE(brave_cleanup());
  bnw_release();
  EXPECT_EQ(trail, (std::vector<std::string>{"finish_pending_op", "mrproper", "cleanup check"}));
  ASSERT_EQ(errors.all().size(), 1u);
  EXPECT_EQ(errors.all()[0].payload["info"].asString(), "User requested a cleanup, and no ic inside devices.");
}

TEST(brave_run, TheCameraCheckAndTheFailCountFollowTheStartUpOptions) {
  brave_machine machine;
  int camera_checks = 0;
  int32_t fails_at_first_check = -1;
  brave_seams().camera_empty_check = [&] { ++camera_checks; };
  brave_seams().checks[3].run = [&] {
    fails_at_first_check = global_fail_in_row.load();
    BOTEX_THROW(BE_NONERROR, botex_info_json("seen"));
  };
  // A run that ended at the global limit does not end the next one at its first pass.
  global_fail_in_row.store(10);
  ASSERT_TRUE(brave_start());
  bnw_release();
  EXPECT_EQ(camera_checks, 0);
  EXPECT_EQ(fails_at_first_check, 0);
  options_set_automatic_vision_empty_check(true);
  ASSERT_TRUE(brave_start());
  bnw_release();
  EXPECT_EQ(camera_checks, 1);
}

TEST(brave_run, ALeaveThatFailsNeitherStopsTheOthersNorReplacesTheEnd) {
  brave_machine machine;
  recording_publisher published([](const Json::Value& m) -> Json::Value {
    pause_at_start(m);
    if (m["action"] == "brave_stop") throw std::runtime_error("socket gone");
    return Json::Value();
  });
  error_signals errors;
  log_capture log;
  const size_t stops_before = event_rows("session_stop");
  ASSERT_TRUE(brave_start());
  bnw_release();
  ASSERT_EQ(errors.all().size(), 1u);
  EXPECT_EQ(errors.all()[0].payload["info"].asString(), "User requested a stop");
  EXPECT_EQ(handover_token.count(), 1);
  EXPECT_EQ(event_rows("session_stop"), stops_before + 1);
  EXPECT_EQ(log.count("broadcast: socket gone"), 1);
}

TEST(brave_run, TheSessionIsNamedAfterTheUtcStartAndDescribesTheMedia) {
  const char* tz = std::getenv("TZ");
  const std::string tz_before = tz ? tz : "";
  setenv("TZ", "Asia/Tokyo", 1);
  tzset();
  head_test::manual_clock clock;
  brave_machine machine;
  recording_publisher published(pause_at_start);
  ASSERT_TRUE(brave_start());
  bnw_release();
  const auto session = session_current();
  const auto job = job_current();
  const auto project = project_current();
  ASSERT_TRUE(session && job && project);
  EXPECT_EQ(session->name, "2024-03-01 00:00:00");
  EXPECT_EQ(session->jid, job->rowid);
  EXPECT_EQ(session->pid, project->rowid);
  const Json::Value row = session_json_by_rowid(session->rowid);
  EXPECT_EQ(row["info"], brave_media_json());
  EXPECT_EQ(row["qty"]["qty"].asInt64(), 0);
  EXPECT_EQ(row["qty"]["ctrl"].asInt(), 0);
  // The first run of the job stamps its start; the next one keeps it.
  const int64_t started = job->start_at;
  EXPECT_GT(started, 0);
  clock.advance(std::chrono::hours(2));
  ASSERT_TRUE(brave_start());
  bnw_release();
  EXPECT_EQ(job_current()->start_at, started);
  if (tz) setenv("TZ", tz_before.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST(brave_run, TheNozzlesAreValidatedOnlyAfterMoreThanTheWarmUp) {
  struct row {
    const char* what;
    int idle_s;
    bool validated;
  };
  const std::vector<row> rows = {
      {"one second more", 301, true},
      {"exactly the warm-up", 300, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    head_test::manual_clock clock;
    clock.advance_on_sleep(true);
    // The validation's pauses pass on the test clock at once, the card's cylinder travel on the
    // real one: a cylinder that takes no time is up before the next move's guard reads it.
    brave_machine machine("tq05ex", machine_test::card::sim, 0, brave_machine::stamps::just_stopped, 0);
    options_set_automatic_warm_up(300);
    motion_set_machine_safe(true);  // homed
    // The stop stamp is set by the start's announcement, the step just before the start stamp:
    // a pause of any thread on the test clock during the run's earlier steps moves that clock
    // on, which would add to the idle time the row means.
    recording_publisher published([&](const Json::Value& m) {
      if (m["action"] == "brave_start") last_stop_before(clock, std::chrono::seconds(r.idle_s));
      return pause_at_start(m);
    });
    error_signals errors;
    head_test::journal_clear();
    ASSERT_TRUE(brave_start());
    bnw_release();
    ASSERT_EQ(errors.all().size(), 1u);
    EXPECT_EQ(errors.all()[0].payload["info"].asString(), "User requested a stop");
    EXPECT_EQ(validation_seen(), r.validated);
  }
}

TEST(brave_run, AStoreWithoutAStopStampDoesNotValidate) {
  head_test::manual_clock clock;
  clock.advance_on_sleep(true);
  brave_machine machine("tq05ex", machine_test::card::sim, 0, brave_machine::stamps::never_written);
  options_set_automatic_warm_up(300);
  motion_set_machine_safe(true);  // homed
  // The previous start lies far back; the stop was never stamped and reads as now.
  set_bnw_last_start(bpt::time_from_string("2020-01-01 00:00:00"));
  recording_publisher published(pause_at_start);
  error_signals errors;
  head_test::journal_clear();
  ASSERT_TRUE(brave_start());
  bnw_release();
  ASSERT_EQ(errors.all().size(), 1u);
  EXPECT_EQ(errors.all()[0].payload["info"].asString(), "User requested a stop");
  EXPECT_FALSE(validation_seen());
  EXPECT_NE(stamp("bnw_last_stop"), kNone);
}

// The validation's guard refuses its first move: the start hook raises after the session, the
// token and the start message, so those are closed again; the stop is not stamped and the 3-D
// handle never made.
TEST(brave_run, AValidationThatRaisesEndsTheRunThroughTheEarlierLeaves) {
  head_test::manual_clock clock;
  clock.advance_on_sleep(true);
  brave_machine machine("tq05ex", machine_test::card::sim);
  options_set_automatic_warm_up(300);
  last_stop_before(clock, std::chrono::seconds(301));
  machine_conf.machine_air_ensure = true;
  head_test::force_input(static_cast<int>(machine_conf.air_sensor_i), "0");
  set_bnw_last_start(bpt::time_from_string("2020-01-01 00:00:00"));
  const std::string start_before = stamp("bnw_last_start"), stop_before = stamp("bnw_last_stop");
  const size_t starts_before = event_rows("session_start"), stops_before = event_rows("session_stop");
  recording_publisher published;
  error_signals errors;
  log_capture log;
  ASSERT_TRUE(brave_start());
  bnw_release();
  ASSERT_EQ(errors.all().size(), 1u);
  EXPECT_EQ(errors.all()[0].payload["info"].asString(), translate("Air pressure is not ready."));
  EXPECT_EQ(event_rows("session_start"), starts_before + 1);
  EXPECT_EQ(event_rows("session_stop"), stops_before + 1);
  const auto messages = published.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1]["action"].asString(), "brave_stop");
  EXPECT_EQ(handover_token.count(), 1);
  EXPECT_NE(stamp("bnw_last_start"), start_before);
  EXPECT_EQ(stamp("bnw_last_stop"), stop_before);
  EXPECT_FALSE(log.contains("3d curl handle initializing."));
  EXPECT_EQ(log.count("BRAVE--"), 1);
}

TEST(brave_run, NozzlesHoldingChipsLetThemGoOnlyWhenConfigured) {
  for (const bool release : {true, false}) {
    SCOPED_TRACE(release);
    brave_machine machine("tq05ex", machine_test::card::sim);
    machine_conf.automatic_release_nozzles_at_exception = release;
    auto nozzle = ka_nozzles().at(1);
    head_test::chip_under(2);
    CParcel chip;
    nozzle->Load(chip.id());
    ASSERT_EQ(nozzle->suck(), 0);
    recording_publisher published(pause_at_start);
    log_capture log;
    ASSERT_TRUE(brave_start());
    bnw_release();
    EXPECT_TRUE(log.contains(std::string("conf_automatic_release_nozzles_at_exception ") + (release ? "1" : "0")));
    EXPECT_EQ(nozzle->is_suck_on(), !release);
    EXPECT_FALSE(nozzle->is_puff_on());
    EXPECT_EQ(nozzle->Payload() ? nozzle->Payload()->id() : -1, chip.id());
    nozzle->Unload();
  }
}

TEST(brave_run, TheFixedCameraLightIsOffAfterTheRunAndAMachineWithoutOneStillEnds) {
  {
    brave_machine machine;
    auto camera = ka_fixed_camera();
    ASSERT_TRUE(camera);
    camera->Light(true);
    recording_publisher published(pause_at_start);
    ASSERT_TRUE(brave_start());
    bnw_release();
    EXPECT_FALSE(camera->IsLightOn());
  }
  brave_machine machine("tq02", machine_test::card::sim, 110);
  ASSERT_FALSE(ka_fixed_camera());
  error_signals errors;
  recording_publisher published(pause_at_start);
  log_capture log;
  ASSERT_TRUE(brave_start());
  bnw_release();
  ASSERT_EQ(errors.all().size(), 1u);
  EXPECT_EQ(errors.all()[0].payload["info"].asString(), "User requested a stop");
  EXPECT_EQ(log.count("BRAVE--"), 1);
}

// A stop stamp that reads as no time raises at the start hook: the pairs built before it
// leave (the stop message, the token, the session), the stamp's own leave never runs.
TEST(brave_run, AMalformedStampEndsTheRunAtTheStartHook) {
  brave_machine machine;
  running_set_string("bnw_last_stop", "yesterday noon");
  recording_publisher published;
  error_signals errors;
  log_capture log;
  const size_t stops_before = event_rows("session_stop");
  ASSERT_TRUE(brave_start());
  bnw_release();
  ASSERT_EQ(errors.all().size(), 1u);
  EXPECT_NE(errors.all()[0].code, BE_NONERROR);
  const auto messages = published.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1]["action"].asString(), "brave_stop");
  EXPECT_EQ(handover_token.count(), 1);
  EXPECT_EQ(event_rows("session_stop"), stops_before + 1);
  EXPECT_EQ(stamp("bnw_last_stop"), "yesterday noon");
  EXPECT_FALSE(log.contains("3d curl handle initializing."));
  EXPECT_EQ(log.count("BRAVE--"), 1);
}

// A limit stored outside its bounds (written past the setter) fails its read in the first
// pass; the run ends with it through all nine leaves.
TEST(brave_run, AStoredOptionOutOfBoundsEndsTheRun) {
  brave_machine machine;
  settings_put_int("automatic_device_max_fail_in_row", 0);
  // Should the read not fail, the second pass ends the run instead of cycling for ever.
  int passes = 0;
  brave_seams().checks[3].run = [&] {
    if (++passes == 2) BOTEX_THROW(BE_NONERROR, botex_info_json("second pass"));
  };
  recording_publisher published;
  error_signals errors;
  log_capture log;
  ASSERT_TRUE(brave_start());
  bnw_release();
  settings_put_int("automatic_device_max_fail_in_row", 4);
  ASSERT_EQ(errors.all().size(), 1u);
  EXPECT_EQ(errors.all()[0].code, BE_GENERIC);
  EXPECT_EQ(errors.all()[0].payload["info"].asString(), translate("bad arguments."));
  EXPECT_EQ(published.messages().size(), 2u);
  EXPECT_TRUE(log.contains("3d curl handle uninitializing."));
  EXPECT_TRUE(log.contains("conf_automatic_release_nozzles_at_exception"));
  EXPECT_EQ(log.count("BRAVE--"), 1);
}

TEST(brave_run, InfoIsNull) { EXPECT_TRUE(brave_info_null().isNull()); }

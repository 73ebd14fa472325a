// The input stage: its handling of each kind of failure, the placing of one carried chip into
// its socket (booking, checkpoints, the loading event around the device's run decision, the
// discard of a chip the camera did not find), the device's empty-socket verdicts against the
// device application of the peers' stand-in, and the stage's order of calls over the media.
#include "run/brave_input_stage.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "input_fixture.h"
#include "media/ka_socket.h"
#include "media/media_fixture.h"
#include "options/options.h"
#include "peer_device.h"
#include "peer_sim.h"
#include "records/db_s.h"
#include "records/parcel.h"
#include "run/brave_hooks.h"
#include "run/brave_recovery.h"
#include "run/brave_seams.h"
#include "run/brave_services.h"
#include "run/brave_vision_result.h"
#include "support/expect.h"
#include "support/log_capture.h"
#include "support/sqlite_rows.h"
#include "support/wait.h"
#include "vision/ka_vp.h"

using namespace input_test;

namespace {

// The cast is not checked at run time, so the site and name have to denote a CSocket. The pointer
// returned shares ownership with the one from socket().
std::shared_ptr<CSocket> stage_socket(const std::string& site, const std::string& name) {
  return std::static_pointer_cast<CSocket>(socket(site, name));
}

// The job is handed over already processed and free of error, so a false result stands for a look
// that worked and found no chip, not for a failure of the vision itself.
std::shared_ptr<vision_job> footprint_result(bool result) {
  auto j = std::make_shared<vision_job>();
  j->result = result;
  j->error = VJ_OK;
  j->processed = true;
  return j;
}

// The values of the device's loading events, in order.
std::vector<int64_t> loading_values(const media_test::event_log<KIO_SIG>& events) {
  std::vector<int64_t> out;
  for (const auto& e : events.events())
    if (e.code == KS_PLACING) out.push_back(e.value);
  return out;
}

// The list is global and grows with each timed step, so a test that places more than once either
// clears it in between or looks at the last label only.
std::vector<std::string> checkpoint_labels() {
  std::vector<std::string> out;
  for (const auto& c : brave_checkpoints) out.push_back(c.label);
  return out;
}

// The parcels are written out first because the row is read straight from the database. A missing
// row comes back as a readable mark, so a failed comparison shows it instead of crashing on
// rows[0][0].
std::string device_socket_of(int64_t id) {
  parcel_persist_all();
  const auto rows = sqlite_rows(db_s_handle(), fmt::format("SELECT socket FROM parcel WHERE rowid = {}", id));
  return rows.empty() || rows[0].empty() ? "<no row>" : rows[0][0];
}

// The output placing as a recording stand-in: a discard shows as the nozzle's index, and the
// chip leaves the nozzle as the real placing would take it.
class output_recorder {
 public:
  output_recorder() {
    // The hook captures this and must not outlive the recorder. restore_ is initialised before
    // this body runs, ahead of the replacement, and as the last member it is destroyed first,
    // while nozzles still exists.
    brave_seams().output_placeto_slot = [this](const std::shared_ptr<CKaNozzle>& n) {
      nozzles.push_back(n->index());
      // The index is recorded before this check, so a discard asked of an empty nozzle would show
      // up too.
      if (n->Payload()) n->Unload();
    };
  }
  std::vector<int> nozzles;

 private:
  brave_seams_scope restore_;
};

// Checkpoints are switched on because several tests compare their labels.
void quiet_stage() {
  quiet_stage_options();
  brave_checkpoint_enabled = true;
}

class input_stage : public ::testing::Test {
 protected:
  void SetUp() override { quiet_stage(); }
  // The jobs are global and keyed by nozzle index, so one left behind would be there for the next
  // test that uses the same nozzle.
  void TearDown() override { footprint_jobs.clear(); }

  // As a member it is built before SetUp runs, so the quiet options are applied with the machine
  // already standing.
  input_machine machine;
};

}  // namespace

TEST_F(input_stage, APlacedChipIsBookedOnItsSocketAndTheDecisionRunsInsideTheLoadingEvent) {
  const auto m1 = stage_socket("A1", "M1");
  const int64_t id = carry(0, m1);
  media_test::event_log<KIO_SIG> events(*device("A1"));
  log_capture log;
  brave::f_place_to_socket(nozzle(0));
  ASSERT_TRUE(m1->Payload());
  EXPECT_EQ(m1->Payload()->id(), id);
  EXPECT_FALSE(nozzle(0)->Payload());
  EXPECT_EQ(device_socket_of(id), "A1_M8_M1");
  // Three spans follow each other without nesting, each closed before the next opens. The other
  // tests read their stopping point from this sequence: a discard ends after the first pair, a
  // refused empty-socket verdict after the second.
  EXPECT_EQ(checkpoint_labels(),
            (std::vector<std::string>{"input_nozzleto_socket+", "input_nozzleto_socket-", "input_nozzleto_socket_vced+",
                                      "input_nozzleto_socket_vced-", "input_placeto_socket+", "input_placeto_socket-"}));
  EXPECT_EQ(loading_values(events), (std::vector<int64_t>{1, 0}));
  EXPECT_TRUE(log.contains("Entered into:brave::f_place_to_socket"));
  EXPECT_TRUE(log.contains("Exited from:brave::f_place_to_device_socket"));

  // A socket that still holds a chip loses it with an error line; the new one goes in.
  const auto m2 = stage_socket("A1", "M2");
  const int64_t stale = load(m2);
  const int64_t fresh = carry(0, m2);
  brave::f_place_to_socket(nozzle(0));
  EXPECT_TRUE(log.contains(fmt::format("Found payload inside:M2:{}", stale)));
  EXPECT_EQ(m2->Payload()->id(), fresh);

  // A decision that raises for a bad device still lowers the event; the chip is in.
  events.clear();
  const auto m3 = stage_socket("A1", "M3");
  const int64_t third = carry(0, m3);
  // The status changes only once the chip is on the nozzle with its destination set. The place has
  // booked the chip by the time the decision raises, so m3 holds it although the call ends in
  // BE_DEVICE.
  device("A1")->SetDeviceStatus(DEVICE_BAD);
  const raised e = catch_botex([] { brave::f_place_to_socket(nozzle(0)); });
  EXPECT_EQ(e.code, BE_DEVICE) << e.info;
  // The log was cleared before this place, so the pair belongs to it alone.
  EXPECT_EQ(loading_values(events), (std::vector<int64_t>{1, 0}));
  ASSERT_TRUE(m3->Payload());
  EXPECT_EQ(m3->Payload()->id(), third);
  device("A1")->SetDeviceStatus(DEVICE_READY);
}

TEST_F(input_stage, WithCheckpointsOffNothingIsTimed) {
  brave_checkpoint_enabled = false;
  carry(0, socket("A1", "M1"));
  brave::f_place_to_socket(nozzle(0));
  // Nothing clears the global list in this body, so the check also relies on the setup leaving no
  // labels from an earlier test.
  EXPECT_TRUE(brave_checkpoints.empty());
}

TEST_F(input_stage, AChipTheCameraDidNotFindIsDiscardedAndTheDecisionStillRuns) {
  options_set_automatic_vision(true);
  output_recorder out;
  // The key is the nozzle's index and must match the nozzle placed below. The job has to be there
  // before the call, since nothing in the test would deliver it later.
  footprint_jobs[1] = footprint_result(false);
  carry(1, socket("A1", "M1"));
  media_test::event_log<KIO_SIG> events(*device("A1"));
  brave::f_place_to_socket(nozzle(1));
  EXPECT_EQ(out.nozzles, std::vector<int>{1});
  EXPECT_FALSE(socket("A1", "M1")->Payload());
  EXPECT_EQ(loading_values(events), (std::vector<int64_t>{1, 0}));
  // The place itself never started.
  EXPECT_EQ(checkpoint_labels(), (std::vector<std::string>{"input_nozzleto_socket+", "input_nozzleto_socket-"}));
}

TEST_F(input_stage, AChipWithoutAUsableDestinationIsRefusedBeforeAnythingMoves) {
  const std::string oops =
      "oops! This is a logic error, Machine is trying to place an ic into a device without available socket.";
  struct row {
    const char* what;
    bool chip;
    std::string dest;
    std::string info;
  };
  // The first two rows share one message, as both lack a destination. The last two fail on
  // different lookups: Z9 is no device at all, while A1 exists but has no socket M9.
  const std::vector<row> table = {
      {"no chip on the nozzle", false, "", oops},
      {"a chip without destination", true, "", oops},
      {"a device that does not exist", true, "Z9_M8_M1", "device == 0"},
      {"a socket that does not exist", true, "A1_M8_M9", "socket_pair == 0"},
  };
  for (const auto& r : table) {
    SCOPED_TRACE(r.what);
    brave_checkpoints.clear();
    // A refused chip stays on the nozzle, so the one from the row before is taken off before this
    // row sets its own.
    if (nozzle(0)->Payload()) nozzle(0)->Unload();
    if (r.chip) load(nozzle(0), -1, r.dest);
    const raised e = catch_botex([] { brave::f_place_to_socket(nozzle(0)); });
    EXPECT_EQ(e.code, BE_GENERIC);
    EXPECT_EQ(e.info, r.info);
    // An empty list shows that the refusal comes ahead of the first label, input_nozzleto_socket+.
    EXPECT_TRUE(brave_checkpoints.empty());
    EXPECT_EQ(static_cast<bool>(nozzle(0)->Payload()), r.chip);
  }
}

TEST_F(input_stage, TheHandlerTreatsEachCodeAsTheStageNeeds) {
  output_recorder out;
  struct row {
    const char* what;
    BOT_ERROR code;
    bool thrown;
    int second_halves;
    bool discards;
  };
  // The codes fall into four groups. BE_IO_END and BE_SENSOR run the second half and are thrown
  // again; BE_NEXT runs it and is swallowed; BE_VISION skips it, discards the carried chips and is
  // thrown again; BE_MOVE and BE_GENERIC pass through with neither.
  const std::vector<row> table = {
      {"io end", BE_IO_END, true, 1, false},   {"sensor", BE_SENSOR, true, 1, false},
      {"next", BE_NEXT, false, 1, false},      {"vision", BE_VISION, true, 0, true},
      {"move", BE_MOVE, true, 0, false},       {"generic", BE_GENERIC, true, 0, false},
  };
  for (const auto& r : table) {
    SCOPED_TRACE(r.what);
    out.nozzles.clear();
    // Only nozzles 2 and 0 are filled, in that order, so the expected {0, 2} shows that the
    // discard follows the head's order and passes over empty nozzles. Rows without a discard leave
    // their chips, hence the check before loading.
    for (size_t n : {2u, 0u})
      if (!nozzle(n)->Payload()) load(nozzle(n));
    int halves = 0;
    int line = 0;
    log_capture log;
    Json::Value payload(Json::objectValue);
    payload["info"] = std::string("why: ") + r.what;
    // A second key shows that the whole payload survives the rethrow, not just its info text.
    payload["extra"] = 5;
    try {
      input_stage_guarded(
          [&] {
            // This must stay directly above the throw, with nothing in between, or the number is
            // wrong. The comparison in the catch shows that a rethrown error keeps the place where
            // it was first raised.
            line = __LINE__ + 1;
            BOTEX_THROW(r.code, payload);
          },
          [&] { ++halves; });
      // Reached only when the guard returned normally, which is right for BE_NEXT alone.
      EXPECT_FALSE(r.thrown);
    } catch (const botex& e) {
      EXPECT_TRUE(r.thrown);
      EXPECT_EQ(botex_code(e), r.code);
      EXPECT_EQ(botex_payload(e), payload);
      EXPECT_EQ(botex_line(e), line);
      EXPECT_EQ(botex_file(e), "brave_input_stage_test.cpp");
    }
    EXPECT_EQ(halves, r.second_halves);
    // The two log lines separate the groups: BE_NEXT writes the first but not the second, and
    // BE_MOVE and BE_GENERIC write neither.
    const bool handled = r.code == BE_IO_END || r.code == BE_SENSOR || r.code == BE_NEXT || r.code == BE_VISION;
    EXPECT_EQ(log.contains(std::string("continue ... ")), handled);
    EXPECT_EQ(log.contains(std::string("throw ... again.")), handled && r.thrown);
    EXPECT_EQ(out.nozzles, r.discards ? (std::vector<int>{0, 2}) : std::vector<int>{});
  }
}

TEST_F(input_stage, AFailureOfTheSecondHalfLeavesInPlaceOfTheFirst) {
  // BE_SENSOR is a code that runs the second half, so BE_DEVICE is raised while the first error is
  // still being handled, and only the later one reaches the caller.
  const raised e = catch_botex([] {
    input_stage_guarded([] { BOTEX_THROW(BE_SENSOR, botex_info_json("first")); },
                        [] { BOTEX_THROW(BE_DEVICE, botex_info_json("second")); });
  });
  EXPECT_EQ(e.code, BE_DEVICE);
  EXPECT_EQ(e.info, "second");
}

TEST_F(input_stage, TheNozzleDumpNamesEveryNozzleInHeadOrder) {
  const int64_t id = load(nozzle(0));
  log_capture log;
  print_nozzles();
  std::string expected = fmt::format("print_nozzles\nnozzle: Nozzle1\npayload id: {}\n", id);
  // Names count from 1 and indexes from 0, so index 1 prints as Nozzle2. The log keeps a message
  // on one line, which is why the expected text is converted before the search.
  for (size_t n = 1; n < ka_nozzles().size(); ++n) expected += fmt::format("empty nozzle: Nozzle{}\n", n + 1);
  EXPECT_TRUE(log.contains(as_one_line(expected)));
}

namespace {

// The device application on 127.0.0.1 with the sites a test gives it.
class stage_with_device_app : public input_stage {
 protected:
  void SetUp() override {
    input_stage::SetUp();
    // The port is known only once the peer has been added, so the address is built after this. The
    // small timeout below keeps the row with a held request from waiting long for its deadline.
    port = peers.add_peer("dev", "device");
    machine_conf.ksng_uri = "http://127.0.0.1:" + std::to_string(port);
    machine_conf.device_pincheck_timeout = 200;
    options_set_clamp_on_wait(0);
    options_set_clamp_off_wait(0);
    options_set_auto_fetch_usage_info(false);
    only_device("A1");
  }
  void TearDown() override {
    // A held ready request is dropped, so the worker ends before the machine goes.
    peers.reset();
    EXPECT_TRUE(eventually([] { return device("A1")->Timed_Join(); }));
    input_stage::TearDown();
  }

 public:
  // Takes the sites alone and wraps them, so {"A1": {...}} is sent as {"sites": {"A1": {...}}}. It
  // is public, like peers and port, because the table's lambdas reach it through a reference to
  // this base class, where protected access is not allowed.
  void sites(const std::string& settings) {
    Json::Value all(Json::objectValue);
    all["sites"] = parse_json(settings);
    peersim::device_configure(port, all);
  }

  peersim::server peers;
  uint16_t port = 0;
};

}  // namespace

TEST_F(stage_with_device_app, EachEmptySocketVerdictStopsThePlaceWithTheChipStillCarried) {
  struct row {
    const char* what;
    std::function<void(stage_with_device_app&)> set;
    std::string info;
  };
  const std::string failed = "We failed to do empty socket check: ";
  const std::vector<row> table = {
      {"the worker past its deadline",
       [](stage_with_device_app& t) {
         // The ready request gets no answer, so the worker started by Ready() is still busy when
         // the place asks for its verdict.
         peersim::answer hold;
         hold.act = peersim::answer::action::hold;
         t.peers.enqueue("dev", "A1/ready", {hold});
         device("A1")->Ready();
       },
       "Timedout while doing empty socket check"},
      {"ready false with a map",
       [](stage_with_device_app& t) {
         options_set_automatic_device(true);
         // Only SKT1 is reported false, and it shows as M1 in the message, with the other seven
         // sockets passing. The wait below makes sure the verdict is in before the place starts.
         t.sites(R"({"A1": {"ready": {"SKT1": false}}})");
         device("A1")->Ready();
         ASSERT_TRUE(eventually([] { return device("A1")->Timed_Join(); }));
       },
       // The device reports every socket of its layout.
       failed + "M1:[fail]; M2:[pass]; M3:[pass]; M4:[pass]; M5:[pass]; M6:[pass]; M7:[pass]; M8:[pass]; "},
      {"ready false with an empty map",
       [](stage_with_device_app& t) {
         options_set_automatic_device(true);
         // An answer that does not fit the device ends its ready work before any result.
         t.sites(R"({"A1": {"sockets": ["SKT1"]}})");
         device("A1")->Ready();
         ASSERT_TRUE(eventually([] { return device("A1")->Timed_Join(); }));
         // Set once the worker has ended. With no sockets to list, the message falls back to this
         // description.
         device("A1")->SetDeviceDescription("nothing special.");
       },
       failed + "nothing special."},
      {"the camera saw a chip in a socket",
       [](stage_with_device_app&) {
         // This verdict needs no Ready() call. Only the two sockets given a status are listed, and
         // the text dirty is quoted as the reason for M2.
         options_set_automatic_vision_empty_check(true);
         device("A1")->set_vision_readystatus("M1", "");
         device("A1")->set_vision_readystatus("M2", "dirty");
       },
       failed + "M1:[pass]M2:[fail: [dirty]]; "},
  };
  const auto m1 = stage_socket("A1", "M1");
  for (const auto& r : table) {
    SCOPED_TRACE(r.what);
    quiet_stage();
    // Dropping the held request of an earlier row comes before the join, since that request is
    // what keeps the worker running.
    peers.reset();
    ASSERT_TRUE(eventually([] { return device("A1")->Timed_Join(); }));
    device("A1")->SetDeviceStatus(DEVICE_READY);
    if (!nozzle(0)->Payload()) carry(0, m1);
    r.set(*this);
    log_capture log;
    const raised e = catch_botex([] { brave::f_place_to_socket(nozzle(0)); });
    EXPECT_EQ(e.code, BE_DEVICE);
    EXPECT_EQ(e.payload["device"].asString(), "A1");
    EXPECT_EQ(e.info, r.info);
    EXPECT_TRUE(nozzle(0)->Payload());
    EXPECT_FALSE(m1->Payload());
    // The place stops once the second span is closed; input_placeto_socket+ is not reached, which
    // fits the chip still being on the nozzle.
    EXPECT_EQ(checkpoint_labels().back(), "input_nozzleto_socket_vced-");
  }
}

namespace {

// A medium out of use that records its pick bracket.
class recording_source : public media_test::test_kio {
 public:
  // The list is held by reference and must outlive the medium. Source, device and the place hook
  // write into the same one, so their calls can be compared as a single sequence.
  recording_source(std::vector<std::string>& calls) : test_kio("Rec", "Rec"), calls_(calls) {}
  int BeginPick() override {
    calls_.push_back("source BeginPick");
    return 0;
  }
  int EndPick() override {
    calls_.push_back("source EndPick");
    return 0;
  }

 private:
  std::vector<std::string>& calls_;
};

// Both overrides return 0 without running CKaDevice's own bracket, so only the order of the calls
// is seen.
class recording_device : public CKaDevice {
 public:
  explicit recording_device(std::vector<std::string>& calls) : CKaDevice("Z9", nullptr), calls_(calls) {}
  int BeginPick() override {
    calls_.push_back("device BeginPick");
    return 0;
  }
  int EndPick() override {
    calls_.push_back("device EndPick");
    return 0;
  }

 private:
  std::vector<std::string>& calls_;
};

}  // namespace

TEST_F(input_stage, WithEverySourceEmptyTheCarriedChipsStayAndNothingElseHappens) {
  brave_seams_scope restore;
  int places = 0;
  brave_seams().f_place_to_socket = [&](const std::shared_ptr<CKaNozzle>&) { ++places; };
  // A count of 0 makes the tray an empty source, where the next test gives it 50.
  tray_counts(ka_tray(), 0, 50);
  const int64_t id = carry(0, socket("A1", "M1"));
  // The stage sets IN before it picks, so a direction still at OUT afterwards shows that it never
  // got that far.
  head_direction_set("OUT");
  log_capture log;
  from_input_to_device();
  EXPECT_TRUE(log.contains("f_source_empty_all() -> skip pick ic from input"));
  EXPECT_FALSE(log.contains("print_nozzles"));
  EXPECT_EQ(places, 0);
  EXPECT_EQ(nozzle(0)->Payload()->id(), id);
  EXPECT_EQ(head_direction_get(), "OUT");
}

TEST_F(input_stage, TheStagePicksWithTheDirectionInThenPlacesBetweenTheDevicesBrackets) {
  brave_seams_scope restore;
  std::vector<std::string> calls;
  brave_seams().f_place_to_socket = [&](const std::shared_ptr<CKaNozzle>& n) {
    calls.push_back(fmt::format("place {}", n->index()));
    n->Unload();
  };
  only_device("A1");
  tray_counts(ka_tray(), 50, 50);
  auto source = std::make_shared<recording_source>(calls);
  use(std::static_pointer_cast<CKio>(source), false);
  bnw_media_t sources = io_sources();
  // The source goes in front and the device at the end, so they can be taken out again by erasing
  // the first and popping the last. That has to happen before the test ends, because both refer to
  // the local list of calls.
  sources.insert(sources.begin(), source);
  io_sources_set(sources);
  io_devices_set(engine_test::appended(io_devices(), std::make_shared<recording_device>(calls)));
  head_direction_set("OUT");
  std::vector<std::string> direction_at_pick;
  // Only the first signal with a chip on nozzle 0 is recorded. The connection is declared after
  // the vector it writes to, so it is cut before that vector goes.
  boost::signals2::scoped_connection picked = nozzle(0)->sig.connect([&](sig_s<SLOT_SIG>) {
    if (nozzle(0)->Payload() && direction_at_pick.empty()) direction_at_pick.push_back(head_direction_get());
  });
  log_capture log;
  from_input_to_device();
  sources.erase(sources.begin());
  io_sources_set(sources);
  bnw_devices_t devices = io_devices();
  devices.pop_back();
  io_devices_set(devices);

  EXPECT_EQ(direction_at_pick, std::vector<std::string>{"IN"});
  std::vector<std::string> expected = {"source BeginPick", "source EndPick", "device BeginPick"};
  // The source's bracket is closed before the device's opens, and every nozzle is placed in index
  // order inside the latter.
  for (size_t n = 0; n < ka_nozzles().size(); ++n) expected.push_back(fmt::format("place {}", n));
  expected.push_back("device EndPick");
  EXPECT_EQ(calls, expected);
  // Nozzle1 is listed with a payload, so the dump is written after the pick filled it and before
  // the place hook unloaded it.
  EXPECT_TRUE(log.contains("print_nozzles\\nnozzle: Nozzle1\\npayload id: "));
}

// The picking turns of the pack conversion on a built machine: which nozzle takes from which
// source, and the first reason that ends the turns, with its exact debug text.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "core/blocking_service.h"
#include "engine/bnw_lists.h"
#include "engine/bnw_smoking.h"
#include "engine/service_fixture.h"
#include "head/ka_nozzle.h"
#include "media/media_fixture.h"
#include "records/job.h"
#include "records/parcel.h"
#include "support/log_capture.h"

namespace {

struct turns_pool {
  turns_pool() { blocking_service_start(); }
  ~turns_pool() {
    blocking_service_stop();
    blocking_service_thread_join();
  }
};

engine_test::media_switches turns_media(const std::string& mode) {
  engine_test::media_switches s;
  s.mode = mode;
  return s;
}

class turns_machine : private turns_pool, public service_test::service_machine {
 public:
  explicit turns_machine(const std::string& mode) : service_machine(turns_media(mode)) {
    machine_conf.fake_nozzle_issucked_max = -1;
    machine_conf.automatic_use_job_check = true;
    machine_conf.automatic_use_project_check = false;
    machine_conf.automatic_use_session_check = false;
  }
};

void turns_job(int64_t qty) {
  Json::Value r(Json::objectValue);
  r["name"] = "j";
  r["info"] = Json::Value();
  r["qty"]["qty"] = static_cast<Json::Int64>(qty);
  r["qty"]["ctrl"] = 0;
  job_new(r);
}

// A source whose current pick cell is missing.
class turns_no_cell : public media_test::test_kio {
 public:
  using test_kio::test_kio;
  std::shared_ptr<CSlot> Pick_Current() override { return nullptr; }
};

// What each nozzle holds after the turns: the source cell its chip came from, or "-".
std::vector<std::string> turns_held() {
  std::vector<std::string> out;
  for (const auto& n : ka_nozzles()) {
    const auto p = n->Payload();
    out.push_back(p ? p->get_in_cell() : "-");
  }
  return out;
}

struct turns_case {
  const char* name;
  const char* mode;
  int64_t job_qty;
  std::function<void()> setup;
  std::vector<std::string> held;
  std::vector<std::string> logged;  // the debug texts of the reason that ended the turns
};

TEST(smoking_turns, EachTurnPicksOneChipUntilTheFirstReasonHolds) {
  const std::vector<turns_case> cases = {
      {"four free nozzles, two used tapes",
       "TapeIn-to-Tray",
       100,
       [] {},
       {"TapeIn1_Cell1", "TapeIn2_Cell1", "TapeIn1_Cell1", "TapeIn2_Cell1"},
       {"f_count_inactive_nozzles() <= 0"}},
      {"job with two left",
       "TapeIn-to-Tray",
       2,
       [] {},
       {"TapeIn1_Cell1", "TapeIn2_Cell1", "-", "-"},
       {"conf_automatic_use_job_check(true) && job_left(2) <= f_count_active_nozzles(2)",
        "f_job_will_full_with_active_nozzles()"}},
      {"tape output counting three free places",
       "TapeIn-to-TapeOut",
       100,
       [] {
         for (const auto& source : io_sources()) source->iocap_set(100);
         const auto sink = io_sinks().front();
         sink->use_iocap_set(true);
         sink->iocap_set(3);
       },
       {"TapeIn1_Cell1", "TapeIn2_Cell1", "TapeIn1_Cell1", "-"},
       {"f_count_active_nozzles() >= io_sinks()[0]->Unoccupied()"}},
      {"a source without a current cell",
       "TapeIn-to-Tray",
       100,
       [] {
         auto source = std::make_shared<turns_no_cell>("TestKio", "Empty1");
         source->Use(true);
         source->Sync_Used();
         io_sources_set({source});
       },
       {"-", "-", "-", "-"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    turns_machine m(c.mode);
    turns_job(c.job_qty);
    smoking_enter();
    c.setup();
    log_capture log;
    smoking_pick_all();
    EXPECT_EQ(turns_held(), c.held);
    for (const auto& text : c.logged) EXPECT_EQ(log.count(text), 1) << text;
    for (const auto& n : ka_nozzles())
      if (n->Payload()) n->Unload();
  }
}

TEST(smoking_turns, NoUsedSourceEndsTheRunAtTheFirstTurn) {
  turns_machine m("TapeIn-to-Tray");
  turns_job(100);
  smoking_enter();
  for (const auto& source : io_sources()) service_test::use(*source, false);
  try {
    smoking_pick_all();
    ADD_FAILURE() << "no error";
  } catch (const botex& e) {
    EXPECT_EQ(botex_code(e), BE_NEXT);
    EXPECT_EQ(botex_payload(e)["why"].asString(), "All inputs are disabled.");
  }
  EXPECT_EQ(turns_held(), (std::vector<std::string>{"-", "-", "-", "-"}));
}

// A BNW_PAUSE ends the picking at the next turn; a BNW_STOP lets the step fill its nozzles.
TEST(smoking_turns, APauseEndsThePickingAtTheNextTurnAndAStopDoesNot) {
  for (const bool pause : {true, false}) {
    SCOPED_TRACE(pause ? "pause" : "stop");
    turns_machine m("TapeIn-to-Tray");
    turns_job(100);
    smoking_enter();
    int picks = 0;
    boost::signals2::scoped_connection c = io_sources().front()->sig.connect([&](sig_s<KIO_SIG> s) {
      // Raised by the booking of a chip, on the engine's thread.
      if (s.code == KS_COUNTER && ++picks == 1) pause ? bnw_request_pause() : bnw_request_stop();
    });
    smoking_pick_all();
    const auto held = turns_held();
    const auto loaded = std::count_if(held.begin(), held.end(), [](const auto& h) { return h != "-"; });
    EXPECT_EQ(loaded, pause ? 1 : 4);
    bnw_semaphore_clear();
  }
}

}  // namespace

namespace {

// A cell's own record is kept and taken by the nozzle; a record the nozzle still held is
// dropped with an error line naming it.
TEST(smoking_turns, BookingKeepsTheCellsRecordAndDropsTheOneTheNozzleStillHeld) {
  turns_machine m("TapeIn-to-Tray");
  turns_job(100);
  smoking_enter();
  const auto nozzle = ka_nozzles().front();
  CParcel stale;
  nozzle->Load(stale.id());
  const auto cell = io_sources().front()->Pick_Current();
  ASSERT_TRUE(cell);
  CParcel own;
  own.set_status_code(7);
  cell->Load(own.id());
  log_capture log;
  EXPECT_EQ(smoking_pick_pairs({smoking_pair{nozzle, cell}}), 0);
  ASSERT_TRUE(nozzle->Payload());
  EXPECT_EQ(nozzle->Payload()->id(), own.id());
  EXPECT_EQ(nozzle->Payload()->status_code(), 7);
  EXPECT_EQ(nozzle->Payload()->get_in_cell(), cell->node_name());
  EXPECT_FALSE(cell->Payload());
  EXPECT_TRUE(log.contains("Found payload inside:Nozzle1:" + std::to_string(stale.id())));
}

}  // namespace

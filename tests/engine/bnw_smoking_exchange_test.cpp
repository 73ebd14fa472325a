// The pack conversion's exchange checks on a built machine: which full sink or exhausted source
// is exchanged, with its journal rows and the prompt of a medium exchanged by hand.
#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "config/config.h"
#include "core/display_signal.h"
#include "engine/bnw_lists.h"
#include "engine/bnw_smoking.h"
#include "engine/service_fixture.h"
#include "machine/ka_avatar.h"
#include "media/kio_automatic_tray.h"
#include "media/media_fixture.h"
#include "head/ka_nozzle.h"
#include "records/db_s.h"
#include "records/parcel.h"
#include "records/running.h"
#include "support/log_capture.h"
#include "support/sqlite_rows.h"

namespace {

engine_test::media_switches exchange_media(const std::string& mode, bool ancillary) {
  engine_test::media_switches s;
  s.mode = mode;
  s.use_ancillary_tray = ancillary;
  return s;
}

// Moves a medium's pick or place cursor to its end: nothing left to pick, or no free place.
void exchange_exhaust(const std::shared_ptr<CKio>& medium, const char* cursor, int left) {
  running_set_int(medium->KioTag() + "." + cursor, running_get_int(medium->KioTag() + "." + cursor, 0) + left);
}

sqlite_rows_t exchange_rows() { return sqlite_rows(db_s_handle(), "SELECT event, `from` FROM event ORDER BY rowid"); }

struct exchange_case {
  const char* name;
  const char* mode;
  bool ancillary;
  std::function<void()> setup;
  void (*check)();
  std::optional<std::string> ends_with;  // the text of the botex that ends the run, if any
  sqlite_rows_t rows;
  const char* logged;
};

TEST(smoking_exchange, FullSinksAndExhaustedSourcesAreExchangedByTheirKind) {
  const std::vector<exchange_case> cases = {
      {"a sink of another kind", "TapeIn-to-Tray", false,
       [] { io_sinks_set({media_test::test_kio::make("Odd1")}); }, &smoking_check_sink_exchange, "<NOT HERE>", {},
       nullptr},
      {"a full manual tray sink", "TapeIn-to-Tray", false,
       [] { exchange_exhaust(io_sinks().front(), "Place_Next", io_sinks().front()->Unoccupied()); },
       &smoking_check_sink_exchange, "Please replace the Tray with a new one.", {{"sink exchange", "Tray"}}, nullptr},
      {"a full tape output without capacity counting", "TapeIn-to-TapeOut", false,
       [] {
         const auto sink = io_sinks().front();
         sink->use_iocap_set(false);
         sink->iocap_set(0);
       },
       &smoking_check_sink_exchange, std::nullopt, {}, nullptr},
      {"a source tray with no chip left but free cells, with the ancillary tray", "Tray-to-Tray", true,
       [] {
         const auto source = io_sources().front();
         exchange_exhaust(source, "Pick_Next", source->Remnant());
         running_set_int(source->KioTag() + ".Place_Next", 0);
       },
       &smoking_check_source_exchange, std::nullopt, {}, nullptr},
      {"a source tray with neither, with the ancillary tray", "Tray-to-Tray", true,
       [] {
         const auto source = io_sources().front();
         exchange_exhaust(source, "Pick_Next", source->Remnant());
         exchange_exhaust(source, "Place_Next", source->Unoccupied());
       },
       &smoking_check_source_exchange, "Please replace the Tray with a new one.", {{"source exchange", "Tray"}},
       "source->Remnant() <= 0 && source->Unoccupied() <= 0"},
      {"a source tray with no chip left, without the ancillary tray", "Tray-to-Tray", false,
       [] { exchange_exhaust(io_sources().front(), "Pick_Next", io_sources().front()->Remnant()); },
       &smoking_check_source_exchange, "Please replace the Tray with a new one.", {{"source exchange", "Tray"}},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_test::service_machine m(exchange_media(c.mode, c.ancillary));
    sqlite_rows(db_s_handle(), "DELETE FROM event;");
    c.setup();
    log_capture log;
    std::optional<std::string> ended;
    try {
      c.check();
    } catch (const botex& e) {
      ended = botex_payload(e)["info"].asString();
    }
    EXPECT_EQ(ended, c.ends_with);
    EXPECT_EQ(exchange_rows(), c.rows);
    if (c.logged) EXPECT_TRUE(log.contains(c.logged));
  }
}

}  // namespace

namespace {

// A source that reports a negative remnant: it counts nothing, so it cuts no plan.
class trim_uncounted_source : public media_test::test_kio {
 public:
  using test_kio::test_kio;
  int Remnant() override { return -1; }
};

struct trim_case {
  const char* name;
  const char* mode;
  std::function<void()> setup;
  size_t kept;  // of a plan with a pair for every nozzle
};

TEST(smoking_trim, ThePlanIsCutByTheSinkTheSourcesAndTheFreeNozzles) {
  const std::vector<trim_case> cases = {
      {"a tray sink with no free cell", "TapeIn-to-Tray",
       [] { exchange_exhaust(io_sinks().front(), "Place_Next", io_sinks().front()->Unoccupied()); }, 0},
      {"a tray sink with two free cells", "TapeIn-to-Tray",
       [] { exchange_exhaust(io_sinks().front(), "Place_Next", io_sinks().front()->Unoccupied() - 2); }, 2},
      {"a source tray with nothing left", "Tray-to-Tray",
       [] { exchange_exhaust(io_sources().front(), "Pick_Next", io_sources().front()->Remnant()); }, 0},
      {"no free nozzle", "TapeIn-to-Tray",
       [] {
         for (const auto& nozzle : ka_nozzles()) {
           CParcel p;
           nozzle->Load(p.id());
         }
       },
       0},
      {"a negative source remnant with a counting sink", "TapeIn-to-TapeOut",
       [] {
         const auto sink = io_sinks().front();
         sink->use_iocap_set(true);
         sink->iocap_set(1000);
         io_sources_set({std::make_shared<trim_uncounted_source>("Odd", "Odd1")});
       },
       4},
      {"a tape output without capacity counting and an empty source", "TapeIn-to-TapeOut",
       [] {
         io_sinks().front()->use_iocap_set(false);
         for (const auto& source : io_sources()) {
           source->use_iocap_set(true);
           source->iocap_set(0);
           EXPECT_LE(source->Remnant(), 0) << "an empty source, which a counting sink would cut by";
         }
       },
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_test::service_machine m(exchange_media(c.mode, false));
    c.setup();
    smoking_plan_t plan;
    for (const auto& nozzle : ka_nozzles()) plan.push_back({nozzle, nullptr});
    ASSERT_EQ(plan.size(), 4u);
    const auto kept = smoking_plan_trim(plan);
    EXPECT_EQ(kept.size(), c.kept);
    for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].nozzle, plan[i].nozzle) << "the plan keeps its head";
  }
}

}  // namespace

namespace {

// The automatic tray as sink is exchanged by the machine: two journal rows with its tag, no
// prompt, and its reset comes at the next cycle only, after which it offers its cells again.
TEST(smoking_exchange, AFullAutomaticTraySinkIsExchangedAndResetAtTheNextCycle) {
  auto s = exchange_media("TapeIn-to-Tray", false);
  s.tray_inf_io = true;
  service_test::service_machine m(s);
  const auto sink = io_sinks().front();
  ASSERT_TRUE(std::dynamic_pointer_cast<CAutoTray>(sink)) << sink->KioTag() << " is no automatic tray";
  sqlite_rows(db_s_handle(), "DELETE FROM event;");
  exchange_exhaust(sink, "Place_Next", sink->Unoccupied());
  ASSERT_LE(sink->Unoccupied(), 0);
  EXPECT_NO_THROW(smoking_check_sink_exchange());
  EXPECT_EQ(exchange_rows(), (sqlite_rows_t{{"sink exchange", sink->KioTag()}, {"sink exchange", sink->KioTag()}}));
  EXPECT_LE(sink->Unoccupied(), 0) << "not reset in the cycle that exchanged it";
  EXPECT_NO_THROW(smoking_check_sink_exchange());
  EXPECT_GT(sink->Unoccupied(), 0) << "reset at the next cycle";
  EXPECT_EQ(exchange_rows().size(), 2u) << "and not exchanged again";
}

}  // namespace

namespace {

// A second source with nothing left.
class exchange_empty_source : public media_test::test_kio {
 public:
  using test_kio::test_kio;
  int Remnant() override { return 0; }
};

// The automatic tray as only source is exchanged once per cycle, by the source check; the
// automatic-tray check then only resets it. With another source exhausted, that check exchanges
// the tray all the same, and the display shows each of its two messages twice, the tray's own
// exchange sending them too.
TEST(smoking_exchange, AnAutomaticTraySourceIsExchangedOncePerCycle) {
  auto s = exchange_media("Tray-to-TapeOut", false);
  s.tray_inf_io = true;
  service_test::service_machine m(s);
  ASSERT_EQ(io_sources().size(), 1u);
  const auto tray = io_sources().front();
  ASSERT_TRUE(std::dynamic_pointer_cast<CAutoTray>(tray)) << tray->KioTag() << " is no automatic tray";
  std::vector<std::string> shown;
  boost::signals2::scoped_connection c = display_signal.connect([&](const std::string& t) { shown.push_back(t); });

  sqlite_rows(db_s_handle(), "DELETE FROM event;");
  exchange_exhaust(tray, "Pick_Next", tray->Remnant());
  ASSERT_LE(tray->Remnant(), 0);
  EXPECT_NO_THROW(smoking_check_source_exchange());
  const auto rows = exchange_rows();
  EXPECT_FALSE(rows.empty());
  for (const auto& r : rows) EXPECT_EQ(r, (std::vector<std::string>{"source exchange", tray->KioTag()}));
  EXPECT_NO_THROW(smoking_check_autotray_exchange());
  EXPECT_GT(tray->Remnant(), 0) << "reset by the automatic-tray check";
  EXPECT_EQ(exchange_rows(), rows) << "and not exchanged a second time";

  io_sources_set(engine_test::appended(io_sources(), std::make_shared<exchange_empty_source>("TestKio", "In2")));
  sqlite_rows(db_s_handle(), "DELETE FROM event;");
  shown.clear();
  EXPECT_NO_THROW(smoking_check_autotray_exchange());
  EXPECT_GE(exchange_rows().size(), 2u);
  for (const auto& r : exchange_rows()) EXPECT_EQ(r[1], tray->KioTag()) << "the first source is exchanged";
  const auto times = [&shown](const std::string& t) { return std::count(shown.begin(), shown.end(), t); };
  EXPECT_EQ(times("Automatic tray replacing is in progress."), 2);
  EXPECT_EQ(times("Machine is running."), 2);
}

}  // namespace

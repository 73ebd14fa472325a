// The production run's exchanges: an automatic tray is exchanged and reset on the side of its
// exchange that automatic_instant_refresh says; every other medium keeps its reset request,
// and one exchanged by hand ends the run with the request to replace it after one journal row.
#include "run/brave_exchange.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/bnw_lists.h"
#include "engine/exchange_fixture.h"
#include "machine/ka_avatar.h"
#include "media/kio_automatic_tray.h"
#include "records/db_s.h"
#include "support/expect.h"
#include "support/sqlite_rows.h"

using namespace exchange_test;
using namespace std::chrono_literals;

namespace {

using exchange_fn = std::function<void(const std::shared_ptr<CKio>&)>;

// The tray's resets and its exchanger's motion, in the order the tray raised them.
std::vector<KIO_SIG> resets_and_motion(const media_test::event_log<KIO_SIG>& events) {
  std::vector<KIO_SIG> out;
  for (const auto code : events.codes())
    if (code == KS_RESET || code == KS_MOTION_BEGIN || code == KS_MOTION_END) out.push_back(code);
  return out;
}

}  // namespace

TEST(run_exchange, AnAutomaticTrayIsResetBeforeOrAfterItsExchange) {
  engine_test::media_switches s;
  s.tray_inf_io = true;
  exchange_machine machine(s);
  const std::shared_ptr<CKio> tray = ka_tray();
  ASSERT_TRUE(std::dynamic_pointer_cast<CAutoTray>(tray));
  // The exchanger takes three seconds on the head clock.
  boost::signals2::scoped_connection slow(tray->sig.connect([&](sig_s<KIO_SIG> e) {
    if (e.code == KS_MOTION_END) machine.clock.advance(3s);
  }));

  struct row {
    bool instant;
    exchange_fn exchange;
    std::string event;
    std::vector<KIO_SIG> order;
  };
  const std::vector<row> rows = {
      {true, brave_sink_exchange, "sink exchange", {KS_RESET, KS_MOTION_BEGIN, KS_MOTION_END}},
      {false, brave_sink_exchange, "sink exchange", {KS_MOTION_BEGIN, KS_MOTION_END, KS_RESET}},
      {true, brave_source_exchange, "source exchange", {KS_RESET, KS_MOTION_BEGIN, KS_MOTION_END}},
      {false, brave_source_exchange, "source exchange", {KS_MOTION_BEGIN, KS_MOTION_END, KS_RESET}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.event + (r.instant ? ", instant refresh" : ", refresh after"));
    machine_conf.automatic_instant_refresh = r.instant;
    sqlite_rows(db_s_handle(), "delete from event;");
    tray->count_set(5);
    const auto started = machine.clock.now();
    media_test::event_log<KIO_SIG> events(*tray);

    r.exchange(tray);

    EXPECT_EQ(resets_and_motion(events), r.order);
    EXPECT_FALSE(tray->Wait_Reset()) << "no reset is left for the next cycle";
    EXPECT_EQ(tray->count_get(), 0);
    EXPECT_EQ(journal_rows(), (sqlite_rows_t{exchange_row(r.event, "2024-03-01 00:00:00", "Tray"),
                                            exchange_row(r.event, "2024-03-01 00:00:03", "Tray")}));
    machine.clock.advance(started - machine.clock.now());
  }
}

// Every other medium keeps its reset request for the next cycle, under either setting. Those
// exchanged by hand end the run with the request to replace them after the first row; an NG
// tray left unattended and a medium whose exchange returns get both rows.
TEST(run_exchange, OtherMediaKeepTheirResetRequest) {
  engine_test::media_switches s;
  s.mode = "Tray-to-TapeOut";
  exchange_machine machine(s);
  ASSERT_EQ(engine_test::tags(io_sinks()), std::vector<std::string>{"TapeOut1"});
  ASSERT_EQ(engine_test::tags(io_ng_sinks()), std::vector<std::string>{"NG1"});
  const auto zero = exchange_machine::camera_at(kZero);
  auto probe = probe_kio::make("Probe1");

  struct row {
    const char* what;
    std::function<std::shared_ptr<CKio>()> medium;
    exchange_fn exchange;
    bool ng_unattended;
    std::string event;
    std::optional<std::string> replace;  // the request to replace the medium, when it is raised
  };
  const std::vector<row> rows = {
      {"tape output", [] { return io_sinks().front(); }, brave_sink_exchange, true, "sink exchange",
       "Please replace the TapeOut1 with a new one."},
      {"manual tray as source", [] { return ka_tray(); }, brave_source_exchange, true, "source exchange",
       "Please replace the Tray with a new one."},
      {"manual tray as sink", [] { return ka_tray(); }, brave_sink_exchange, true, "sink exchange",
       "Please replace the Tray with a new one."},
      {"NG tray attended", [] { return io_ng_sinks().front(); }, brave_sink_exchange, false, "sink exchange",
       "Please replace the NG1 with a new one."},
      {"NG tray unattended", [] { return io_ng_sinks().front(); }, brave_sink_exchange, true, "sink exchange",
       std::nullopt},
      {"test source", [&] { return probe; }, brave_source_exchange, true, "source exchange", std::nullopt},
  };
  for (const bool instant : {true, false}) {
    machine_conf.automatic_instant_refresh = instant;
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(r.what) + (instant ? ", instant refresh" : ", refresh after"));
      machine_conf.ng_unattended = r.ng_unattended;
      sqlite_rows(db_s_handle(), "delete from event;");
      exchange_machine::camera_at(kAway);
      const auto medium = r.medium();
      ASSERT_TRUE(medium);
      medium->Clear_Reset();
      medium->count_set(2);

      const raised e = catch_botex([&] { r.exchange(medium); });

      EXPECT_TRUE(medium->Wait_Reset());
      EXPECT_EQ(medium->count_get(), 2) << "reset only at the next cycle";
      const auto written = exchange_row(r.event, "2024-03-01 00:00:00", medium->KioTag());
      if (r.replace) {
        EXPECT_EQ(e.code, BE_GENERIC);
        EXPECT_EQ(e.info, *r.replace);
        EXPECT_EQ(journal_rows(), sqlite_rows_t{written});
      } else {
        EXPECT_FALSE(e.thrown) << e.info;
        EXPECT_EQ(journal_rows(), (sqlite_rows_t{written, written}));
      }
    }
  }
  // What the test source saw when its exchange was called: the head parked, the request set,
  // the first row written.
  EXPECT_EQ(probe->calls, 2);
  EXPECT_EQ(std::make_pair(probe->seen_x, probe->seen_y), zero);
  EXPECT_TRUE(probe->seen_reset_request);
  EXPECT_EQ(probe->seen_rows, 1u);
}

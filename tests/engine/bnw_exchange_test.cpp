// The exchange sequence and the pack conversion's exchange steps: the order of the reset
// request, the head's move, the journal rows and the medium's own exchange; what an automatic
// tray gets reset; and what a failing step leaves behind.
#include "engine/bnw_exchange.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/bnw_packconv.h"
#include "exchange_fixture.h"
#include "machine/ka_avatar.h"
#include "media/kio_automatic_tray.h"
#include "records/db_s.h"
#include "support/expect.h"
#include "support/sqlite_rows.h"

using namespace exchange_test;
using namespace std::chrono_literals;

TEST(engine_exchange, TheStepsRunInOrderAndJournalTheExchangeTwice) {
  exchange_machine machine;
  const auto zero = exchange_machine::camera_at(kZero);
  const auto away = exchange_machine::camera_at(kAway);
  ASSERT_NE(zero, away);

  struct row {
    const char* what;
    std::function<void(const std::shared_ptr<CKio>&)> exchange;
    std::string event;
  };
  const std::vector<row> rows = {
      {"pack conversion sink", smoking_sink_exchange, "sink exchange"},
      {"pack conversion source", smoking_source_exchange, "source exchange"},
      // Told to reset an automatic tray, the sequence still leaves any other medium alone.
      {"tray reset asked", [](const std::shared_ptr<CKio>& m) { bnw_exchange(m, "x", autotray_reset::after); }, "x"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    sqlite_rows(db_s_handle(), "delete from event;");
    exchange_machine::camera_at(kAway);
    auto medium = probe_kio::make("Out'1 -- x");
    medium->clock = &machine.clock;
    medium->takes = 7s;
    const auto started = machine.clock.now();

    r.exchange(medium);

    // When the medium's exchange ran, the reset was requested, the head parked and one row
    // written; the second row carries the time the exchange returned.
    EXPECT_EQ(medium->calls, 1);
    EXPECT_TRUE(medium->seen_reset_request);
    EXPECT_EQ(std::make_pair(medium->seen_x, medium->seen_y), zero);
    EXPECT_EQ(medium->seen_rows, 1u);
    EXPECT_EQ(journal_rows(), (sqlite_rows_t{exchange_row(r.event, "2024-03-01 00:00:00", "Out'1 -- x"),
                                            exchange_row(r.event, "2024-03-01 00:00:07", "Out'1 -- x")}));
    // Only an automatic tray is ever reset here.
    EXPECT_TRUE(medium->Wait_Reset());
    EXPECT_EQ(machine.clock.now() - started, 7s);
    machine.clock.advance(-7s);
  }
}

// The pack conversion leaves an automatic tray's reset to its run's next refresh: the tray is
// exchanged, nothing on it is reset and the request stays.
TEST(engine_exchange, PackConversionResetsNoAutomaticTray) {
  engine_test::media_switches s;
  s.tray_inf_io = true;
  exchange_machine machine(s);
  const std::shared_ptr<CKio> tray = ka_tray();
  ASSERT_TRUE(std::dynamic_pointer_cast<CAutoTray>(tray));
  tray->count_set(5);
  media_test::event_log<KIO_SIG> events(*tray);

  smoking_sink_exchange(tray);

  EXPECT_TRUE(tray->Wait_Reset());
  EXPECT_EQ(tray->count_get(), 5);
  const auto codes = events.codes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), KS_RESET), 0);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), KS_MOTION_END), 1) << "the tray's own exchange ran";
  EXPECT_EQ(journal_rows(), (sqlite_rows_t{exchange_row("sink exchange", "2024-03-01 00:00:00", "Tray"),
                                          exchange_row("sink exchange", "2024-03-01 00:00:00", "Tray")}));
}

// Whichever step fails, its error goes on and the reset request stays set: the run ends and its
// next start resets the medium. Rows written before the failure stay.
TEST(engine_exchange, AFailingStepEndsTheSequenceAndLeavesTheRequest) {
  {
    // No head: the move fails before anything is journaled.
    media_test::media_env env;
    auto medium = probe_kio::make("Out1");
    EXPECT_TRUE(expect_botex(BE_GENERIC, "Invalid pointer", [&] { smoking_sink_exchange(medium); }));
    EXPECT_TRUE(medium->Wait_Reset());
    EXPECT_EQ(medium->calls, 0);
    EXPECT_TRUE(journal_rows().empty());
    // No medium at all.
    EXPECT_TRUE(expect_botex(BE_GENERIC, "Invalid pointer", [] { smoking_source_exchange(nullptr); }));
  }
  exchange_machine machine;

  // The medium's exchange fails: its first row stays without the second.
  auto failing = probe_kio::make("Out1");
  failing->fails = BE_IO_END;
  EXPECT_TRUE(expect_botex(BE_IO_END, "probe exchange failed", [&] { smoking_sink_exchange(failing); }));
  EXPECT_TRUE(failing->Wait_Reset());
  EXPECT_EQ(journal_rows(), (sqlite_rows_t{exchange_row("sink exchange", "2024-03-01 00:00:00", "Out1")}));

  // The journal refuses the row: the medium is not exchanged.
  sqlite_rows(db_s_handle(), "drop table event;");
  auto unjournaled = probe_kio::make("In1");
  const raised e = catch_botex([&] { smoking_source_exchange(unjournaled); });
  EXPECT_EQ(e.code, BE_SQLITE);
  EXPECT_NE(e.info.find("no such table: event"), std::string::npos) << e.info;
  EXPECT_EQ(unjournaled->calls, 0);
  EXPECT_TRUE(unjournaled->Wait_Reset());
}

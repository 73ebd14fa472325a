// The exchange checks of the cycle: which medium each exchanges and when, the journal rows,
// the reset request it leaves and the end it gives the run, and the pending reset the next
// pass applies.
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/exchange_fixture.h"
#include "head/ka_head.h"
#include "media/kio_manual_tray.h"
#include "run/brave_seams.h"
#include "run/input_fixture.h"
#include "support/expect.h"
#include "support/log_capture.h"

using namespace input_test;

namespace {

using exchange_test::kAway;
using exchange_test::kZero;

// Calls the exchange checks one by one, without a whole pass, from a table whose rows name a mode,
// a medium, a way to bring it to the state in question and the expected outcome. For each row the
// test prepares a matching machine, clears what earlier rows left, arranges the medium, runs the
// check and compares the raised text, journal rows, reset request and head position. Where a
// request was left, the same check runs again and must apply the reset without a second exchange.
// A separate test adds a sink of an unknown kind.
struct exchange_check_row {
  const char* what;
  std::string mode;
  // A function rather than a pointer, because the medium can be looked up only after the row's
  // machine is in place.
  std::function<std::shared_ptr<CKio>()> medium;  // the medium the row is about
  std::function<void(CKio&)> arrange;
  std::function<void()> check;
  size_t rows;                      // journal rows of `event`
  std::string event;
  std::optional<std::string> end;   // the "info" the run ends with
  // Rows fill these fields by position, so their order matters: a tail of true, true, false, true,
  // false, false, 1 means request left, head parked, no ancillary tray, NG unattended, no stop at
  // full NG, manual tray, one park.
  bool reset_request = false;       // left on the medium
  bool parked = false;              // the head at zero afterwards
  bool ancillary = false;
  bool ng_unattended = true;
  bool stop_at_ng_full = false;
  bool auto_tray = false;           // the main tray is the automatic tray
  int parks = -1;                   // moves of the head's camera to zero (the exchange's and a stop's), where counted
};

// Needs a mode that has such a medium, since front() on an empty list is undefined. The same holds
// for the sink and NG getters.
std::shared_ptr<CKio> first_source() { return io_sources().front(); }
std::shared_ptr<CKio> first_sink() { return io_sinks().front(); }
std::shared_ptr<CKio> first_ng() { return io_ng_sinks().front(); }
std::shared_ptr<CKio> ancillary() { return bnw_ancillary_tray(); }

// Capacity 4 and count 4: equality is enough to call for an exchange. The first table row has a
// count 5 above capacity but does not switch counting on here, and nothing happens.
void counted_and_used_up(CKio& m) {
  m.use_iocap_set(true);
  m.iocap_set(4);
  m.count_set(m.iocap_get());
}
// Sets how many cells can still be picked and how many can still take a chip, independently. With
// 20 cells, left 0 and free 5 put the pick position at 20 and the place position at 15.
void tray(CKio& m, int left, int free) {
  auto* t = dynamic_cast<CManualTray*>(&m);
  // A fatal assertion returns from the enclosing function, so this helper has to return void.
  ASSERT_NE(t, nullptr);
  // What remains plus the pick position gives the number of cells. It must be read before
  // pick_next_set changes both.
  const int cells = static_cast<int>(t->Remnant() + t->pick_next_get());
  t->pick_next_set(cells - left);
  t->place_next_set(cells - free);
}

}  // namespace

TEST(run_exchange_checks, EachCheckExchangesItsMediumOnlyWhenItIsDone) {
  const std::string kTapes = "TapeIn-to-TapeOut";
  const std::string kTrays = "Tray-to-Tray";
  const std::string kTrayTape = "Tray-to-TapeOut";
  const std::vector<exchange_check_row> rows = {
      {"tape input not counting", kTapes, first_source,
       [](CKio& m) { m.count_set(m.iocap_get() + 5); }, brave_check_source_exchange, 0, "source exchange",
       std::nullopt},
      {"tape input counting, used up", kTapes, first_source, counted_and_used_up, brave_check_source_exchange, 1,
       "source exchange", "Please replace the TapeIn1 with a new one.", true, true, false, true, false, false, 1},
      // A tube counts what its cells gave against its capacity.
      {"tube input counting, used up", "TubeIn-to-TubeOut", first_source,
       [](CKio& m) {
         // Capacity 2 and two picks: the count gets to 2 through the picks themselves, with no
         // count_set.
         m.use_iocap_set(true);
         m.iocap_set(2);
         for (int i = 0; i < 2; ++i) m.Pick_Next(m.Pick_Current());
       },
       brave_check_source_exchange, 1, "source exchange", "Please replace the TubeIn1 with a new one.", true, true},
      {"tray to tray with ancillary, a free cell left", kTrays, first_source, [](CKio& m) { tray(m, 0, 1); },
       brave_check_source_exchange, 0, "source exchange", std::nullopt, false, false, true},
      {"tray to tray with ancillary, no cell left", kTrays, first_source, [](CKio& m) { tray(m, 0, 0); },
       brave_check_source_exchange, 1, "source exchange", "Please replace the Tray with a new one.", true, true,
       true},
      {"tray to tray, a chip inside", kTrays, first_source,
       [](CKio& m) {
         tray(m, 0, 5);
         // Nothing is left to pick, but the chip in the socket holds the exchange back. The next
         // row has the same tray without a chip inside and is exchanged.
         load(socket("A1", "M1"));
       },
       brave_check_source_exchange, 0, "source exchange", std::nullopt},
      {"tray to tray, nothing inside", kTrays, first_source, [](CKio& m) { tray(m, 0, 5); },
       brave_check_source_exchange, 1, "source exchange", "Please replace the Tray with a new one.", true, true},
      {"ancillary tray empty, option off", kTrays, ancillary,
       [](CKio& m) {
         tray(m, 0, 0);
         // Overrides the value the loop sets from the row, so the machine has an ancillary tray
         // while the option is off.
         options_set_use_ancillary_tray(false);
       },
       brave_check_ancillary_exchange, 0, "ancillary exchange", std::nullopt, false, false, true},
      {"ancillary tray empty, option on", kTrays, ancillary, [](CKio& m) { tray(m, 0, 0); },
       brave_check_ancillary_exchange, 1, "ancillary exchange", "Please replace the AncTray with a new one.", true,
       false, true},
      {"tape output counting, full", kTapes, first_sink, counted_and_used_up, brave_check_sink_exchange, 1,
       "sink exchange", "Please replace the TapeOut1 with a new one.", true, true},
      {"NG tray full, unattended", kTrayTape, first_ng, [](CKio& m) { tray(m, 0, 0); }, brave_check_ng_full, 2,
       "ng exchange", std::nullopt, true, false, false, true, false, false, 0},
      {"NG tray full, unattended, stop when full", kTrayTape, first_ng, [](CKio& m) { tray(m, 0, 0); },
       brave_check_ng_full, 2, "ng exchange", "Sink(NG1) is full.", true, true, false, true, true, false, 1},
      {"NG tray full, attended", kTrayTape, first_ng, [](CKio& m) { tray(m, 0, 0); }, brave_check_ng_full, 1,
       "ng exchange", "Please replace the NG1 with a new one.", true, false, false, false},
      // The automatic tray exchanges itself, is reset within the check and the run goes on.
      {"automatic tray sink full", kTrays, first_sink, [](CKio& m) { tray(m, 5, 0); }, brave_check_sink_exchange,
       2, "sink exchange", std::nullopt, false, true, false, true, false, true, 1},
      {"automatic tray source used up", kTrayTape, first_source, [](CKio& m) { tray(m, 0, 5); },
       brave_check_autotray_exchange, 2, "source exchange", std::nullopt, false, true, false, true, false, true, 2},
  };
  machine_per_media machine;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Has to come before medium() is called, because the lists it reads belong to the machine
    // prepared here.
    machine.ensure(r.mode, r.ancillary, r.auto_tray);
    fresh_state();
    // A request still pending from an earlier row would make the check apply a reset instead of
    // looking at the state arranged here.
    for (const auto& list : {io_sources(), io_sinks(), io_ng_sinks()})
      for (const auto& m : list)
        if (m) m->Clear_Reset();
    if (const auto a = bnw_ancillary_tray()) a->Clear_Reset();
    options_set_use_ancillary_tray(r.ancillary);
    options_set_automatic_stop_at_ng_full(r.stop_at_ng_full);
    machine_conf.ng_unattended = r.ng_unattended;
    machine_conf.zero_position = kZero;
    // Journal rows are counted per table row, so those of the previous one must go first.
    sqlite_rows(db_s_handle(), "delete from event;");
    const auto zero = exchange_test::exchange_machine::camera_at(kZero);
    // Moved away last, so the check starts with the head off zero and a park shows as a changed
    // position.
    const auto away = exchange_test::exchange_machine::camera_at(kAway);
    const auto medium = r.medium();
    ASSERT_TRUE(medium);

    r.arrange(*medium);
    // Opened after both camera moves above, so the count of CameraTo entries covers the check
    // alone. A row with parks at -1 skips that comparison.
    log_capture log;
    const raised e = catch_botex(r.check);
    if (r.parks >= 0) EXPECT_EQ(log.count("Entered into:CKaHead::CameraTo"), r.parks);

    if (r.end) {
      EXPECT_TRUE(e.thrown);
      EXPECT_EQ(e.info, *r.end);
    } else {
      EXPECT_FALSE(e.thrown) << e.info;
    }
    // One row when the request to replace ends the run during the exchange, two when the exchange
    // returns. The full NG tray with the stop option has two, since its end comes after the
    // exchange is complete.
    EXPECT_EQ(brave_test::event_rows(r.event), r.rows);
    const auto rows_of = sqlite_rows(db_s_handle(), "select type, `from` from event;");
    for (const auto& row : rows_of) EXPECT_EQ(row, (std::vector<std::string>{"session", medium->KioTag()}));
    EXPECT_EQ(medium->Wait_Reset(), r.reset_request);
    const auto head = ka_head();
    // Compares with the positions reached earlier, so a row without a park must leave the head
    // exactly where it was.
    EXPECT_EQ(std::make_pair(head->get_x(), head->get_y()), r.parked ? zero : away);

    // The next pass applies the pending reset and finds the medium fresh.
    if (r.reset_request) {
      options_set_automatic_stop_at_ng_full(false);
      // Opened after the first check, so a reset seen here was made by the second call.
      media_test::event_log<KIO_SIG> signals(*medium);
      const raised again = catch_botex(r.check);
      EXPECT_FALSE(again.thrown) << again.info;
      EXPECT_FALSE(medium->Wait_Reset());
      const auto codes = signals.codes();
      EXPECT_NE(std::find(codes.begin(), codes.end(), KS_RESET), codes.end());
      // The ancillary tray's own check resets it without the update signals.
      if (medium != bnw_ancillary_tray()) EXPECT_NE(std::find(codes.begin(), codes.end(), KS_COUNTER), codes.end());
      // For a request left by hand exchange the count stays at 1; another exchange would have
      // added a row.
      EXPECT_EQ(brave_test::event_rows(r.event), r.rows) << "no second exchange";
    }
  }
}

// A sink of a kind the run does not know ends the run, full or not, without a head move.
TEST(run_exchange_checks, ASinkOfAnotherKindEndsTheRun) {
  input_machine machine;
  // Zero differs from the place the head is moved to next, so a park during the check would be
  // noticed.
  machine_conf.zero_position = kZero;
  const auto away = exchange_test::exchange_machine::camera_at(kAway);
  const bnw_media_t sinks = io_sinks();
  // The probe is added behind the known sink, which is not full, so the raise comes from the kind
  // of the probe and not from an exchange.
  io_sinks_set(engine_test::appended(sinks, exchange_test::probe_kio::make("Probe1")));
  EXPECT_TRUE(expect_botex(BE_GENERIC, "<NOT HERE>", brave_check_sink_exchange));
  // The list is put back before the head is compared; expect_botex has caught the raise, so this
  // line is reached.
  io_sinks_set(sinks);
  const auto head = ka_head();
  EXPECT_EQ(std::make_pair(head->get_x(), head->get_y()), away);
}

// The engine's reset: refused while the engine is busy, otherwise every medium emptied in the
// machine's order, the session closed, the shell told, the fail count and the run stamps reset.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/json_utils.h"
#include "device/ka_device.h"
#include "engine/bnw_engine.h"
#include "engine/bnw_timer.h"
#include "engine_test_util.h"
#include "head/head_fixture.h"
#include "head/ka_nozzle.h"
#include "machine/ka_avatar.h"
#include "media/ka_socket.h"
#include "media/kio_manual_tray.h"
#include "media/kio_reelin.h"
#include "media/kio_trash_tray.h"
#include "records/db_s.h"
#include "records/parcel.h"
#include "records/running.h"
#include "records/session.h"
#include "support/sqlite_rows.h"

using namespace engine_test;

namespace {

// Every event of the machine's media and nozzles, as "<tag>:<code>", in the order raised.
class machine_events {
 public:
  // Connects only to what exists now, so build it after the machine's rebuild and after any setup
  // whose events should not be counted.
  machine_events() {
    for (const auto& [site, device] : ka_devices()) watch(*device, site);
    for (const auto& nozzle : ka_nozzles()) watch_slot(*nozzle, nozzle->GetSlotName());
    for (const auto& trash : ka_trashtrays()) watch(*trash, trash->KioTag());
    // The shared pointers have different static types, and an initializer list needs one, hence
    // the conversion to CKio. A medium the current mode leaves out is null and is skipped.
    for (std::shared_ptr<CKio> m : {std::shared_ptr<CKio>(ka_tray()), std::shared_ptr<CKio>(ka_ancillary_tray()),
                                    std::shared_ptr<CKio>(ka_reelin1()), std::shared_ptr<CKio>(ka_reelin2())})
      if (m) watch(*m, m->KioTag());
  }
  // Locked because a signal handler runs on whichever thread raises the signal.
  void note(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(what);
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // The parts in the order of their first event.
  std::vector<std::string> parts() {
    // Events "NG1:3", "NG1:4", "Tray:3" give {"NG1", "Tray"}: the code after the colon is cut off
    // and later repeats are dropped.
    std::vector<std::string> out;
    for (const auto& e : events()) {
      const std::string part = e.substr(0, e.find(':'));
      if (std::find(out.begin(), out.end(), part) == out.end()) out.push_back(part);
    }
    return out;
  }
  // Matches the whole "<tag>:<code>" text, not a prefix.
  bool has(const std::string& event) {
    const auto all = events();
    return std::find(all.begin(), all.end(), event) != all.end();
  }

 private:
  void watch(CKio& medium, const std::string& tag) {
    // The handler keeps `this`, so the recorder must stay at one address while connected.
    conns_.emplace_back(medium.sig.connect([this, tag](sig_s<KIO_SIG> e) { note(tag + ":" + std::to_string(e.code)); }));
  }
  void watch_slot(CSlot& slot, const std::string& name) {
    conns_.emplace_back(slot.sig.connect([this, name](sig_s<SLOT_SIG> e) { note(name + ":" + std::to_string(e.code)); }));
  }
  std::mutex mutex_;
  std::vector<std::string> events_;
  // Declared last, so destroyed first: the handlers are disconnected before the event list and
  // mutex they use go away.
  std::vector<boost::signals2::scoped_connection> conns_;
};

}  // namespace

TEST(engine_reset, EveryMediumIsEmptiedInTheMachinesOrderAndTheRunStampsRestart) {
  struct row {
    media_switches s;
    std::vector<std::string> after_nozzles;  // the trays and tapes, in reset order
  };
  // The first mode brings two tape inputs, the second the ancillary tray, so the tail of the
  // expected order differs.
  const std::vector<row> rows = {
      {{"TapeIn-to-Tray"}, {"NG1", "Tray", "TapeIn1", "TapeIn2"}},
      {{"Tray-to-Tray", true}, {"NG1", "Tray", "AncTray"}},
  };
  engine_machine machine(rows[0].s);
  head_test::manual_clock clock;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.s.mode);
    machine.rebuild(r.s);
    Json::Value request;
    ASSERT_TRUE(json_parse(R"({"name": "s", "info": null, "qty": 10})", request));
    session_new(request);
    // Gives the reset a row to delete; otherwise the empty-table check below would prove nothing.
    sqlite3_exec(db_s_handle(), "INSERT INTO embed_waiting_info (embed, pid, loc, done) VALUES (1, 1, 'x', 0)", nullptr,
                 nullptr, nullptr);
    global_fail_in_row.store(5);
    const auto nozzles = ka_nozzles();
    // Only the second nozzle carries a parcel, so it is the only nozzle expected among the events.
    nozzles[1]->Load(CParcel().id());
    // Puts the devices in use out of their initial order; the assertion makes sure the later
    // equality can only come from the reset.
    io_devices_in_use_rotate();
    ASSERT_NE(tags(io_devices_in_use()), tags(io_devices()));
    clock.advance(std::chrono::hours(1));
    machine_events seen;
    int probes = 0;
    // Recorded under the part name "probe" so it takes its place in the same order as the media,
    // with the session's state at that moment.
    boost::signals2::scoped_connection probe_watch = auto_probe_signal.connect([&] {
      seen.note("probe:" + std::string(session_current() ? "session open" : "no session"));
      ++probes;
    });

    // Starts from a cleared semaphore, so the BNW_STOP expected below is set by the reset.
    bnw_semaphore_clear();
    EXPECT_TRUE(bnw_reset());
    probe_watch.disconnect();

    std::vector<std::string> order = {"A1", "A2", "B1", "B2", "C1", "C2", "D1", "D2", "Nozzle2"};
    order.insert(order.end(), r.after_nozzles.begin(), r.after_nozzles.end());
    order.push_back("probe");
    EXPECT_EQ(seen.parts(), order);
    for (const auto& tray : {"NG1", "Tray"}) {
      EXPECT_TRUE(seen.has(std::string(tray) + ":" + std::to_string(KS_RESET))) << tray;
      EXPECT_TRUE(seen.has(std::string(tray) + ":" + std::to_string(KS_COUNTER))) << tray;
    }
    EXPECT_TRUE(seen.has("probe:no session"));
    EXPECT_EQ(probes, 1);
    EXPECT_FALSE(nozzles[1]->Payload());
    EXPECT_FALSE(session_current());
    EXPECT_TRUE(sqlite_rows(db_s_handle(), "SELECT embed FROM embed_waiting_info").empty());
    EXPECT_EQ(global_fail_in_row.load(), 0);
    EXPECT_EQ(bnw::bnw_semaphore.load(), BNW_STOP);
    EXPECT_EQ(tags(io_devices_in_use()), tags(io_devices()));
    // Start and stop must carry the same stamp, compared first as stored text, then as times.
    const std::string now = running_get_string("bnw_last_start", "");
    EXPECT_EQ(running_get_string("bnw_last_stop", ""), now);
    EXPECT_EQ(boost::posix_time::to_simple_string(get_bnw_last_start()).substr(0, 11), "2024-Mar-01");
    EXPECT_EQ(get_bnw_last_stop(), get_bnw_last_start());
  }
}

TEST(engine_reset, RefusedWhileARunIsOnAndTouchesNothing) {
  engine_machine machine;
  const auto nozzles = ka_nozzles();
  nozzles[0]->Load(CParcel().id());
  // `entered` reports that the run's body has begun; `hold` keeps it there, so the engine is
  // surely busy during the refused reset.
  gate hold, entered;
  ASSERT_TRUE(start("cali", [&] {
    entered.open();
    hold.wait();
  }));
  ASSERT_TRUE(entered.wait());
  EXPECT_FALSE(bnw_reset());
  // Still 0: a refused reset does not leave a stop behind for the run in progress.
  EXPECT_EQ(bnw::bnw_semaphore.load(), 0);
  EXPECT_TRUE(nozzles[0]->Payload());
  // Must come before bnw_release, as the run's body cannot return while this gate is shut.
  hold.open();
  bnw_release();
  // The same call now succeeds and empties the nozzle, so the earlier refusal was due to the run
  // alone.
  EXPECT_TRUE(bnw_reset());
  EXPECT_FALSE(nozzles[0]->Payload());
}

// Programmer sockets: result booking, the counters, hunger, and a socket whose device is gone.
#include <thread>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "media/ka_socket.h"
#include "options/options.h"
#include "records/parcel.h"
#include "media_fixture.h"

using namespace media_test;

namespace {

// Books results on two sockets of one device and checks the pass and fail counts, the socket's own
// row of fails and global_fail_in_row, which all sockets share. A booking needs a parcel in the
// socket, so most tests call fresh_chip before SetResult. The later tests take the device away, or
// book from several threads while another reads the counters.
class sockets : public media {
 protected:
  void SetUp() override {
    options_set_machine_io_label("S1");
    options_set_machine_io_model("M8");
    // The counter belongs to no socket, so new sockets do not reset it and a former test's fails
    // would carry over.
    global_fail_in_row = 0;
  }
  // Must stand before the sockets, since members are initialised in this order and both sockets
  // are built from it.
  std::shared_ptr<test_kio> device = test_kio::make("A1", "Device");
  CSocket m1{device, "M1"};
  CSocket m2{device, "M2"};
};

struct counts {
  int32_t pass, fail, fail_in_row;
  bool operator==(const counts&) const = default;
};
// Found by GoogleTest through the argument type, so a failed comparison prints the three numbers
// instead of raw bytes.
void PrintTo(const counts& c, std::ostream* os) { *os << "{" << c.pass << ", " << c.fail << ", " << c.fail_in_row << "}"; }
counts counts_of(const CSocket& s) { return {s.pass_count(), s.fail_count(), s.fail_in_row()}; }

// Empties the socket if needed and loads a new, unbooked parcel.
int64_t fresh_chip(CSocket& s) {
  if (s.Payload()) s.Unload();
  return load_new_parcel(s);
}

}  // namespace

TEST_F(sockets, RefusedBookingsChangeNothing) {
  event_log<SLOT_SIG> events(m1);
  raised r = catch_botex([&] { m1.SetResult(0); });
  EXPECT_EQ(r.code, BE_GENERIC);
  EXPECT_EQ(r.info, "no parcel found inside the socket: M1");

  const int64_t id = fresh_chip(m1);
  m1.SetResult(0);
  device->clear();
  events.clear();
  // The parcel already has result 0, and only a result below zero may be booked over. The code 0
  // in the message is the one already there, not the refused 4.
  r = catch_botex([&] { m1.SetResult(4); });
  EXPECT_EQ(r.code, BE_GENERIC);
  EXPECT_EQ(r.info, "Socket: M1, code: 0, parcel: " + std::to_string(id) + ". code should be less than zero.");
  EXPECT_EQ(counts_of(m1), (counts{1, 0, 0}));
  EXPECT_EQ(global_fail_in_row, 0);
  EXPECT_EQ(CParcel(id).status_code(), 0);
  EXPECT_TRUE(events.events().empty());
  EXPECT_TRUE(device->updates().empty());
}

TEST_F(sockets, CountersFollowTheBookings) {
  struct row {
    const char* what;
    std::function<void(CSocket&, CSocket&)> act;
    counts m1;
    int32_t global;
  };
  // Takes a new chip each time, because one booked with zero or more would refuse the next result.
  auto book = [](CSocket& s, int32_t code) {
    fresh_chip(s);
    s.SetResult(code);
  };
  const std::vector<row> rows = {
      {"a pass after three fails",
       [&](CSocket& a, CSocket&) {
         // The codes 1, 2 and 3 bring both rows to 3, then the 0 adds a pass and sets both back to
         // 0, while the fail count stays at 3.
         for (int code : {1, 2, 3, 0}) book(a, code);
       },
       {1, 3, 0}, 0},
      {"fails on two sockets add up", [&](CSocket& a, CSocket& b) { book(a, 1), book(b, -2); }, {0, 1, 1}, 2},
      {"a pass on any socket ends the row",
       [&](CSocket& a, CSocket& b) {
         // The two fails bring the shared row to 2. The pass on b ends that row and b's own, but a
         // keeps its row of 1.
         book(a, 1), book(b, 1), book(b, 0);
       },
       {0, 1, 1}, 0},
      {"-5 is a fail that can be booked again",
       [&](CSocket& a, CSocket&) {
         fresh_chip(a);
         a.SetResult(-5);
         a.SetResult(-5);
         a.SetResult(0);
       },
       {1, 2, 0}, 0},
      {"Use(true) ends the socket's row", [&](CSocket& a, CSocket&) { book(a, 1), book(a, 1), a.Use(true); }, {0, 2, 0}, 2},
      {"Use(false) ends the socket's row", [&](CSocket& a, CSocket&) { book(a, 1), a.Use(false); }, {0, 1, 0}, 1},
      {"clear on an empty socket", [&](CSocket& a, CSocket&) { book(a, 0), book(a, 3), a.Unload(), a.clear(); },
       {0, 0, 0}, 1},
      {"clear on a socket holding a chip", [&](CSocket& a, CSocket&) { book(a, 3), a.clear(); }, {0, 0, 0}, 1},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    ++n;
    // A new device tag gives the sockets new holder names, so no chip from the former row is found
    // in them.
    auto dev = test_kio::make("D" + std::to_string(n));
    CSocket a(dev, "M1"), b(dev, "M2");
    global_fail_in_row = 0;
    r.act(a, b);
    EXPECT_EQ(counts_of(a), r.m1);
    EXPECT_EQ(global_fail_in_row, r.global);
  }
}

TEST_F(sockets, ClearEmptiesTheSocketButKeepsHungerAndTheGlobalRow) {
  const int64_t id = fresh_chip(m1);
  m1.SetResult(7);
  m1.hunger_set(3);
  m1.clear();
  EXPECT_EQ(m1.Payload(), nullptr);
  // Clearing unloads the chip, yet its id stays readable as the last payload.
  EXPECT_EQ(m1.LastPayload(), id);
  EXPECT_EQ(m1.hunger(), 3);
  EXPECT_EQ(global_fail_in_row, 1);
}

TEST_F(sockets, LastResultAndUnprocessedChips) {
  EXPECT_EQ(m1.last_result(), -1);
  EXPECT_TRUE(m1.payload_unprocessed_p());
  fresh_chip(m1);
  // A chip without a booking reads -1, just like an empty socket.
  EXPECT_EQ(m1.last_result(), -1);
  EXPECT_TRUE(m1.payload_unprocessed_p());
  m1.SetResult(-5);
  EXPECT_EQ(m1.last_result(), -5);
  // A chip booked with -5 counts as processed although it can still be booked again, as the 12
  // below shows.
  EXPECT_FALSE(m1.payload_unprocessed_p());
  m1.SetResult(12);
  EXPECT_EQ(m1.last_result(), 12);
}

TEST_F(sockets, HungerStartsAtTheResetValue) {
  EXPECT_EQ(m1.hunger(), 32767);
  m1.hunger_incr();
  // One step past 32767 gives 32768, so the counter does not wrap at 16 bits.
  EXPECT_EQ(m1.hunger(), 32768);
  m1.hunger_reset();
  EXPECT_EQ(m1.hunger(), 32767);
  m1.hunger_set(0);
  m1.hunger_incr();
  EXPECT_EQ(m1.hunger(), 1);
}

TEST_F(sockets, PositionWithTheStoredCoordinatesDoesNothing) {
  event_log<SLOT_SIG> events(m1);
  m1.set_org(1, 2, 3);
  EXPECT_EQ(settings_get_text("A1_M8_M1.ord&S1", "<none>"), "1.000 2.000 3.000");
  settings_put_text("A1_M8_M1.ord&S1", "9 9 9");
  m1.set_org(ka_point_t(1, 2, 3));
  EXPECT_EQ(settings_get_text("A1_M8_M1.ord&S1", "<none>"), "9 9 9");
  // The log was opened before the first set_org, so neither the position that was stored nor the
  // repeated one raised an event. A CSlot_p announces both.
  EXPECT_TRUE(events.events().empty());
  EXPECT_TRUE(device->updates().empty());

  m1.load_from_db();
  EXPECT_EQ(position_of(m1), "9.000 9.000 9.000");
}

TEST_F(sockets, ASocketWhoseDeviceIsGoneRefusesItsKeyedOperations) {
  const int64_t id = fresh_chip(m1);
  // Drops the fixture's reference and with it the device; the socket does not keep it alive.
  device.reset();
  const std::string text = "socket(A1$M1) has no device any more.";
  for (const auto& [what, call] : std::vector<std::pair<const char*, std::function<void()>>>{
           {"node_name", [&] { m1.node_name(); }},
           {"Use", [&] { m1.Use(false); }},
           {"Used", [&] { m1.Used(); }},
           {"Sync_Used", [&] { m1.Sync_Used(); }},
           {"set_org", [&] { m1.set_org(1, 2, 3); }},
           {"load_from_db", [&] { m1.load_from_db(); }}}) {
    const raised r = catch_botex(call);
    EXPECT_EQ(r.code, BE_GENERIC) << what;
    EXPECT_EQ(r.info, text) << what;
  }
  EXPECT_EQ(position_of(m1), "0.000 0.000 0.000");
  // No fallback to the bare socket name, which every device's M1 would share.
  EXPECT_EQ(settings_get_int("M1.Used", -9), -9);
  EXPECT_EQ(settings_get_text("M1.ord", "<none>"), "<none>");

  // What the holder name alone decides keeps working.
  m1.SetResult(2);
  EXPECT_EQ(m1.fail_count(), 1);
  EXPECT_EQ(m1.Unload(), id);
  m1.Load(id);
  m1.clear();
  EXPECT_EQ(m1.Payload(), nullptr);
}

TEST_F(sockets, BookingsFromManyThreadsAreAllCounted) {
  constexpr int k_threads = 6;
  constexpr int k_bookings = 300;
  std::vector<std::unique_ptr<CSocket>> own;
  for (int i = 0; i < k_threads; ++i) {
    own.push_back(std::make_unique<CSocket>(device, "S" + std::to_string(i)));
    fresh_chip(*own.back());
  }
  // Loading the chips told the device as well; without this the totals at the end would be too
  // high.
  device->clear();

  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < k_threads; ++i)
    threads.emplace_back([&, i] {
      for (int n = 0; n < k_bookings; ++n) {
        // A result below zero may be booked again, so one chip serves all 300 bookings of its
        // thread.
        own[i]->SetResult(-5);
        m1.hunger_incr();  // one socket shared by all
      }
    });
  // The run and the status report read the counters meanwhile.
  std::thread reader([&] {
    while (!done) {
      for (const auto& s : own) EXPECT_LE(s->fail_in_row(), k_bookings);
      EXPECT_LE(global_fail_in_row.load(), k_threads * k_bookings);
      (void)m1.hunger();
    }
  });
  for (auto& t : threads) t.join();
  // Set only after the booking threads have ended, so the reader goes on for as long as they are
  // counting.
  done = true;
  reader.join();

  for (const auto& s : own) {
    EXPECT_EQ(counts_of(*s), (counts{0, k_bookings, k_bookings}));
    EXPECT_EQ(s->last_result(), -5);
  }
  // The sockets have 300 fails each, but the shared counter has to reach 6 * 300 = 1800 with no
  // increment lost between threads.
  EXPECT_EQ(global_fail_in_row, k_threads * k_bookings);
  EXPECT_EQ(m1.hunger(), 32767 + k_threads * k_bookings);
  // The count equals the bookings alone, so hunger_incr tells the device nothing.
  EXPECT_EQ(device->updates().size(), static_cast<size_t>(k_threads * k_bookings));
  EXPECT_EQ(device->events.events().size(), static_cast<size_t>(k_threads * k_bookings));
}

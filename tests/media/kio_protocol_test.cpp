// The pick and place protocol of the medium base: current slots, advancing with the wrap,
// counts and end tests, reset, persistence of counter and cursors, and concurrent advances.
#include <functional>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "media/ka_slot.h"
#include "media_fixture.h"
#include "records/parcel.h"
#include "records/running.h"
#include "support/sqlite_rows.h"

using namespace media_test;

namespace {

struct protocol_case {
  const char* what;
  std::string name;
  int cells;
  int64_t pick, place, count;
  int capacity;
  std::optional<std::string> do_not_touch;  // a slot marked do_not_touch before the call
  // The call; its answer as text, or the botex "info" it raises.
  std::function<std::string(CKio&)> call;
  std::string answer;
  std::string error;
  int64_t pick_after, place_after, count_after;
};

std::string ends(CKio& k) { return fmt::format("{} {} {}", k.Unoccupied(), k.Pick_Endp(), k.Place_Endp()); }
std::string name_of(const std::shared_ptr<CSlot>& s) { return s->GetSlotName(); }

}  // namespace

TEST_F(media, TheProtocolAnswersFromTheCounterAndTheCursors) {
  const std::vector<protocol_case> cases = {
      {"three picks from 0 walk round 3 slots", "K", 3, 0, 0, 0, 0, {},
       [](CKio& k) {
         std::string cursors;
         for (int i = 0; i < 3; ++i) {
           k.Pick_Next(nullptr);
           cursors += std::to_string(k.pick_next_get());
         }
         return cursors;
       },
       "120", "", 0, 0, 3},
      {"places wrap on their own cursor", "K", 3, 1, 2, 4, 0, {}, [](CKio& k) { k.Place_Next(nullptr); return std::string(); },
       "", "", 1, 0, 5},
      {"the current slots are found in slot order", "K", 3, 2, 1, 0, 0, {},
       [](CKio& k) { return name_of(k.Pick_Current()) + name_of(k.Place_Current()); }, "Cell3Cell2", "", 2, 1, 0},
      {"cursor 5 on 3 slots", "K", 3, 5, 0, 0, 0, {}, [](CKio& k) { return name_of(k.Pick_Current()); }, "",
       "logic error: [pick]", 5, 0, 0},
      {"cursor -1 on 3 slots", "K", 3, -1, 0, 0, 0, {}, [](CKio& k) { return name_of(k.Pick_Current()); }, "",
       "logic error: [pick]", -1, 0, 0},
      {"cursor 5 on 3 slots starts again at the next pick", "K", 3, 5, 0, 0, 0, {},
       [](CKio& k) { k.Pick_Next(nullptr); return name_of(k.Pick_Current()); }, "Cell1", "", 0, 0, 1},
      {"cursor -1 on 3 slots starts again at the next pick", "K", 3, -1, 0, 0, 0, {},
       [](CKio& k) { k.Pick_Next(nullptr); return name_of(k.Pick_Current()); }, "Cell1", "", 0, 0, 1},
      {"a cursor still negative after the step is taken as unsigned", "K", 3, -3, 0, 0, 0, {},
       [](CKio& k) { k.Pick_Next(nullptr); return name_of(k.Pick_Current()); }, "Cell1", "", 0, 0, 1},
      {"no slots to place into", "MT", 0, 0, 0, 0, 0, {}, [](CKio& k) { return name_of(k.Place_Current()); }, "",
       "logic error at kio (MT): [place]", 0, 0, 0},
      {"place cursor past the end", "MT", 2, 0, 2, 0, 0, {}, [](CKio& k) { return name_of(k.Place_Current()); }, "",
       "logic error at kio (MT): [place]", 0, 2, 0},
      {"do_not_touch at the pick cursor", "K", 3, 1, 0, 0, 0, "Cell2", [](CKio& k) { return name_of(k.Pick_Current()); },
       "", "do_not_touch logic error: [pick]", 1, 0, 0},
      {"do_not_touch at the place cursor", "K", 3, 0, 2, 0, 0, "Cell3",
       [](CKio& k) { return name_of(k.Place_Current()); }, "", "do_not_touch logic error: [place]", 0, 2, 0},
      {"do_not_touch elsewhere", "K", 3, 0, 0, 0, 0, "Cell2", [](CKio& k) { return name_of(k.Pick_Current()); }, "Cell1",
       "", 0, 0, 0},
      {"a fresh medium is empty and full", "K", 3, 0, 0, 0, 0, {}, ends, "0 true true", "", 0, 0, 0},
      {"capacity 10, counter 10", "K", 3, 0, 0, 10, 10, {}, ends, "0 true true", "", 0, 0, 10},
      {"capacity 10, counter 11", "K", 3, 0, 0, 11, 10, {}, ends, "-1 true true", "", 0, 0, 11},
      {"capacity 10, counter 4", "K", 3, 0, 0, 4, 10, {},
       [](CKio& k) { return fmt::format("{} {} {} {}", ends(k), k.Remnant(), k.Taken(), k.Occupied()); },
       "6 false false 6 4 4", "", 0, 0, 4},
      {"skips change nothing", "K", 3, 1, 2, 4, 0, {},
       [](CKio& k) {
         k.Pick_Skip(k.Pick_Current());
         k.Place_Skip(k.Place_Current());
         return std::string();
       },
       "", "", 1, 2, 4},
      {"the brackets answer 0", "K", 3, 1, 2, 4, 0, {},
       [](CKio& k) {
         k.Begin();
         return fmt::format("{}{}{}{}{}{}{}{}{}{}{}", k.Open(), k.BeginPick(), k.BeginCellPick(0, "Cell1"),
                            k.EndCellPick(0, "Cell1"), k.AfterCellPick(0, "Cell1"), k.EndPick(), k.BeginPlace(),
                            k.BeginCellPlace(1, "Cell2"), k.EndCellPlace(1, "Cell2"), k.AfterCellPlace(1, "Cell2"),
                            k.EndPlace());
       },
       "00000000000", "", 1, 2, 4},
      {"no exchange on the base medium", "K", 3, 1, 2, 4, 0, {}, [](CKio& k) { k.eXchng(); return std::string(); }, "",
       "eXchng", 1, 2, 4},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto k = test_kio::make(fmt::format("Proto{}", ++n), c.name);
    k->cells = c.cells;
    k->conf_load();
    k->pick_next_set(c.pick);
    k->place_next_set(c.place);
    k->count_set(c.count);
    k->iocap_set(c.capacity);
    if (c.do_not_touch) k->GetSlotMap().at(*c.do_not_touch)->do_not_touch_set(true);
    k->clear();

    std::string answer;
    const raised r = catch_botex([&] { answer = c.call(*k); });
    EXPECT_EQ(r.info, c.error);
    if (r.thrown) EXPECT_EQ(r.code, BE_GENERIC);
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(k->pick_next_get(), c.pick_after);
    EXPECT_EQ(k->place_next_get(), c.place_after);
    EXPECT_EQ(k->count_get(), c.count_after);
    EXPECT_EQ(k->iocap_get(), c.capacity);
    EXPECT_TRUE(k->events.events().empty());
  }
}

TEST_F(media, TheAddOneOperationsCountOnTheStoredValues) {
  auto k = test_kio::make("Adder");
  EXPECT_EQ(k->count_incr(), 1);
  EXPECT_EQ(k->pick_next_incr(), 1);
  EXPECT_EQ(k->pick_next_incr(), 2);  // no wrap here: only Pick_Next wraps
  EXPECT_EQ(k->place_next_incr(), 1);
  EXPECT_EQ(running_get_int("Adder.count", -5), 1);
  EXPECT_EQ(running_get_int("Adder.Pick_Next", -5), 2);
  EXPECT_EQ(running_get_int("Adder.Place_Next", -5), 1);
}

TEST_F(media, ResetEmptiesTheSlotsAndRewindsButKeepsTheCapacity) {
  auto tray = test_kio::make("Tray", "MT");
  tray->cells = 11;
  tray->conf_load();
  const auto& map = tray->GetSlotMap();
  const int64_t first = load_new_parcel(*map.at("Cell2"));
  const int64_t second = load_new_parcel(*map.at("Cell10"));
  CParcel(first).set_status_code(0);
  tray->count_set(7);
  tray->pick_next_set(3);
  tray->place_next_set(2);
  tray->iocap_set(20);
  tray->Next_Reset();
  tray->clear();

  tray->Reset();

  for (const auto& cell : tray->key_cells()) EXPECT_FALSE(cell->Payload()) << cell->GetSlotName();
  EXPECT_EQ(map.at("Cell2")->LastPayload(), first);
  EXPECT_EQ(CParcel(first).status_code(), 0);  // the parcel keeps its record
  EXPECT_EQ(CParcel(second).status_code(), -1);
  // In slot order: Cell10 before Cell2.
  EXPECT_EQ(tray->events.events(), (std::vector<event_t<KIO_SIG>>{{KS_SLOT, SS_PARCEL, "Cell10"},
                                                                   {KS_SLOT, SS_PARCEL, "Cell2"},
                                                                   {KS_RESET, 0, ""}}));
  EXPECT_EQ(tray->count_get(), 0);
  EXPECT_EQ(tray->pick_next_get(), 0);
  EXPECT_EQ(tray->place_next_get(), 0);
  EXPECT_FALSE(tray->Wait_Reset());
  EXPECT_EQ(tray->iocap_get(), 20);
}

TEST_F(media, TheResetRequestIsAPlainFlag) {
  auto tray = test_kio::make("Tray", "MT");
  EXPECT_FALSE(tray->Wait_Reset());
  tray->Next_Reset();
  EXPECT_TRUE(tray->Wait_Reset());
  tray->Clear_Reset();
  EXPECT_FALSE(tray->Wait_Reset());
  EXPECT_TRUE(tray->events.events().empty());
}

TEST_F(media, CounterCursorsAndCapacityCarryOverToANewMedium) {
  {
    auto tube = test_kio::make("TubeIn1");
    tube->cells = 3;
    tube->conf_load();
    tube->Pick_Next(nullptr);
    tube->Place_Next(nullptr);
    tube->Place_Next(nullptr);
    tube->iocap_set(40);
  }
  auto again = test_kio::make("TubeIn1");
  again->cells = 3;
  again->conf_load();
  EXPECT_EQ(again->Taken(), 3);
  EXPECT_EQ(again->Pick_Current()->GetSlotName(), "Cell2");
  EXPECT_EQ(again->Place_Current()->GetSlotName(), "Cell3");
  EXPECT_EQ(again->Unoccupied(), 37);

  running_persist();
  EXPECT_EQ(sqlite_rows(env.records_file(),
                        "SELECT name, value FROM running WHERE name LIKE 'TubeIn1.%' AND name NOT LIKE '%$%' ORDER BY name"),
            (sqlite_rows_t{{"TubeIn1.Fake.iocap", "40"},
                           {"TubeIn1.Pick_Next", "1"},
                           {"TubeIn1.Place_Next", "2"},
                           {"TubeIn1.count", "3"}}));
}

TEST_F(media, StoredRowsFromAnEarlierRunAreWhatANewMediumReads) {
  // Written straight into the table, as a run before a restart left them; nothing has read
  // these names in this process yet.
  sqlite_rows(db_s_handle(),
              "INSERT INTO running (name, value) VALUES ('TubeIn2.count', '5'), ('TubeIn2.Pick_Next', '2'), "
              "('TubeIn2.Place_Next', '1'), ('TubeIn2.Fake.iocap', '12')");
  auto tube = test_kio::make("TubeIn2");
  tube->cells = 3;
  tube->conf_load();
  EXPECT_EQ(tube->Occupied(), 5);
  EXPECT_EQ(tube->Pick_Current()->GetSlotName(), "Cell3");
  EXPECT_EQ(tube->Place_Current()->GetSlotName(), "Cell2");
  EXPECT_EQ(tube->Remnant(), 7);
}

TEST_F(media, TwoThreadsAdvancingOneMediumLoseNoCount) {
  auto tape = test_kio::make("TapeIn1");
  tape->cells = 3;
  tape->conf_load();
  constexpr int k_per_thread = 10000;
  auto picker = [&] {
    for (int i = 0; i < k_per_thread; ++i) tape->Pick_Next(nullptr);
  };
  std::thread a(picker), b(picker);
  // A third thread reads meanwhile, as a status query would.
  std::thread reader([&] {
    for (int i = 0; i < 1000; ++i) {
      const int64_t cursor = tape->pick_next_get();
      EXPECT_TRUE(cursor >= 0 && cursor < 3) << cursor;
      (void)tape->Pick_Current();
    }
  });
  a.join();
  b.join();
  reader.join();
  EXPECT_EQ(tape->Taken(), 2 * k_per_thread);
  EXPECT_EQ(tape->pick_next_get(), (2 * k_per_thread) % 3);

  // The add-one operations hold the same lock.
  std::thread c([&] {
    for (int i = 0; i < k_per_thread; ++i) tape->count_incr();
  });
  for (int i = 0; i < k_per_thread; ++i) tape->Place_Next(nullptr);
  c.join();
  EXPECT_EQ(tape->Taken(), 4 * k_per_thread);
  EXPECT_EQ(tape->place_next_get(), k_per_thread % 3);
}

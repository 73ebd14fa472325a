// Slots: their names and keys, events, used flags, bad marks, positions and height watches.
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "media/ka_slot.h"
#include "media/ka_socket.h"
#include "options/options.h"
#include "records/parcel.h"
#include "records/running.h"
#include "support/gate.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "media_fixture.h"

using namespace media_test;

namespace {

// Drives slots that sit on test_kio media, on no medium, or on one already destroyed, and checks
// what each call leaves in the settings and running stores and which events it raises. The slot's
// own signal is read through timeline or event_log, while the medium keeps a list of the updates
// it was told about. Tests therefore clear that list after their preparation and before the call
// under test. Later tests link slots by height_watch and follow a height from the source to its
// watchers, also while one is being destroyed.
const char* const k_none = "<none>";

std::string text_at(const std::string& key) { return settings_get_text(key, k_none); }

// A code without a case comes back as its number, so a failed comparison still shows which event
// arrived.
std::string sig_name(SLOT_SIG code) {
  switch (code) {
    case SS_NONE: return "SS_NONE";
    case SS_PARCEL: return "SS_PARCEL";
    case SS_RESULT: return "SS_RESULT";
    case SS_POSITION: return "SS_POSITION";
    case SS_USABLE: return "SS_USABLE";
    case SS_STATUS: return "SS_STATUS";
    case SS_STATE: return "SS_STATE";
  }
  return std::to_string(code);
}

// What a slot and its medium raised, in the order it happened: "slot SS_..." for the
// slot's own events ("=value" when not 0), "kio <slot> SS_..." for each KS_SLOT of the medium.
struct timeline {
  // Guards entries, because a signal runs its handlers on whichever thread raises it.
  std::mutex mutex;
  std::vector<std::string> entries;
  // Declared last and so destroyed first: the handlers hold a pointer to this timeline and must be
  // disconnected before entries and mutex go away.
  std::vector<boost::signals2::scoped_connection> conns;

  void push(std::string entry) {
    std::lock_guard<std::mutex> lock(mutex);
    entries.push_back(std::move(entry));
  }
  void watch(CSlot& slot) {
    conns.emplace_back(slot.sig.connect([this](sig_s<SLOT_SIG> e) {
      push("slot " + sig_name(e.code) + (e.value ? "=" + std::to_string(e.value) : ""));
    }));
  }
  void watch(CKio& kio) {
    conns.emplace_back(kio.sig.connect([this](sig_s<KIO_SIG> e) {
      // For KS_SLOT the medium's event carries the slot name in text and the slot's own event code
      // in value, hence the cast back to SLOT_SIG.
      push(e.code == KS_SLOT ? "kio " + e.text + " " + sig_name(static_cast<SLOT_SIG>(e.value))
                             : "kio event " + std::to_string(e.code));
    }));
  }
};

class slots : public media {
 protected:
  // The expected keys below contain both values: a socket M1 on A1 stores its position under
  // A1_M8_M1.ord&S1.
  void SetUp() override {
    options_set_machine_io_label("S1");
    options_set_machine_io_model("M8");
  }
};

}  // namespace

TEST_F(slots, NamesAndKeysFollowTheOwnerAndTheLayout) {
  struct row {
    const char* what;
    std::function<std::shared_ptr<CSlot>()> make;  // keeps what it needs alive through the slot's owner
    std::string holder;
    std::string node;
    std::string used_key;
    std::vector<std::string> ord_keys;   // written by set_org
    std::vector<std::string> not_keys;   // never written
  };
  // Both media stay alive for the whole test, so the rows that capture them describe slots whose
  // owner still exists.
  auto tape = test_kio::make("TapeIn1");
  auto device = test_kio::make("A1");
  const std::vector<row> rows = {
      {"medium cell", [&] { return std::make_shared<CSlot_p>(tape, "Cell3"); }, "TapeIn1$Cell3", "TapeIn1_Cell3",
       "TapeIn1_Cell3.Used", {"TapeIn1_Cell3.ord&*", "TapeIn1_Cell3.ord&S1"}, {"TapeIn1_Cell3.ord", "Cell3.ord"}},
      {"cell of a destroyed medium",
       [] {
         // This medium lives only until the lambda returns. The slot still has its full holder
         // name, TapeIn1$Cell3, but its node name and settings keys shrink to the bare Cell3.
         auto gone = test_kio::make("TapeIn1");
         return std::make_shared<CSlot_p>(gone, "Cell3");
       },
       "TapeIn1$Cell3", "Cell3", "Cell3.Used", {"Cell3.ord"}, {"Cell3.ord&*", "Cell3.ord&S1", "TapeIn1_Cell3.ord"}},
      {"unowned head reference", [] { return std::make_shared<CSlot_p>(nullptr, "Ref"); }, "Ref", "Ref", "Ref.Used",
       {"Ref.ord"}, {"Ref.ord&*", "Ref.ord&S1"}},
      {"dotted node name", [] { return std::make_shared<CSlot_p>(nullptr, "A.B"); }, "A.B", "A.B", "AB.Used",
       {"AB.ord"}, {"A.B.ord", "AB.ord&*"}},
      {"socket", [&] { return std::make_shared<CSocket>(device, "M1"); }, "A1$M1", "A1_M8_M1", "A1_M8_M1.Used",
       {"A1_M8_M1.ord&*", "A1_M8_M1.ord&S1"}, {"A1_M8_M1.ord", "A1_M1.ord&*", "M1.ord"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto slot = r.make();
    slot->Load(7);
    // The payload is kept under the holder name, not the node name. The default of -9 tells a
    // missing key from a stored number.
    EXPECT_EQ(running_get_int(r.holder + ".payload", -9), 7);
    EXPECT_EQ(running_get_int(r.holder + ".last_payload", -9), 7);
    EXPECT_EQ(slot->Unload(), 7);
    EXPECT_EQ(slot->node_name(), r.node);
    slot->Use(false);
    EXPECT_EQ(settings_get_int(r.used_key, -9), 0);
    // Coordinates are stored with three decimals and rounded, so 1234.5678 becomes 1234.568 and -2
    // becomes -2.000.
    slot->set_org(1.5, -2, 1234.5678);
    // A slot with a living owner writes two entries, one for every layout (&*) and one for the
    // current label (&S1). Without an owner it writes only the plain .ord key.
    for (const auto& key : r.ord_keys) EXPECT_EQ(text_at(key), "1.500 -2.000 1234.568") << key;
    for (const auto& key : r.not_keys) EXPECT_EQ(text_at(key), k_none) << key;
  }
}

TEST_F(slots, SocketKeysFollowTheMachineIoModelAtEachCall) {
  auto device = test_kio::make("A1");
  CSocket socket(device, "M1");
  // The socket was built under M8. Its keys are put together at each call, so from here on they
  // carry S4 without a new socket.
  options_set_machine_io_model("S4");
  socket.Load(3);
  socket.Use(false);
  socket.set_org(1, 2, 3);
  EXPECT_EQ(socket.node_name(), "A1_S4_M1");
  EXPECT_EQ(socket.ord_key(), "A1_S4_M1.ord");
  EXPECT_EQ(settings_get_int("A1_S4_M1.Used", -9), 0);
  // Still the default, so Use(false) wrote nothing under the model the socket was built with.
  EXPECT_EQ(settings_get_int("A1_M8_M1.Used", -9), -9);
  EXPECT_EQ(text_at("A1_S4_M1.ord&S1"), "1.000 2.000 3.000");

  options_set_machine_io_model("M8");
  EXPECT_TRUE(socket.Used());  // the other model's flag
  EXPECT_EQ(socket.Unload(), 3);  // the payload keys stay
}

TEST_F(slots, EachOperationRaisesItsEventAndTellsTheMediumOrNot) {
  struct row {
    const char* what;
    std::function<void(CSlot_p&, CSocket&)> prepare;
    std::function<void(CSlot_p&, CSocket&)> act;
    std::vector<std::string> expected;
  };
  auto nothing = [](CSlot_p&, CSocket&) {};
  CSlot_p source(nullptr, "Source");
  // Gives the height_watcher row a source with a height of its own to pass on.
  source.set_org(0, 0, 4);
  // The order inside each expected list counts. Load, Unload and SetResult tell the medium before
  // the slot raises its own event, while Use, MarkBad and update_position do it the other way
  // round. The remaining update calls, height_watcher and set_state stay on the slot. A clear
  // reaches the medium only when there is a chip to unload.
  const std::vector<row> rows = {
      {"Load", nothing, [](CSlot_p& c, CSocket&) { c.Load(5); }, {"kio Cell3 SS_PARCEL", "slot SS_PARCEL"}},
      {"Unload", [](CSlot_p& c, CSocket&) { c.Load(5); }, [](CSlot_p& c, CSocket&) { c.Unload(); },
       {"kio Cell3 SS_PARCEL", "slot SS_PARCEL"}},
      {"Use", nothing, [](CSlot_p& c, CSocket&) { c.Use(false); }, {"slot SS_USABLE", "kio Cell3 SS_USABLE"}},
      {"MarkBad", nothing, [](CSlot_p& c, CSocket&) { c.MarkBad(true); }, {"slot SS_USABLE", "kio Cell3 SS_USABLE"}},
      {"update_position", nothing, [](CSlot_p& c, CSocket&) { c.update_position(); },
       {"slot SS_POSITION", "kio Cell3 SS_POSITION"}},
      {"update_parcel", nothing, [](CSlot_p& c, CSocket&) { c.update_parcel(); }, {"slot SS_PARCEL"}},
      {"update_result", nothing, [](CSlot_p& c, CSocket&) { c.update_result(); }, {"slot SS_RESULT"}},
      {"update_usable", nothing, [](CSlot_p& c, CSocket&) { c.update_usable(); }, {"slot SS_USABLE"}},
      {"update_status", nothing, [](CSlot_p& c, CSocket&) { c.update_status(); }, {"slot SS_STATUS"}},
      {"height_watcher", nothing, [&](CSlot_p& c, CSocket&) { c.height_watcher(0, &source); }, {"slot SS_POSITION"}},
      {"SetResult", [](CSlot_p&, CSocket& s) { load_new_parcel(s); }, [](CSlot_p&, CSocket& s) { s.SetResult(0); },
       {"kio M1 SS_RESULT", "slot SS_RESULT"}},
      {"set_state", nothing, [](CSlot_p&, CSocket& s) { s.set_state(7); }, {"slot SS_STATE=7"}},
      {"clear, empty", nothing, [](CSlot_p&, CSocket& s) { s.clear(); }, {"slot SS_RESULT"}},
      {"clear, holding a chip", [](CSlot_p&, CSocket& s) { load_new_parcel(s); },
       [](CSlot_p&, CSocket& s) { s.clear(); }, {"kio M1 SS_PARCEL", "slot SS_PARCEL", "slot SS_RESULT"}},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Tags of their own, so no chip is left from an earlier row.
    ++n;
    auto tape = test_kio::make("TapeIn" + std::to_string(n));
    auto device = test_kio::make("A" + std::to_string(n));
    CSlot_p cell(tape, "Cell3");
    CSocket socket(device, "M1");
    // Runs before the timeline is connected, so the events of the preparation are not among the
    // entries.
    r.prepare(cell, socket);
    timeline t;
    t.watch(cell);
    t.watch(socket);
    t.watch(*tape);
    t.watch(*device);
    // Forgets what the preparation told the media; otherwise the two tallies at the end would
    // count more than the act itself.
    tape->clear();
    device->clear();
    r.act(cell, socket);
    EXPECT_EQ(t.entries, r.expected);
    // Every KS_SLOT answers one call of sig_slot_update.
    EXPECT_EQ(tape->updates().size() + device->updates().size(),
              tape->events.events().size() + device->events.events().size());
  }
}

TEST_F(slots, UsedFlagAndBadMarkTakeEffectOnlyWhenSynchronised) {
  auto tape = test_kio::make("TapeIn1");
  CSlot_p cell(tape, "Cell3");
  EXPECT_TRUE(cell.Used());  // never written
  EXPECT_TRUE(cell.IsUsed());

  // Use changes the stored flag, which Used reads at once. IsUsed answers from the copy taken by
  // the last Sync_Used, so it lags behind until the next one.
  cell.Use(false);
  EXPECT_FALSE(cell.Used());
  EXPECT_TRUE(cell.IsUsed());
  cell.Sync_Used();
  EXPECT_FALSE(cell.IsUsed());
  cell.Use(true);
  EXPECT_FALSE(cell.IsUsed());
  cell.Sync_Used();
  EXPECT_TRUE(cell.IsUsed());

  // The bad mark works in the same two steps: MarkBad only leaves a request, and IsBad changes
  // when Sync_Bad takes it over, both when setting and when removing the mark.
  cell.MarkBad(true);
  EXPECT_FALSE(cell.IsBad());
  cell.Sync_Bad();
  EXPECT_TRUE(cell.IsBad());
  cell.MarkBad(false);
  EXPECT_TRUE(cell.IsBad());
  cell.Sync_Bad();
  EXPECT_FALSE(cell.IsBad());

  // The used flag is one key for every layout.
  options_set_machine_io_label("S2");
  // Cleared under S2 and read under S1: the key has no layout suffix, unlike the position keys.
  cell.Use(false);
  options_set_machine_io_label("S1");
  EXPECT_FALSE(cell.Used());
}

TEST_F(slots, SettingTheStoredPositionWritesNothingButIsStillAnnounced) {
  auto tape = test_kio::make("TapeIn1");
  CSlot_p cell(tape, "Cell3");
  cell.set_org(ka_point_t(1, 2, 3));
  EXPECT_EQ(text_at("TapeIn1_Cell3.ord&S1"), "1.000 2.000 3.000");

  // Changes the stored texts behind the cell's back. The cell still holds 1 2 3 in memory, and
  // that is what set_org compares with, so a needless write would show up by replacing the nines.
  settings_put_text("TapeIn1_Cell3.ord&*", "9 9 9");
  settings_put_text("TapeIn1_Cell3.ord&S1", "9 9 9");
  tape->clear();
  event_log<SLOT_SIG> events(cell);
  cell.set_org(1, 2, 3);
  EXPECT_EQ(text_at("TapeIn1_Cell3.ord&*"), "9 9 9");
  EXPECT_EQ(text_at("TapeIn1_Cell3.ord&S1"), "9 9 9");
  EXPECT_EQ(events.codes(), std::vector<SLOT_SIG>{SS_POSITION});
  EXPECT_EQ(tape->updates(), (std::vector<test_kio::update>{{"Cell3", SS_POSITION}}));

  // A NaN never equals the stored value, so it is stored.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  cell.set_org(nan, 2, 3);
  EXPECT_TRUE(std::isnan(cell.x()));
  EXPECT_EQ(text_at("TapeIn1_Cell3.ord&S1"), "nan 2.000 3.000");
}

TEST_F(slots, PositionsLoadWithTheDefaultAndTheLayoutFallback) {
  auto jig = test_kio::make("Jig");
  CSlot_p probe(jig, "Probe");
  event_log<SLOT_SIG> events(probe);
  probe.set_org(4, 5, 6);
  // The position went to the &* and &S1 entries, and the load below finds neither, so erasing by
  // the base key takes the layout entries along.
  options_io_erase_text("Jig_Probe.ord");
  probe.load_from_db();
  EXPECT_EQ(position_of(probe), "0.000 0.000 0.000");

  // The layout-wide position serves every layout without one of its own.
  CSlot_p pin(jig, "Pin");
  settings_put_text("Jig_Pin.ord&*", "1 2 3");
  // A tab separates fields as well as a space does.
  settings_put_text("Jig_Pin.ord&S2", "7\t8 9.5");
  pin.load_from_db();
  EXPECT_EQ(position_of(pin), "1.000 2.000 3.000");
  options_set_machine_io_label("S2");
  pin.load_from_db();
  EXPECT_EQ(position_of(pin), "7.000 8.000 9.500");
  // S3 has no entry of its own, so the load goes back to the &* text even though the slot was
  // holding the S2 position.
  options_set_machine_io_label("S3");
  pin.load_from_db();
  EXPECT_EQ(position_of(pin), "1.000 2.000 3.000");

  // Without its medium the cell reads the plain key.
  jig.reset();
  pin.load_from_db();
  EXPECT_EQ(position_of(pin), "0.000 0.000 0.000");
  settings_put_text("Pin.ord", "-1 -2 -3");
  pin.load_from_db();
  EXPECT_EQ(position_of(pin), "-1.000 -2.000 -3.000");

  // Loading raises nothing: the one event is that of set_org.
  EXPECT_EQ(events.codes(), std::vector<SLOT_SIG>{SS_POSITION});
}

TEST_F(slots, AMalformedStoredPositionFailsAndKeepsTheOldOne) {
  auto jig = test_kio::make("Jig");
  CSlot_p probe(jig, "Probe");
  // A good position first, so that each failure below has something to keep.
  settings_put_text("Jig_Probe.ord&S1", "1 2 3");
  probe.load_from_db();
  // Exactly three fields are required. Two neighbouring spaces enclose an empty field, so "1  2 3"
  // counts as four and is refused like "1 2 3 4".
  for (const char* text : {"1 2", "1 2 3 4", "1  2 3", ""}) {
    SCOPED_TRACE(text);
    settings_put_text("Jig_Probe.ord&S1", text);
    const raised r = catch_botex([&] { probe.load_from_db(); });
    EXPECT_EQ(r.code, BE_GENERIC);
    EXPECT_EQ(r.info, "unexpected position conf");
    // A failed load changes no coordinate, not even those that could be read before the error.
    EXPECT_EQ(position_of(probe), "1.000 2.000 3.000");
  }
  // Three fields, one of them empty: the number conversion's own error.
  settings_put_text("Jig_Probe.ord&S1", "1  2");
  EXPECT_THROW(probe.load_from_db(), std::invalid_argument);
  EXPECT_EQ(position_of(probe), "1.000 2.000 3.000");
}

TEST_F(slots, APlainSlotHasNoStoredPosition) {
  auto tray = test_kio::make("Tray");
  CSlot grid(tray, "R1C1");
  // A corner with a real height, so the refusal of height_watcher cannot come from a lacking
  // source.
  CSlot_p corner(tray, "UpperLeftCell");
  corner.set_org(1, 2, 3);
  event_log<SLOT_SIG> events(grid);
  // Removes the update that the corner's set_org sent to the shared medium, since the list must be
  // empty at the end.
  tray->clear();

  for (const auto& [what, call] : std::vector<std::pair<const char*, std::function<void()>>>{
           {"set_org", [&] { grid.set_org(4, 5, 6); }},
           {"persist", [&] { grid.persist(); }},
           {"height_watcher", [&] { grid.height_watcher(0, &corner); }}}) {
    SCOPED_TRACE(what);
    const raised r = catch_botex(call);
    EXPECT_EQ(r.code, BE_GENERIC);
    EXPECT_EQ(r.info, "SLOT / DO NOT CALL THIS.");
    EXPECT_EQ(position_of(grid), "0.000 0.000 0.000");
  }
  // Loading is the one position call here that a plain slot accepts: it does nothing and leaves
  // the zeros in place.
  grid.load_from_db();
  EXPECT_EQ(position_of(grid), "0.000 0.000 0.000");
  EXPECT_TRUE(events.events().empty());
  EXPECT_TRUE(tray->updates().empty());
  EXPECT_EQ(text_at("Tray_R1C1.ord&S1"), k_none);

  auto device = test_kio::make("A1");
  CSocket socket(device, "M1");
  for (const CSlot* s : std::initializer_list<const CSlot*>{&grid, &corner, &socket})
    EXPECT_EQ(s->color_code(), 0) << s->GetSlotName();
}

// The arriving record replaces one the holder still had, which is named in an error line; an
// empty holder takes it without a line.
TEST_F(slots, MovingARecordDropsTheOneTheHolderStillHad) {
  auto tape = test_kio::make("TapeIn1");
  CSlot_p cell(tape, "Cell1");
  CSlot_p holder(nullptr, "Nozzle2");
  for (const bool stale : {true, false}) {
    SCOPED_TRACE(stale ? "holder with a record" : "empty holder");
    const int64_t arriving = load_new_parcel(cell);
    // In the second round the holder is empty and left is 0, so no error line may appear at all.
    const int64_t left = stale ? load_new_parcel(holder) : 0;
    // Opened after both loads, so only lines logged during the move are captured.
    log_capture log;
    slot_move_payload(cell, holder);
    ASSERT_TRUE(holder.Payload());
    EXPECT_EQ(holder.Payload()->id(), arriving);
    EXPECT_FALSE(cell.Payload());
    EXPECT_EQ(log.contains("Found payload inside:Nozzle2:" + std::to_string(left)), stale);
    // Checked without name and number too, so that in the empty case a line about some other
    // record would also fail.
    EXPECT_EQ(log.contains("Found payload inside"), stale);
    // Empties the holder for the next round, which must start without a record.
    holder.Unload();
  }
}

TEST_F(slots, HeightsReachTheWatchingCornersOnly) {
  auto tray = test_kio::make("Tray");
  auto upper_left = std::make_shared<CSlot_p>(tray, "UL");
  auto upper_right = std::make_shared<CSlot_p>(tray, "UR");
  auto lower_right = std::make_shared<CSlot_p>(tray, "LR");
  upper_left->set_org(10, 20, 1);
  upper_right->set_org(30, 20, 1);
  lower_right->set_org(30, 40, 1);
  // Builds a chain in which upper_right watches upper_left, and lower_right watches both of them.
  upper_right->height_watch(upper_left);
  lower_right->height_watch(upper_left);
  lower_right->height_watch(upper_right);
  tray->clear();

  upper_left->set_org(10, 20, 5);
  upper_left->update_height();
  // Only z is taken over from the source; each watcher keeps its own x and y and also writes the
  // new position to its stored entries.
  EXPECT_EQ(position_of(*upper_right), "30.000 20.000 5.000");
  EXPECT_EQ(position_of(*lower_right), "30.000 40.000 5.000");
  EXPECT_EQ(text_at("Tray_UR.ord&S1"), "30.000 20.000 5.000");
  EXPECT_EQ(text_at("Tray_LR.ord&*"), "30.000 40.000 5.000");
  // Only the set_org of the source told the medium.
  EXPECT_EQ(tray->updates(), (std::vector<test_kio::update>{{"UL", SS_POSITION}}));

  // Watching goes one way. The 7 reaches lower_right, which watches this corner, but upper_left
  // stays at 5.
  upper_right->set_org(30, 20, 7);
  upper_right->update_height();
  EXPECT_EQ(lower_right->z(), 7);
  EXPECT_EQ(upper_left->z(), 5);

  // A destroyed watcher is disconnected: the source's signal reaches nothing of it.
  lower_right.reset();
  EXPECT_EQ(upper_left->get_slot_height_update_signal().num_slots(), 1u);
  upper_left->set_org(10, 20, 9);
  upper_left->update_height();
  upper_right->update_height();
  EXPECT_EQ(upper_right->z(), 9);
}

TEST_F(slots, WatchingASlotAgainConnectsNothingMore) {
  auto tray = test_kio::make("Tray");
  auto upper_left = std::make_shared<CSlot_p>(tray, "UL");
  auto upper_right = std::make_shared<CSlot_p>(tray, "UR");
  auto lower_right = std::make_shared<CSlot_p>(tray, "LR");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(upper_right->height_watch(upper_left), 0);
    EXPECT_EQ(lower_right->height_watch(upper_left), 0);
  }
  // Six calls leave two connections, one for each watcher, and a repeated call still returns 0.
  EXPECT_EQ(upper_left->get_slot_height_update_signal().num_slots(), 2u);
  timeline events;
  events.watch(*upper_right);
  upper_left->set_org(1, 2, 6);
  upper_left->update_height();
  // A second connection would have run the watcher twice and added another entry.
  EXPECT_EQ(events.entries, std::vector<std::string>{"slot SS_POSITION"});
  EXPECT_EQ(upper_right->z(), 6);
  // A watched slot that is gone and one made since are told apart.
  upper_left.reset();
  // The new slot has the medium and name of the old one and may even get the same address, so
  // neither is enough to recognise a slot already watched.
  auto again = std::make_shared<CSlot_p>(tray, "UL");
  upper_right->height_watch(again);
  EXPECT_EQ(again->get_slot_height_update_signal().num_slots(), 1u);
}

TEST_F(slots, AWatcherDestroyedDuringAHeightUpdateWaitsForIt) {
  auto tray = test_kio::make("Tray");
  auto source = std::make_shared<CSlot_p>(tray, "UL");
  auto watcher = std::make_shared<CSlot_p>(tray, "UR");
  watcher->height_watch(source);
  // The updating thread opens inside once it is in the watcher's handler, then stays there until
  // the test opens release. This holds the update half done while the other thread destroys the
  // watcher.
  gate inside, release;
  std::atomic<bool> destroyed{false};
  std::atomic<bool> destroyed_during_update{false};
  // The update stops in the watcher's own position event, on the updating thread.
  boost::signals2::connection stop = watcher->sig.connect([&](sig_s<SLOT_SIG> e) {
    if (e.code != SS_POSITION) return;
    inside.open();
    release.pass();
    // Read after the release but still inside the update: true here would mean that the destructor
    // had returned while the watcher was in use.
    destroyed_during_update = destroyed.load();
  });
  source->set_org(0, 0, 4);
  log_capture log;
  std::thread update([&] { source->update_height(); });
  ASSERT_TRUE(inside.wait());
  // Moves the test's reference into the thread, so that the reset there is what runs the
  // destructor. A copy left in the test would keep the watcher alive.
  std::thread destroy([&, w = std::move(watcher)]() mutable {
    w.reset();
    // Set only after reset has returned, and so after the destructor has finished.
    destroyed = true;
  });
  // Either the destructor returned or it waits for the update.
  ASSERT_TRUE(eventually([&] { return destroyed || log.contains("UR: waiting for a height update in progress."); }));
  // The wait above ends on either outcome, so this line makes sure it was the log message and not
  // a finished destructor.
  EXPECT_FALSE(destroyed);
  release.open();
  update.join();
  destroy.join();
  EXPECT_FALSE(destroyed_during_update);
  // Once both threads are through, the destroyed watcher has left no connection on the source.
  EXPECT_EQ(source->get_slot_height_update_signal().num_slots(), 0u);
}

TEST_F(slots, AWatcherThatCannotPersistKeepsItsHeight) {
  auto tray = test_kio::make("Tray");
  auto corner = std::make_shared<CSlot_p>(tray, "UL");
  CSlot grid(tray, "R1C1");
  auto device = test_kio::make("A1");
  CSocket socket(device, "M1");
  socket.set_org(1, 2, 3);
  grid.height_watch(corner);
  socket.height_watch(corner);
  corner->set_org(0, 0, 8);
  // The refusal of the plain slot to persist passes out of update_height to its caller.
  const raised r = catch_botex([&] { corner->update_height(); });
  EXPECT_EQ(r.info, "SLOT / DO NOT CALL THIS.");
  // The height of 8 must not stay in memory when it cannot be stored: the grid keeps 0 and the
  // socket 3.
  EXPECT_EQ(grid.z(), 0);
  EXPECT_EQ(position_of(socket), "1.000 2.000 3.000");
}

TEST_F(slots, OneSlotUsedFromManyThreads) {
  constexpr int k_threads = 6;
  constexpr int k_rounds = 200;
  auto tape = test_kio::make("TapeIn1");
  CSlot_p cell(tape, "Cell3");
  event_log<SLOT_SIG> events(cell);
  std::vector<std::thread> threads;
  for (int i = 0; i < k_threads; ++i)
    threads.emplace_back([&, i] {
      for (int n = 0; n < k_rounds; ++n) {
        // Each round raises two slot events, from MarkBad and update_status, but only MarkBad
        // tells the medium. With 6 threads and 200 rounds that makes 2400 events and 1200 updates.
        cell.MarkBad(i % 2 == 0);
        cell.Sync_Bad();
        (void)cell.IsBad();
        cell.do_not_touch_set(n % 2 == 0);
        cell.update_status();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(events.events().size(), static_cast<size_t>(2 * k_threads * k_rounds));
  EXPECT_EQ(tape->updates().size(), static_cast<size_t>(k_threads * k_rounds));
  EXPECT_FALSE(cell.do_not_touch_get());  // every thread's last write was false
}

// The socket and slot walks of the automatic run on a built machine (tq05a, sockets "M1" ..
// "M8"): which sockets need nothing more before a device runs, which are free or open, whether
// a finished chip may come out now with the room of its output medium shared across one pass,
// whether a device counts as enabled, and slots by name.
#include "run/brave_walks.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/ka_device.h"
#include "engine/bnw_engine.h"
#include "engine/engine_test_util.h"
#include "head/ka_nozzle.h"
#include "lua/scriptify.h"
#include "machine/ka_avatar.h"
#include "media/kio_manual_tray.h"
#include "media/kio_reelout.h"
#include "records/parcel.h"
#include "support/expect.h"
#include "support/log_capture.h"
#include "support/lua_test_util.h"

using namespace engine_test;

namespace {

void walk_use(const std::shared_ptr<CSlot>& slot, bool flag) {
  slot->Use(flag);
  slot->Sync_Used();
}

void walk_use_medium(const std::shared_ptr<CKio>& medium, bool flag) {
  medium->Use(flag);
  medium->Sync_Used();
}

// Puts a new chip with that result code (-1: not programmed yet) into the holder.
int64_t walk_load(const std::shared_ptr<CHolder>& holder, int32_t code = -1, const std::string& dest = "") {
  CParcel chip;
  chip.set_status_code(code);
  if (!dest.empty()) chip.set_dest_socket(dest);
  holder->Load(chip.id());
  return chip.id();
}

std::vector<std::string> walk_names(const std::vector<std::shared_ptr<CSlot>>& slots) {
  std::vector<std::string> names;
  for (const auto& slot : slots) names.push_back(slot->GetSlotName());
  return names;
}

}  // namespace

class brave_walks : public ::testing::Test {
 protected:
  void TearDown() override { bnw::bnw_semaphore = 0; }

  std::shared_ptr<CSlot> socket(const std::string& name) { return a1->GetSlotMap().at(name); }

  // A device in use: M1 and M2 out of use and empty, M3 to M5 holding chips not programmed
  // yet, M6 to M8 empty and in use.
  void lay_out_a1() {
    walk_use_medium(a1, true);
    for (const char* name : {"M1", "M2"}) walk_use(socket(name), false);
    for (const char* name : {"M3", "M4", "M5"}) walk_load(socket(name));
  }

  engine_machine machine;
  std::shared_ptr<CKaDevice> a1 = ka_devices().at("A1");
};

TEST_F(brave_walks, ADeviceIsServedWhenNoSocketWaitsForAChipOrToBeUnloaded) {
  lay_out_a1();
  EXPECT_EQ(count_served_sockets(a1), 5);
  // Only a draining run leaves the empty sockets in use unfilled.
  bnw::bnw_semaphore = BNW_STOP;
  EXPECT_EQ(count_served_sockets(a1), 8);
  bnw::bnw_semaphore = BNW_PAUSE;
  EXPECT_EQ(count_served_sockets(a1), 5);
  bnw::bnw_semaphore = 0;
  // Nor is a device out of use filled.
  walk_use_medium(a1, false);
  EXPECT_EQ(count_served_sockets(a1), 8);
  walk_use_medium(a1, true);
  // A chip with a result, passed or failed, waits to be taken out first.
  socket("M3")->Payload()->set_status_code(0);
  socket("M4")->Payload()->set_status_code(7);
  EXPECT_EQ(count_served_sockets(a1), 3);
  bnw::bnw_semaphore = BNW_STOP;
  EXPECT_EQ(count_served_sockets(a1), 6);
}

TEST_F(brave_walks, FreeSocketsGoodSlotsAndEnabledDevices) {
  EXPECT_EQ(walk_names(free_sockets_of(ka_devices().at("B1"))),
            (std::vector<std::string>{"M1", "M2", "M3", "M4", "M5", "M6", "M7", "M8"}));
  lay_out_a1();
  EXPECT_EQ(walk_names(free_sockets_of(a1)), (std::vector<std::string>{"M6", "M7", "M8"}));
  EXPECT_EQ(count_free_good_slots(a1), 3);
  socket("M7")->MarkBad(true);
  socket("M7")->Sync_Bad();
  EXPECT_EQ(count_free_good_slots(a1), 2);
  EXPECT_EQ(free_sockets_of(a1).size(), 3u);

  EXPECT_TRUE(device_enabled_p(a1));
  for (const auto& [name, s] : a1->GetSlotMap()) walk_use(s, false);
  EXPECT_FALSE(device_enabled_p(a1));
  EXPECT_TRUE(free_sockets_of(a1).empty());
  walk_use(socket("M8"), true);
  EXPECT_TRUE(device_enabled_p(a1));
  walk_use_medium(a1, false);
  EXPECT_FALSE(device_enabled_p(a1));
}

TEST_F(brave_walks, OpenSocketsLeaveOutThoseACarriedChipIsBoundFor) {
  const auto nozzles = ka_nozzles();
  ASSERT_EQ(nozzles.size(), 4u);
  EXPECT_EQ(count_open_sockets(a1), 8);
  EXPECT_FALSE(f_nozzle_bound_to_socket(socket("M2")));
  walk_load(nozzles[0], -1, "B1_M8_M2");
  walk_load(nozzles[1], -1, "A1_M8_M2");
  walk_load(nozzles[3], -1, "A1_M8_M2");
  EXPECT_EQ(count_open_sockets(a1), 7);
  // The first nozzle in head order, and only for that very socket.
  EXPECT_EQ(f_nozzle_bound_to_socket(socket("M2")), nozzles[1]);
  EXPECT_EQ(f_nozzle_bound_to_socket(ka_devices().at("B1")->GetSlotMap().at("M2")), nozzles[0]);
  EXPECT_FALSE(f_nozzle_bound_to_socket(socket("M1")));
  walk_use(socket("M1"), false);
  walk_load(socket("M3"));
  EXPECT_EQ(count_open_sockets(a1), 5);
}

TEST_F(brave_walks, ACarriedChipWithABrokenDestinationStopsTheOpenSocketCount) {
  struct row {
    const char* dest;
    const char* info;
  };
  const auto nozzle = ka_nozzles()[2];
  for (const row& r : {row{"Z9_M8_M1", "oops! This is a logic error, device == 0"},
                       row{"A1_M8_M1_x", "oops! This is a logic error, device == 0"},
                       row{"A1_M8_M9", "oops! This is a logic error, slot == 0"}}) {
    SCOPED_TRACE(r.dest);
    const int64_t id = walk_load(nozzle, -1, r.dest);
    log_capture log;
    EXPECT_TRUE(expect_botex(BE_GENERIC, r.info, [&] { count_open_sockets(a1); }));
    EXPECT_TRUE(log.contains(std::string("BRAVE [BOT_ERROR::BE_GENERIC] ")));
    EXPECT_TRUE(log.contains(r.info));
    // Whatever the state of the sockets, and the nozzle keeps its chip.
    for (const auto& [name, s] : a1->GetSlotMap()) walk_use(s, false);
    EXPECT_TRUE(expect_botex(BE_GENERIC, r.info, [&] { count_open_sockets(a1); }));
    EXPECT_EQ(nozzle->Payload()->id(), id);
    nozzle->Unload();
    for (const auto& [name, s] : a1->GetSlotMap()) walk_use(s, true);
  }
}

TEST_F(brave_walks, ThePlannedChipsOfOnePassShareTheRoomOfTheirOutputMedium) {
  struct row {
    const char* what;
    std::string mode;
    std::function<void(const std::shared_ptr<CKio>&)> room_of_three;
    std::vector<bool> four_entries;
    std::vector<bool> with_one_bound;  // three entries, one chip already on a nozzle for it
  };
  const auto tray_with_three = [](const std::shared_ptr<CKio>& tray) {
    ASSERT_TRUE(std::dynamic_pointer_cast<CManualTray>(tray));
    while (tray->Unoccupied() > 3) tray->Place_Next(tray->Place_Current());
  };
  const auto tape_counting = [](bool counts) {
    return [counts](const std::shared_ptr<CKio>& tape) {
      ASSERT_TRUE(std::dynamic_pointer_cast<CTapeOut>(tape));
      tape->iocap_set(counts ? 3 : 0);
      tape->use_iocap_set(counts);
    };
  };
  for (const row& r : {row{"a tray", "Tray-to-Tray", tray_with_three, {true, true, true, false}, {true, true, false}},
                       row{"a tape output that counts", "Tray-to-TapeOut", tape_counting(true),
                           {true, true, true, false}, {true, true, false}},
                       row{"a tape output that does not count", "Tray-to-TapeOut", tape_counting(false),
                           {true, true, true, true}, {true, true, true}}}) {
    SCOPED_TRACE(r.what);
    machine.rebuild({r.mode});
    lua_init();
    lua_test::run("calls = 0 function parcel_triage(code, n) calls = calls + 1 if code == 0 then return 0 end return 1 end");
    const auto device = ka_devices().at("A1");
    const auto sink = io_sinks().front();
    r.room_of_three(sink);
    const auto nozzles = ka_nozzles();
    std::vector<nozzle_slot_pair> plan;
    for (size_t i = 0; i < 4; ++i) {
      const auto s = device->GetSlotMap().at("M" + std::to_string(i + 1));
      walk_load(s, 0);
      plan.push_back({nozzles[i], s, nullptr});
    }
    sink_counts_t counts;
    std::vector<bool> admitted;
    for (const auto& entry : plan) admitted.push_back(can_unload_to_sink(counts, entry));
    EXPECT_EQ(admitted, r.four_entries);
    EXPECT_EQ(counts[sink], 4);
    EXPECT_NE(lua_test::eval("calls"), "0");

    walk_load(nozzles[0], 0);
    counts.clear();
    admitted.clear();
    for (size_t i = 1; i < 4; ++i) admitted.push_back(can_unload_to_sink(counts, {nozzles[i], plan[i - 1].slot, nullptr}));
    EXPECT_EQ(admitted, r.with_one_bound);
    // The chips live in the running store, beyond the machine built for the next row.
    nozzles[0]->Unload();
    for (const auto& entry : plan) entry.slot->Unload();
    lua_uninit();
  }
}

TEST_F(brave_walks, AChipComesOutOnlyFinishedAndOntoAFreeNozzleInUse) {
  lua_init();
  lua_test::run("asked = '' function parcel_triage(code, n) asked = asked .. code .. ' ' if code == 0 then return 0 end return 1 end");
  const auto nozzles = ka_nozzles();
  walk_load(socket("M1"), 0);
  walk_load(socket("M2"), 3);
  walk_load(socket("M3"), -1);
  walk_load(nozzles[1], -1);
  walk_use(nozzles[2], false);
  struct row {
    const char* what;
    nozzle_slot_pair entry;
    bool admitted;
    std::shared_ptr<CKio> counted;  // the medium asked for and counted
    const char* first_asked;
  };
  for (const row& r : {row{"a passed chip", {nozzles[0], socket("M1"), nullptr}, true, io_sinks().front(), "0 "},
                       row{"a failed chip", {nozzles[3], socket("M2"), nullptr}, true, io_ng_sinks().front(), "3 "},
                       row{"an empty socket", {nozzles[0], socket("M4"), nullptr}, false, io_ng_sinks().front(), "-1 "},
                       row{"no result yet", {nozzles[0], socket("M3"), nullptr}, false, io_ng_sinks().front(), "-1 "},
                       row{"a nozzle holding a chip", {nozzles[1], socket("M1"), nullptr}, false, io_sinks().front(), "0 "},
                       row{"a nozzle out of use", {nozzles[2], socket("M1"), nullptr}, false, io_sinks().front(), "0 "}}) {
    SCOPED_TRACE(r.what);
    lua_test::run("asked = ''");
    sink_counts_t counts;
    EXPECT_EQ(can_unload_to_sink(counts, r.entry), r.admitted);
    EXPECT_EQ(counts, (sink_counts_t{{r.counted, 1}}));
    EXPECT_EQ(lua_test::eval("asked").rfind(r.first_asked, 0), 0u) << lua_test::eval("asked");
  }
  // A routing answer that names no medium stops the pass before anything is counted.
  lua_test::run("function parcel_triage(code, n) return 5 end");
  sink_counts_t counts;
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Invalid ng/code", [&] { can_unload_to_sink(counts, {nozzles[0], socket("M1"), nullptr}); }));
  EXPECT_TRUE(counts.empty());
  lua_uninit();
}

TEST_F(brave_walks, SlotsByName) {
  EXPECT_EQ(slot_by_name(a1, "M5"), socket("M5"));
  const std::string cell = ka_tray()->GetSlotMap().begin()->first;
  EXPECT_EQ(slot_by_name(ka_tray(), cell), ka_tray()->GetSlotMap().begin()->second);
  for (const char* missing : {"M9", "m1", ""}) {
    SCOPED_TRACE(missing);
    log_capture log;
    EXPECT_TRUE(expect_botex(BE_GENERIC, "LOGIC BUG.1", [&] { slot_by_name(a1, missing); }));
    EXPECT_TRUE(log.contains("BRAVE [BOT_ERROR::BE_GENERIC] "));
  }
}

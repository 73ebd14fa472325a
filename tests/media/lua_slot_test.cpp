// Scripts on "Slot" handles: slots of a tray (grid cells and corners), of a medium's generic
// cells and of a programmer socket, each answering through its own class; the checked
// objects and arguments; the height coupling; slots that outlive their medium.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "config/settings.h"
#include "lua/lua_parcel.h"
#include "media/ka_socket.h"
#include "media/kio_manual_tray.h"
#include "media/lua_slot.h"
#include "media_fixture.h"
#include "options/options.h"
#include "support/lua_checks.h"

using namespace media_test;
using namespace lua_test;

namespace {

class lua_slots : public media {
 protected:
  void SetUp() override {
    use_model_conf();
    options_set_machine_io_label("S1");
    options_set_machine_io_model("M8");
    options_set_io_tray_rows(2);
    options_set_io_tray_cols(3);
    tray = std::make_shared<CManualTray>("MT", "Tray");
    tray->Open();
    tape->cells = 2;
    tape->conf_load();
    lua_slot_install();
    lua_parcel_install();
    lua_init();
    load_checks();
    push("cell", tray->GetSlotMap().at("01:01"));
    push("other_cell", tray->GetSlotMap().at("00:00"));
    push("corner", tray->retrieve_northwest());
    push("tape_cell", tape->GetSlotMap().at("Cell1"));
    push("tape_cell2", tape->GetSlotMap().at("Cell2"));
    push("socket", socket);
  }
  void TearDown() override { lua_uninit(); }

  void push(const char* global, std::shared_ptr<CSlot> slot) {
    ASSERT_TRUE(slot) << global;
    lua_push_slot(lua_state(), std::move(slot));
    luab::set_global(lua_state(), global);
  }

  std::shared_ptr<CManualTray> tray;
  std::shared_ptr<test_kio> tape = test_kio::make("TapeIn1", "Tape");
  std::shared_ptr<test_kio> device = test_kio::make("A1", "Device");
  std::shared_ptr<CSocket> socket = std::make_shared<CSocket>(device, "M1");
};

}  // namespace

TEST_F(lua_slots, members_answer_through_the_slots_own_class) {
  check(R"lua(
    local non = "sol: cannot call this constructor (tagged as non-constructible)"
    expect_error(non, Slot.new)
    expect_error(non, Slot)
    for _, s in ipairs({cell, corner, tape_cell, socket}) do
      expect_eq(s:color_code(), 0, s:GetSlotName())
      expect_eq(s:do_not_touch_get(), false); expect_eq(s:do_not_yell_get(), false)
      expect_eq(s:nozzle_reachable_get(), true); expect_eq(s:camera_reachable_get(), true)
    end
    cell:do_not_touch_set(1); expect_eq(cell:do_not_touch_get(), true)
    cell:do_not_yell_set(true); cell:nozzle_reachable_set(false); cell:camera_reachable_set(nil)
    expect_eq(cell:do_not_yell_get(), true)
    expect_eq(cell:nozzle_reachable_get(), false)
    expect_eq(cell:camera_reachable_get(), false)
    expect_eq(cell:GetSlotName(), "01:01")
    expect_eq(cell:node_name(), "Tray_01:01")
    expect_eq(corner:GetSlotName(), "UpperLeftCell")
    expect_eq(tape_cell:node_name(), "TapeIn1_Cell1")
    expect_eq(socket:node_name(), "A1_M8_M1", "a socket builds its own node name")

    -- the used flag: stored at once, cached at Sync_Used
    tape_cell:Use(false)
    expect_eq(tape_cell:IsUsed(), true); expect_eq(tape_cell:Used(), false)
    tape_cell:Sync_Used()
    expect_eq(tape_cell:IsUsed(), false)

    -- load and unload
    tape_cell:Load(2.5)
    expect_eq(tape_cell:Unload(), 3)
    expect_error("caught (...) exception", tape_cell.Unload, tape_cell)
    local p = Parcel.new()
    socket:Load(p:id())
    expect_error("caught (...) exception", socket.Load, socket, p:id() + 1)
    expect_eq(socket:Unload(), p:id())

    -- positions: computed cells refuse, corners persist, sockets keep their own key
    expect_error("caught (...) exception", cell.set_org, cell, 1, 2, 3)
    expect_error("caught (...) exception", cell.persist, cell)
    corner:set_org(1, 2, 3)
    socket:set_org(4, 5, 6)
    expect_error("caught (...) exception", socket.persist, socket)
    cell:load_from_db()
  )lua");
  EXPECT_FALSE(tape->GetSlotMap().at("Cell1")->Payload()) << "an empty slot stays empty after a refused Unload";
  EXPECT_EQ(settings_get_text("Tray_UpperLeftCell.ord&*", ""), "1.000 2.000 3.000");
  EXPECT_EQ(settings_get_text(options_io_key("Tray_UpperLeftCell.ord", "S1"), ""), "1.000 2.000 3.000");
  EXPECT_EQ(position_of(*socket), "4.000 5.000 6.000");
  EXPECT_EQ(settings_get_int("TapeIn1_Cell1.Used", 1), 0);
  EXPECT_TRUE(tray->GetSlotMap().at("01:01")->do_not_touch_get());
}

TEST_F(lua_slots, events_reach_the_slots_signal_and_its_medium) {
  event_log<SLOT_SIG> events(*tape->GetSlotMap().at("Cell1"));
  tape->clear();
  check(R"lua(
    tape_cell:update_parcel(); tape_cell:update_result(); tape_cell:update_position()
    tape_cell:update_usable(); tape_cell:update_status()
  )lua");
  EXPECT_EQ(events.codes(), (std::vector<SLOT_SIG>{SS_PARCEL, SS_RESULT, SS_POSITION, SS_USABLE, SS_STATUS}));
  EXPECT_EQ(tape->updates(), (std::vector<test_kio::update>{{"Cell1", SS_POSITION}}));
}

TEST_F(lua_slots, identity_and_checked_objects_and_arguments) {
  check(R"lua(
    local p = Parcel.new()
    expect_eq(cell == cell, true)
    expect_eq(cell == other_cell, false)
    expect_error("bad argument #1 (Slot expected, got no value)", cell.IsUsed)
    expect_error("bad argument #1 (Slot expected, got Parcel)", Slot.IsUsed, p)
    expect_error("bad argument #1 (Slot expected, got table)", cell.Load, {}, 1)
    expect_error("bad argument #2 (Slot expected, got number)", cell.height_watch, cell, 5)
    expect_error("bad argument #2 (Slot expected, got nil)", cell.height_watch, cell, nil)
    expect_error("bad argument #3 (Slot expected, got no value)", cell.height_watcher, cell, 0)
    expect_error("bad argument #3 (Slot expected, got Parcel)", cell.height_watcher, cell, 0, p)
    expect_error("bad argument #1 (Parcel expected, got Slot)", p.id, cell)
    -- opaque values: no members
    local kio, sig = cell:GetKio(), cell:get_slot_height_update_signal()
    expect_eq(type(kio), "userdata"); expect_eq(type(sig), "userdata")
    expect_eq(pcall(function() return kio.anything end), false)
    expect_eq(pcall(function() return sig.anything end), false)
    expect_eq(sig == cell:get_slot_height_update_signal(), true, "one slot, one signal")
    expect_eq(sig == other_cell:get_slot_height_update_signal(), false)
  )lua");
  // The same slot pushed again is the same to scripts.
  push("cell_again", tray->GetSlotMap().at("01:01"));
  EXPECT_EQ(eval("cell_again == cell"), "true");
}

TEST_F(lua_slots, a_watching_slot_takes_the_height_of_the_one_it_watches) {
  auto watcher = tape->GetSlotMap().at("Cell1");
  tape->GetSlotMap().at("Cell2")->set_org(5, 6, 7.25);
  tray->retrieve_northwest()->set_org(1, 1, 3.5);
  check(R"lua(
    expect_eq(tape_cell:height_watch(tape_cell2), 0)
    expect_eq(tape_cell:height_watcher(9, corner), 0)
  )lua");
  EXPECT_EQ(watcher->z(), 3.5);
  check("tape_cell2:update_height()");
  EXPECT_EQ(watcher->z(), 7.25);
  EXPECT_EQ(options_io_get_text("TapeIn1_Cell1.ord", ""), position_of(*watcher)) << "persisted";
  // A computed cell cannot follow: its z stays and the error reaches the script.
  const double cell_z = tray->GetSlotMap().at("01:01")->z();
  check(R"lua(expect_error("caught (...) exception", cell.height_watcher, cell, 0, tape_cell2))lua");
  EXPECT_EQ(tray->GetSlotMap().at("01:01")->z(), cell_z);
}

TEST_F(lua_slots, slots_outlive_the_medium_that_dropped_them) {
  std::weak_ptr<CSlot> kept_cell = tray->GetSlotMap().at("01:01");
  std::weak_ptr<CSlot> kept_corner = tray->retrieve_northwest();
  check(R"lua(
    sig = corner:get_slot_height_update_signal()
    kio = cell:GetKio()
    corner = nil
  )lua");
  // The grid is made anew and the corners are let go; then the tray itself goes.
  tray->Close();
  tray->Open();
  EXPECT_NE(tray->GetSlotMap().at("01:01"), kept_cell.lock()) << "the grid was rebuilt";
  tray.reset();
  run("collectgarbage() collectgarbage()");
  EXPECT_FALSE(kept_corner.expired()) << "the signal value holds its slot";
  check(R"lua(
    expect_eq(cell:GetSlotName(), "01:01")
    expect_eq(cell:node_name(), "01:01", "no medium: the bare name")
    expect_eq(cell:IsUsed(), true)
    cell:update_position(); cell:update_height()
    cell:Load(77); expect_eq(cell:Unload(), 77)
    expect_eq(type(kio), "userdata")
    sig = nil; kio = nil
  )lua");
  run("collectgarbage() collectgarbage()");
  EXPECT_TRUE(kept_corner.expired());
}

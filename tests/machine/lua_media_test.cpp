// Scripts on the media types of a built machine: the common members on every type and the
// extras on their own type only, construction, the checked object and slot arguments, the
// argument kinds, the registry getters and the live device view, and media kept over a
// rebuild. A sweep gives every member every kind of value.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "device/ka_device.h"
#include "device/lua_device.h"
#include "lua/lua_parcel.h"
#include "machine/lua_machine.h"
#include "machine/lua_machine_objects.h"
#include "machine/machine_fixture.h"
#include "media/kio_ancillary_tray.h"
#include "media/kio_manual_tray.h"
#include "media/kio_reelin.h"
#include "media/kio_reelout.h"
#include "media/kio_tubein.h"
#include "media/kio_tubeout.h"
#include "media/lua_media.h"
#include "media/lua_slot.h"
#include "media/media_fixture.h"
#include "motion/ka_clamp.h"
#include "options/options.h"
#include "peer_sim.h"
#include "support/cmm/sim_card.h"
#include "support/log_capture.h"
#include "support/lua_checks.h"
#include "support/lua_test_util.h"
#include "support/wait.h"

using namespace lua_test;

namespace {

// The names every medium type binds, and each type's own.
constexpr const char* kCommonMembers = R"lua(
common_members = {
  "sig_slot_update", "sig_color_update", "sig_reset_update", "sig_counter_update",
  "IsUsed", "Used", "Sync_Used", "Use", "KioName", "KioTag",
  "z_limit", "z_place_wait", "z_pick_wait", "z_place_gap", "z_pick_gap", "Pick_Angle", "Place_Angle", "Angle",
  "conf_load", "GetCellNo", "iocap_get", "iocap_set", "use_iocap_get", "use_iocap_set", "id", "fill", "post",
  "js_post", "js_get", "key_cells",
  "Open", "Close", "Begin", "End", "Reset", "Wait_Reset", "Next_Reset", "Clear_Reset", "eXchng",
  "Pick_Current", "Pick_Next", "BeginPick", "BeginCellPick", "EndCellPick", "AfterCellPick", "EndPick",
  "Pick_Skip", "Pick_Endp", "Remnant", "Taken",
  "Place_Current", "Place_Next", "BeginPlace", "BeginCellPlace", "EndCellPlace", "AfterCellPlace", "EndPlace",
  "Place_Skip", "Place_Endp", "Unoccupied", "Occupied",
}
-- Members without side effects: each answers on every medium.
quiet_members = {
  "IsUsed", "Used", "KioName", "KioTag", "z_limit", "z_place_wait", "z_pick_wait", "z_place_gap", "z_pick_gap",
  "Pick_Angle", "Place_Angle", "Angle", "GetCellNo", "iocap_get", "use_iocap_get", "Wait_Reset",
  "Pick_Endp", "Remnant", "Taken", "Place_Endp", "Unoccupied", "Occupied",
}
extra_members = {
  Device = {"set_vision_readystatus", "get_vision_readystatus", "OpenTop", "CloseTop", "validate_ords"},
  ReelOut = {"IoReady", "Step", "Last_Error", "Wait"},
  ReelIn = {"Step", "Stop", "Wait"},
  TubeOut = {"get_cell_counters"},
  TubeIn = {"get_cell_counters"},
  Tray = {"rehash", "build", "calc", "start_cell", "Row", "Col", "Dir", "retrieve_northwest",
          "retrieve_northeast", "retrieve_southeast"},
}
function type_name(object) return (tostring(object):match("^(%w+): ")) end
-- Every common name on the object, the side-effect-free ones called; its own extras present,
-- the other types' extras absent.
function check_members(object)
  local name = type_name(object)
  expect_eq(#common_members, 61)
  for _, m in ipairs(common_members) do expect_eq(type(object[m]), "function", name .. "." .. m) end
  for _, m in ipairs(quiet_members) do object[m](object) end
  local own = {}
  for _, m in ipairs(extra_members[name]) do
    own[m] = true
    expect_eq(type(object[m]), "function", name .. "." .. m)
  end
  for other, list in pairs(extra_members) do
    for _, m in ipairs(list) do
      if not own[m] then expect_eq(object[m], nil, name .. " has no " .. other .. "." .. m) end
    end
  end
end
)lua";

// Both users call this before lua_init, and lua_set_machine_objects follows once the state exists.
void install_media_types() {
  lua_machine_install();
  lua_device_install();
  lua_media_install();
  lua_slot_install();
  lua_parcel_install();
}

// A machine of one mode, its globals set in a fresh state.
class lua_media_test : public testing::Test {
 protected:
  // Each test calls this itself instead of using SetUp, because the mode must be known before the
  // machine is built. Options that shape the machine, and the peers or pool it needs, are
  // therefore set before the call. An option changed afterwards is picked up by a later conf_load
  // or by closing and opening the medium, as the tests below do.
  void start(const char* mode, bool ancillary = false, bool clamps = false) {
    options_set_machine_io(mode);
    options_set_tray_inf_io(false);
    options_set_use_ancillary_tray(ancillary);
    options_set_tray_as_trash(false);
    // The boot's link: the ancillary tray derives its corners from the registry's main tray.
    ancillary_tray_set_main_tray([] { return ka_tray(); });
    if (clamps) plc.emplace();
    machine.emplace();
    install_media_types();
    lua_init();
    load_checks();
    run(kCommonMembers);
    // Fills globals such as tray, devices and reelin1 from the machine standing at this moment.
    // They do not follow a rebuild, so the call is repeated after each one.
    lua_set_machine_objects();
  }
  // After a sweep: the medium objects answer, and the machine comes down and is built again.
  void expect_sound_after_sweep(const std::string& media) {
    // The list is pasted into the script as text: "reelin1, reelout" becomes ipairs({reelin1,
    // reelout}). The names are looked up when the script runs, so the same text checks the old
    // objects first and the rebuilt ones the second time.
    const std::string members = "for _, object in ipairs({" + media + "}) do check_members(object) end";
    check(members);
    machine.reset();
    machine.emplace();
    lua_set_machine_objects();
    check(members);
  }
  // Lua goes first so that its handles are dropped before the machine comes down. The main tray
  // link is process-wide and would otherwise stay set for the next test.
  void TearDown() override {
    lua_uninit();
    machine.reset();
    ancillary_tray_set_main_tray(nullptr);
  }

  // The first member, so it captures messages from the building of the environment through to the
  // end of the machine. Members are destroyed in reverse order, with the machine first.
  log_capture log;
  machine_test::machine_env env;
  std::optional<machine_test::plc_if_needed> plc;
  // Outlive the machine: its feeders post their steps to the pool and talk to the peers.
  std::optional<machine_test::waiting_pool> pool;
  std::optional<peersim::server> peers;
  std::optional<machine_test::built_machine> machine;
};

}  // namespace

TEST_F(lua_media_test, trays_and_devices_bind_the_common_members_and_their_own) {
  start("Tray-to-Tray", true);
  ASSERT_TRUE(ka_ancillary_tray());
  // Both trays answer to the Lua type Tray, so they share one list of extras. Step belongs to the
  // tapes, and reading it on a tray gives nil, not an error.
  check(R"lua(
    check_members(tray)
    check_members(atray)
    check_members(devices.A1)
    expect_eq(tray.Step, nil)
    expect_eq(type_name(tray), "Tray"); expect_eq(type_name(atray), "Tray"); expect_eq(type_name(devices.A1), "Device")
  )lua");
}

TEST_F(lua_media_test, construction_and_checked_objects) {
  start("Tray-to-Tray", true);
  // Of the types tried here, Device alone can be constructed from a script, and it wants exactly
  // two arguments: a trailing nil still counts, so three are refused. Constructing does not
  // register: Z9 appears neither in ka_devices() nor in the devices global. Calls written with a
  // dot pass no object by themselves, which is how the missing and the wrong first argument are
  // produced.
  check(R"lua(
    local non = "sol: cannot call this constructor (tagged as non-constructible)"
    local nomatch = "sol: no matching function call takes this number of arguments and the specified types"
    for _, f in ipairs({ReelIn.new, Tray, TubeOut.new, ReelOut.new, TubeIn, Tray.new}) do expect_error(non, f) end
    expect_error(nomatch, Device.new, "A1")
    expect_error(nomatch, Device.new, "A1", 5)
    expect_error(nomatch, Device.new)
    expect_error(nomatch, Device.new, "A1", nil, nil)
    local d = Device.new("Z9", nil)
    expect_eq(type_name(d), "Device")
    expect_eq(d:KioName(), "Z9")
    expect_eq(ka_devices().Z9, nil)
    expect_eq(devices.Z9, nil)
    d:OpenTop(); d:CloseTop()  -- no clamp: nothing to switch
    expect_error("bad argument #1 (Tray expected, got no value)", tray.Remnant)
    expect_error("bad argument #1 (Tray expected, got Device)", tray.Remnant, devices.A1)
    expect_error("bad argument #1 (Device expected, got Tray)", devices.A1.Remnant, tray)
    expect_error("bad argument #1 (Tray expected, got number)", tray.KioName, 5)
  )lua");
}

TEST_F(lua_media_test, tray_corners_cursor_and_angles) {
  start("Tray-to-Tray", true);
  // The corners come in a fixed order, upper left, upper right, lower right, and the three
  // retrieve calls must return those same slots. The ancillary tray's pick angle is a quarter turn
  // more than the main tray's, while a device has no turn at all.
  check(R"lua(
    local cells = tray:key_cells()
    expect_eq(#cells, 3)
    local names = {}
    for i, c in ipairs(cells) do names[i] = c:GetSlotName() end
    expect_eq(table.concat(names, ","), "UpperLeftCell,UpperRightCell,LowerRightCell")
    expect_eq(tray:retrieve_northwest(), cells[1])
    expect_eq(tray:retrieve_northeast(), cells[2])
    expect_eq(tray:retrieve_southeast(), cells[3])
    expect_eq(tray:Angle(), tray:Pick_Angle())
    expect_eq(atray:Pick_Angle() - tray:Pick_Angle(), 90.0)
    expect_eq(devices.A1:Angle(), 0.0)
    expect_eq(devices.A1:Pick_Angle(), 0.0)
  )lua");
  options_set_io_tray_rows(2);
  options_set_io_tray_cols(3);
  // The new 2 by 3 grid takes effect when the tray is closed and opened. start_cell counts from
  // zero, so (1, 2) is the last cell, named "01:02". Row 2 and column 3 are one past the end, and
  // such a call leaves the cursor where it was without an error. Pick_Next and Place_Next each
  // raise Taken by one here, hence the 2. After Close the three corner places remain but hold nil,
  // and conf_load raises until the tray is opened again.
  check(R"lua(
    tray:Close(); tray:Open()
    expect_eq(tray:Row(), 2); expect_eq(tray:Col(), 3)
    tray:start_cell(1, 2)
    expect_eq(tray:Pick_Current():GetSlotName(), "01:02")
    tray:start_cell(2, 0)  -- outside the grid
    expect_eq(tray:Pick_Current():GetSlotName(), "01:02")
    tray:start_cell(0, 3)
    expect_eq(tray:Pick_Current():GetSlotName(), "01:02")

    -- The slot is not used where the operation ignores it.
    local taken, occupied = tray:Taken(), tray:Occupied()
    tray:Pick_Next()
    tray:Place_Next(nil)
    expect_eq(tray:Taken(), taken + 2)
    expect_error("bad argument #2 (Slot expected, got number)", tray.Place_Next, tray, 3)
    expect_error("bad argument #2 (Slot expected, got Tray)", tray.Pick_Skip, tray, atray)

    tray:Close()
    expect_eq(#tray:key_cells(), 3)
    expect_eq(tray:key_cells()[1], nil)
    expect_eq(tray:retrieve_southeast(), nil)
    expect_error("caught (...) exception", tray.conf_load, tray)
    tray:Open()
  )lua");
}

TEST_F(lua_media_test, colour_event_needs_a_slot_of_the_medium) {
  start("Tray-to-Tray", true);
  // Listens to the main tray's signals. It is local to the test body, so it is gone before
  // TearDown destroys the tray it is attached to.
  media_test::event_log<KIO_SIG> events(*ka_tray());
  // A slot of the other tray has the right type and passes the argument check, so the refusal
  // comes from the medium itself as an exception. Nil and a missing slot are stopped earlier, by
  // the argument check.
  check(R"lua(
    expect_error("caught (...) exception", tray.sig_color_update, tray, atray:key_cells()[1], 2)
    expect_error("bad argument #2 (Slot expected, got nil)", tray.sig_color_update, tray, nil, 2)
    expect_error("bad argument #2 (Slot expected, got no value)", tray.sig_color_update, tray)
  )lua");
  EXPECT_TRUE(events.events().empty());
  // The cursor cell belongs to this tray, so the same call now goes through and gives exactly one
  // colour event.
  check("tray:start_cell(0, 0); tray:sig_color_update(tray:Pick_Current(), 2)");
  EXPECT_EQ(events.codes(), std::vector<KIO_SIG>{KS_COLOR});
}

TEST_F(lua_media_test, device_view_is_live_and_writes_the_registry) {
  start("Tray-to-Tray", true);
  // Walking the view gives the sites in sorted order, and each key equals the name of its device.
  // The unsorted and sorted lists are joined to text and compared to show this.
  check(R"lua(
    expect_eq(devices.A1 == ka_devices().A1, true)
    local sites = {}
    for site, d in pairs(ka_devices()) do sites[#sites + 1] = site; expect_eq(d:KioName(), site) end
    local sorted = {table.unpack(sites)}; table.sort(sorted)
    expect_eq(table.concat(sites, ","), table.concat(sorted, ","))
    expect_eq(#sites > 0, true)
  )lua");
  auto added = std::make_shared<CKaDevice>("Y8", nullptr);
  ka_devices_update([&](auto& devices) { devices["Y8"] = added; });
  // The view finds Y8, which C++ added after the globals were set, while the devices global does
  // not. Assigning a device writes it into the registry, and assigning nil erases the key. The
  // refused number must leave neither an entry nor a changed count, as an empty Z8 entry would
  // show up in both.
  check(R"lua(
    expect_eq(ka_devices().Y8:KioName(), "Y8")
    expect_eq(devices.Y8, nil)
    local d = Device.new("Z9", nil)
    ka_devices().Z9 = d
    expect_eq(ka_devices().Z9 == d, true)
    local before = #ka_devices()
    expect_eq(pcall(function() ka_devices().Z8 = 5 end), false)
    expect_eq(#ka_devices(), before)
    expect_eq(ka_devices().Z8, nil)
    ka_devices().Z9 = nil
    expect_eq(ka_devices().Z9, nil)
  )lua");
  // Counts the keys on the C++ side, because a key stored with a null device would also read as
  // nil in Lua.
  EXPECT_EQ(ka_devices().count("Z9"), 0u);
  EXPECT_EQ(ka_devices().count("Z8"), 0u);
  ka_devices_update([&](auto& devices) { devices.erase("Y8"); });
}

TEST_F(lua_media_test, device_members) {
  // The model decides which sockets the device has, so it is set before the build. The script then
  // looks for the socket named M1.
  options_set_machine_io_model("M8");
  start("Tray-to-Tray", true);
  // With nothing loaded the device is at the end of picking, and one loaded socket is enough to
  // change that. Reading the vision status also empties it: the first read holds "x" for M1, the
  // next has no entry. eXchng is refused on a device, and the refusal is logged under its name.
  check(R"lua(
    local d = devices.A1
    d:conf_load()
    expect_eq(d:Pick_Endp(), true)
    local m1
    for _, s in ipairs(d:key_cells()) do if s:GetSlotName() == "M1" then m1 = s end end
    m1:Load(7)
    expect_eq(d:Pick_Endp(), false)
    m1:Unload()
    d:set_vision_readystatus("M1", "x")
    expect_eq(d:get_vision_readystatus().M1, "x")
    expect_eq(next(d:get_vision_readystatus()), nil)
    expect_error("caught (...) exception", d.eXchng, d)
  )lua");
  EXPECT_TRUE(log.contains(R"("eXchng")"));
  // Reference sockets taught at one place: the positioning is refused.
  options_set_machine_io_model("S8");
  // S1 and S2 both lie at (10, 20), so no direction can be taken from them and validate_ords
  // raises. Moving S2 to (30, 40) separates them, and the call then returns false as an ordinary
  // result.
  check(R"lua(
    local d = devices.A1
    d:conf_load()
    local s = {}
    for _, socket in ipairs(d:key_cells()) do s[socket:GetSlotName()] = socket end
    s.S1:set_org(10, 20, 0); s.S2:set_org(10, 20, 0); s.S3:set_org(40, 60, 0)
    expect_error("caught (...) exception", d.validate_ords, d)
    s.S2:set_org(30, 40, 0)
    expect_eq(d:validate_ords(), false)
  )lua");
  // Two calls were made but one message is expected: the second call, with the sockets apart, must
  // not log it.
  EXPECT_EQ(log.count("positioning with S1 / S2 @:" + ka_devices().at("A1")->KioTag()), 1);
}

// A model whose socket clamps are card outputs, on the card stand-in, whose journal shows each
// switch of the clamp's output.
TEST(lua_media_clamps, open_top_and_close_top_switch_the_clamp_once_until_close) {
  machine_test::machine_env env("tq05e", machine_test::card::sim);
  // The wiring is done before the machine is built, so that its clamps are created with the output
  // already assigned.
  if (model_row_of(machine_code())->variant_build) machine_test::wire_variant_clamp();
  options_set_machine_io("Tray-to-Tray");
  machine_test::built_machine machine;
  install_media_types();
  lua_init();
  lua_set_machine_objects();
  const auto clamp = ka_clamps().at("A1");
  ASSERT_TRUE(clamp);
  // The output number comes from the configuration. A negative one would match no write in the
  // journal, and the comparisons below would then say nothing about the clamp.
  const int channel = static_cast<int>(conf_clamp_a1_clamp_o());
  ASSERT_GE(channel, 0);
  // The clamp output's writes from here on (the journal holds a bounded number of calls).
  head_test::journal_clear();
  // Picks this output's writes from the journal in the order they were made, 1 for on and 0 for
  // off. Other outputs may switch in between without disturbing the comparison.
  const auto writes = [channel] {
    std::vector<int> states;
    for (const put_t& put : card_puts())
      if (put.channel == channel) states.push_back(put.state);
    return states;
  };
  check("devices.A1:OpenTop()");
  EXPECT_TRUE(clamp->State());
  EXPECT_EQ(writes(), std::vector<int>{1});
  // The clamp is already open, so the second call must add no write and the list stays at a single
  // 1.
  check("devices.A1:OpenTop()");
  EXPECT_EQ(writes(), std::vector<int>{1});
  check("devices.A1:CloseTop()");
  EXPECT_FALSE(clamp->State());
  EXPECT_EQ(writes(), (std::vector<int>{1, 0}));
  // After Close the device has let go of its clamp.
  check("devices.A1:Close(); devices.A1:OpenTop(); devices.A1:CloseTop()");
  EXPECT_FALSE(clamp->State());
  EXPECT_EQ(writes(), (std::vector<int>{1, 0}));
  // Called by hand, as this test has no fixture, and before the local machine is destroyed, so Lua
  // lets go of its handles first.
  lua_uninit();
}

TEST_F(lua_media_test, getters_give_the_registry_media) {
  start("Tray-to-Tray", false);
  // The getter and the global give the same object. Media that this mode does not build come back
  // as nil, including the ancillary tray, which was switched off for this test.
  check(R"lua(
    expect_eq(ka_tray() == tray, true)
    expect_eq(ka_ancillary_tray(), nil)
    expect_eq(ka_reelin1(), nil); expect_eq(ka_reelin2(), nil); expect_eq(ka_reelout(), nil)
    expect_eq(ka_tubein(), nil); expect_eq(ka_tubeout(), nil)
  )lua");
}

TEST_F(lua_media_test, tapes_members_kinds_and_capacity) {
  start("TapeIn-to-TapeOut");
  ASSERT_TRUE(ka_reelin1());
  ASSERT_TRUE(ka_reelout());
  media_test::event_log<KIO_SIG> events(*ka_reelin1());
  // Before a post the input tape's capacity is 2147483647, the largest 32-bit signed integer.
  // Posted reels are added up, 2 + 3 = 5. The output tape takes its capacity directly, and the 0
  // in use_capacity comes back as false. js_get takes an argument without letting it change the
  // answer.
  check(R"lua(
    check_members(reelin1)
    check_members(reelout)
    expect_eq(ka_reelout() == reelout, true)
    expect_eq(type_name(ka_reelout()), "ReelOut")
    expect_eq(ka_reelout():KioTag(), reelout:KioTag())
    expect_error("bad argument #1 (ReelOut expected, got ReelIn)", reelout.Remnant, reelin1)

    expect_eq(reelin1:GetCellNo(), 1)
    expect_eq(reelin1:js_get("x") == reelin1:js_get(), true)

    local id = reelin1:id()
    expect_eq(math.type(id), "integer")
    expect_eq(reelin1:iocap_get(), 2147483647)
    expect_eq(reelin1:use_iocap_get(), true)
    expect_eq(reelin1:Taken(), 0)

    reelin1:post('{"reels":[{"qty":2},{"qty":3}]}')
    expect_eq(reelin1:iocap_get(), 5); expect_eq(reelin1:use_iocap_get(), true)
    reelout:post('{"capacity":5,"use_capacity":0}')
    expect_eq(reelout:iocap_get(), 5); expect_eq(reelout:use_iocap_get(), false)

  )lua");
  options_set_io_reelout_cell_number(4);
  // The new cell count shows in the cells after conf_load. Use changes Used at once, but IsUsed
  // follows only at Sync_Used, so the two differ in between. The tape is put back in use before
  // the counting step. Pick_Next accepts nil here, since a tape counts picks for the whole tape
  // and does not need the cell.
  check(R"lua(
    reelout:conf_load()
    local names = {}
    for i, c in ipairs(reelout:key_cells()) do names[i] = c:GetSlotName() end
    expect_eq(table.concat(names, ","), "Cell1,Cell2,Cell3,Cell4")

    reelin1:Use(false)
    expect_eq(reelin1:IsUsed(), true); expect_eq(reelin1:Used(), false)
    reelin1:Sync_Used()
    expect_eq(reelin1:IsUsed(), false)
    reelin1:Use(true); reelin1:Sync_Used()

    local taken = reelin1:Taken()
    reelin1:Pick_Next(nil)
    expect_eq(reelin1:Taken(), taken + 1)

    expect_error("caught (...) exception", reelin1.eXchng, reelin1)
  )lua");
  EXPECT_TRUE(log.contains("Please replace the TapeIn1 with a new one."));
  // The code kind: exact integers only, numeric text converted.
  events.clear();
  // A code that is not a whole number does not raise: 2.5 is sent as 0. The text "3" arrives as 3,
  // and 2 and 2.0 give the same value. The four calls therefore yield 0, 3, 2, 2.
  check(R"lua(
    reelin1:sig_slot_update("Cell1", 2.5)
    reelin1:sig_slot_update("Cell1", "3")
    reelin1:sig_slot_update("Cell1", 2)
    reelin1:sig_slot_update("Cell1", 2.0)
  )lua");
  std::vector<int64_t> values;
  // Keeps the slot events alone, so that other signals of the tape cannot shift the comparison.
  for (const auto& e : events.events())
    if (e.code == KS_SLOT) values.push_back(e.value);
  EXPECT_EQ(values, (std::vector<int64_t>{0, 3, 2, 2}));
}

// The feeder controllers' stand-in behind one remote input tape and the remote output tape,
// whose advance it refuses: the output tape reports the failure once.
TEST_F(lua_media_test, remote_feeders_step_and_a_refused_step_is_reported_once) {
  // The pool and the peers must run before the machine is built, and the addresses go into the
  // configuration before start reads it. Both tapes talk to the same peer, so its log holds the
  // requests of both and they are told apart by their target.
  pool.emplace();
  peers.emplace();
  const std::string base = "http://127.0.0.1:" + std::to_string(peers->add_peer("feeder", "feeder"));
  machine_conf.reelin_if = "remote";
  machine_conf.reelout_if = "rs232";
  machine_conf.reelin_rs232_uri = base;
  machine_conf.reelout_rs232_uri = base;
  start("TapeIn-to-TapeOut");
  ASSERT_TRUE(ka_reelin1());
  ASSERT_FALSE(ka_reelin2());
  const auto stepped = [&](const std::string& target) {
    for (const auto& e : peers->log())
      if (e.target == target) return true;
    return false;
  };
  // The input tape's Step returns 0 without waiting for the request to arrive. The second input
  // tape was not built, so its global is nil and calling it is a plain Lua error that names the
  // variable.
  check(R"lua(
    check_members(reelin1)
    check_members(reelout)
    expect_eq(reelin1:Step(), 0)
    local ok, message = pcall(function() reelin2:Step() end)
    expect_eq(ok, false)
    expect_eq(message:find("attempt to index a nil value (global 'reelin2')", 1, true) ~= nil, true, message)
    expect_eq(reelout:IoReady(), 1)
  )lua");
  // The step is sent in the background, so the request may reach the log a little later and is
  // waited for. Step without an argument asks for one step.
  EXPECT_TRUE(eventually([&] { return stepped("/g?step=1"); }));

  peersim::answer refused;
  refused.status = 500;
  refused.body = "010000001";
  peers->set_default("feeder", "go", refused);
  // Wait returns true once the step is over, even though it failed; the failure is told by
  // Last_Error. Reading it clears it: the first read gives false with the text, the next gives
  // true with an empty text. Two values come back in the good case as well, which the count from
  // select confirms.
  check(R"lua(
    reelout:Step(2)
    expect_eq(reelout:Wait(), true)
    local ok, text = reelout:Last_Error()
    expect_eq(ok, false)
    expect_eq(text:find("query failed! ", 1, true), 1, text)
    expect_eq(text:find("010000001", 1, true) ~= nil, true, text)
    ok, text = reelout:Last_Error()
    expect_eq(ok, true); expect_eq(text, "")
    expect_eq(select('#', reelout:Last_Error()), 2)
  )lua");
  // No waiting is needed here, because Wait has already seen this step through to the peer's
  // answer.
  EXPECT_TRUE(stepped("/go?step=2"));
}

TEST_F(lua_media_test, output_tape_counts_past_its_capacity) {
  start("TapeIn-to-TapeOut");
  // With a capacity of 2 and three placed, 2 - 3 = -1: the free count is not held at zero. The end
  // test must still be true below zero, so code that compares the count with exactly 0 would miss
  // it. The same cell is used three times, as the capacity is for the tape as a whole.
  check(R"lua(
    local c = reelout:key_cells()[1]
    reelout:Reset()
    reelout:iocap_set(2)
    for _ = 1, 3 do reelout:Place_Next(c) end
    expect_eq(reelout:Unoccupied(), -1)
    expect_eq(reelout:Place_Endp(), true)
  )lua");
}

TEST_F(lua_media_test, tubes_count_per_cell_and_need_the_cell) {
  start("TubeIn-to-TubeOut");
  ASSERT_TRUE(ka_tubein());
  ASSERT_TRUE(ka_tubeout());
  check(R"lua(
    check_members(tubein)
    check_members(tubeout)
  )lua");
  options_set_io_tubein_cell_number(3);
  // GetCellNo follows the option at once, while the cells themselves are built by conf_load. A
  // tube keeps a counter for each cell, so unlike a tape it refuses a missing slot, and the
  // refused calls must leave Taken and Remnant alone. One pick raises that cell's counter from 0
  // to 1 and lowers Remnant by one. Reset brings the counter back to 0.
  check(R"lua(
    expect_eq(tubein:GetCellNo(), 3)
    tubein:conf_load()
    tubein:post('{"capacity":10}')
    local c = tubein:key_cells()[1]
    local remnant, taken = tubein:Remnant(), tubein:Taken()
    expect_error("bad argument #2 (Slot expected, got nil)", tubein.Pick_Next, tubein, nil)
    expect_error("bad argument #2 (Slot expected, got no value)", tubein.Pick_Skip, tubein)
    expect_error("bad argument #2 (Slot expected, got nil)", tubeout.Place_Next, tubeout, nil)
    expect_eq(tubein:Taken(), taken); expect_eq(tubein:Remnant(), remnant)
    tubein:Pick_Next(c)
    expect_eq(tubein:get_cell_counters()[c:GetSlotName()], 1)
    expect_eq(tubein:Remnant(), remnant - 1)
    tubein:Reset()
    expect_eq(tubein:get_cell_counters()[c:GetSlotName()], 0)
    expect_error("caught (...) exception", tubeout.eXchng, tubeout)
  )lua");
  EXPECT_TRUE(log.contains("Please replace the TubeOut1 with a new ones."));
}

TEST_F(lua_media_test, a_kept_medium_outlives_a_rebuild) {
  start("Tray-to-Tray");
  // A weak pointer watches the tray without keeping it alive, so what it reports depends on the
  // other owners alone.
  std::weak_ptr<CManualTray> old_tray = ka_tray();
  run("kept = tray");
  machine.reset();
  machine.emplace();
  // Points the tray global at the new machine's tray. From here the variable kept is the script's
  // remaining hold on the old one.
  lua_set_machine_objects();
  check(R"lua(
    expect_eq(kept ~= tray, true)
    expect_eq(type(kept:KioName()), "string")
  )lua");
  EXPECT_FALSE(old_tray.expired());
  // Closing the state drops that last handle. The tray living before this line and gone after it
  // shows that Lua was its owner and that nothing else had kept it.
  lua_uninit();
  EXPECT_TRUE(old_tray.expired());
}

// Every member of every type with every kind of value as its object and as each argument:
// each returns or raises a Lua error with a text. The members that wait or end the medium go
// through their own sweep (on the simulated card, which does not wait, with the pool for the
// feeders' steps running), which opens the medium again after each Close.
constexpr const char* kSweep = R"lua(
local waiting = {eXchng = true, Close = true, Wait = true, Step = true, Begin = true, BeginCellPick = true,
                 BeginCellPlace = true, BeginPlace = true, EndPlace = true, EndCellPlace = true,
                 AfterCellPick = true}
local function kinds_for(object, others)
  local kinds = {{"nil", nil}, {"boolean", true}, {"integer", 5}, {"float", 2.5}, {"numeric text", "3"},
                 {"table", {}}, {"function", function() end}, {"Slot", object:key_cells()[1]}}
  for _, other in ipairs(others) do kinds[#kinds + 1] = {type_name(other), other} end
  return kinds
end
local function members_of(object)
  local members = {}
  for _, m in ipairs(common_members) do members[#members + 1] = m end
  for _, m in ipairs(extra_members[type_name(object)]) do members[#members + 1] = m end
  return members
end
-- Calls object's member m with each kind at each of the first four positions; after() follows
-- each call.
local function call_with_every_kind(object, m, kinds, after)
  local f = object[m]
  for _, kind in ipairs(kinds) do
    for at = 1, 4 do
      local args = {}
      if at > 1 then args[1] = object end
      args[at] = kind[2]
      local ok, message = pcall(f, table.unpack(args, 1, 4))
      if not ok and type(message) ~= "string" then
        error(type_name(object) .. "." .. m .. " with " .. kind[1] .. " at " .. at .. ": a non-text error", 0)
      end
      if after then after() end
    end
  end
end
function sweep_members(object, others, also_skip)
  also_skip = also_skip or {}
  local kinds = kinds_for(object, others)
  for _, m in ipairs(members_of(object)) do
    if not waiting[m] and not also_skip[m] then call_with_every_kind(object, m, kinds) end
  end
  -- The object still answers.
  expect_eq(type(object:KioName()), "string")
end
function sweep_waiting_members(object, others)
  local kinds = kinds_for(object, others)
  for _, m in ipairs(members_of(object)) do
    -- A closed medium is opened again before the next call.
    local reopen = m == "Close" and function() pcall(object.Open, object) end or nil
    if waiting[m] then call_with_every_kind(object, m, kinds, reopen) end
  end
  expect_eq(type(object:KioName()), "string")
end
)lua";

TEST_F(lua_media_test, every_member_takes_any_value_on_trays_and_devices) {
  // Started before the machine, since the sweep calls members that post their steps to it.
  pool.emplace();
  start("Tray-to-Tray", true);
  run(kSweep);
  // kinds_for gives eight plain kinds plus the two media passed here, and each goes to four
  // positions, so a member is called 10 x 4 = 40 times. The quiet sweep runs over the objects
  // first, because the waiting one closes media and begins operations. The slot among the kinds is
  // the object's own first cell, so some calls are valid and really change it.
  check(R"lua(
    -- The machine's device waits for its clamp's acknowledgement at each switch; the device
    -- without clamp takes the switching members, the clamp test the rest.
    local d = Device.new("Z7", nil)
    for _, object in ipairs({tray, atray, d}) do sweep_members(object, {tray, devices.A1}) end
    sweep_members(devices.A1, {tray, d}, {OpenTop = true, CloseTop = true})
    for _, object in ipairs({tray, atray, d, devices.A1}) do sweep_waiting_members(object, {tray, devices.A1}) end
  )lua");
  // The device made in the script is left out: it is not part of the machine, so a rebuild would
  // not bring it back.
  expect_sound_after_sweep("tray, atray, devices.A1");
}

TEST_F(lua_media_test, every_member_takes_any_value_on_tapes) {
  pool.emplace();
  start("TapeIn-to-TapeOut");
  run(kSweep);
  // Each tape is also given the other one as its object, which has the same common members but the
  // wrong type. The first loop finishes on both tapes before the second starts closing and
  // stepping them.
  check(R"lua(
    for _, object in ipairs({reelin1, reelout}) do sweep_members(object, {reelin1, reelout}) end
    for _, object in ipairs({reelin1, reelout}) do sweep_waiting_members(object, {reelin1, reelout}) end
  )lua");
  expect_sound_after_sweep("reelin1, reelout");
}

// The pauses are set to 0 before start, so they are already in force when the tubes are built.
TEST_F(lua_media_test, every_member_takes_any_value_on_tubes) {
  // No pause between picks or places of a cell: the sweep calls them back to back.
  options_set_tube_in_cell_wait(0);
  options_set_tube_out_cell_wait(0);
  pool.emplace();
  start("TubeIn-to-TubeOut");
  run(kSweep);
  // Tubes demand a cell where tapes do not, so many of these calls end in an argument error. That
  // is accepted as long as the error is a text; a call that returns passes as well.
  check(R"lua(
    for _, object in ipairs({tubein, tubeout}) do sweep_members(object, {tubein, tubeout}) end
    for _, object in ipairs({tubein, tubeout}) do sweep_waiting_members(object, {tubein, tubeout}) end
  )lua");
  // The counters and the used state may be left at odd values by the sweep. What must hold is that
  // the members still answer, that the machine can be taken down, and that a new one works.
  expect_sound_after_sweep("tubein, tubeout");
}

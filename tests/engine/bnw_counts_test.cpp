// The engine's counts and predicates on a built machine: quotas, devices and sockets, inputs
// and outputs, routing through the script hook, destinations, valid serial numbers against the
// device application's stand-in, and the head's zero move.
#include "engine/bnw_counts.h"

#include <memory>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "core/json_utils.h"
#include "core/ka_head_parse.h"
#include "device/idevice.h"
#include "device/ka_device.h"
#include "engine_test_util.h"
#include "head/ka_head.h"
#include "head/ka_nozzle.h"
#include "lua/scriptify.h"
#include "machine/ka_avatar.h"
#include "media/ka_socket.h"
#include "motion/ka_motion.h"
#include "media/kio_manual_tray.h"
#include "media/kio_trash_tray.h"
#include "peer_device.h"
#include "peer_sim.h"
#include "records/bnw_counter.h"
#include "records/job.h"
#include "records/parcel.h"
#include "records/project.h"
#include "records/session.h"
#include "support/expect.h"
#include "support/log_capture.h"
#include "support/lua_test_util.h"

using namespace engine_test;

namespace {

// Builds the request that job_new, project_new and session_new all take here. `qty` is the quota,
// and `ctrl` chooses which results use it up, as the first test's table shows.
Json::Value unit_request(const std::string& name, int64_t qty, int ctrl) {
  Json::Value r;
  r["name"] = name;
  r["info"] = Json::Value();
  r["qty"]["qty"] = static_cast<Json::Int64>(qty);
  r["qty"]["ctrl"] = ctrl;
  return r;
}

// A medium whose counts the test sets.
class counted_kio : public CKio {
 public:
  // The tag is passed for both of the base's text arguments, so a test names a medium once.
  // `counts` is what use_iocap_get() answers, which is how a test makes a medium that does not
  // know its own count.
  counted_kio(const std::string& tag, int remnant, bool counts) : CKio(tag, tag), remnant_(remnant), counts_(counts) {}
  // Remnant and Unoccupied return the same number, so one class can stand as a source with that
  // many chips or as a sink with that many free cells.
  int Remnant() override { return remnant_; }
  int Unoccupied() override { return remnant_; }
  bool use_iocap_get() override { return counts_; }
  // Use is followed by Sync_Used here as in the socket and nozzle tests, so the flag is settled
  // before a count reads it.
  void used(bool flag) {
    Use(flag);
    Sync_Used();
  }

 private:
  int remnant_;
  bool counts_;
};

// The index is a position in the map's name order, not the number in the socket's name. It must be
// below the map's size, because advancing past the end is undefined.
std::shared_ptr<CSlot> socket_at(const std::shared_ptr<CKaDevice>& device, size_t index) {
  auto it = device->GetSlotMap().begin();
  std::advance(it, index);
  return it->second;
}

// A chip with a result code in the slot; the id for the caller's check.
int64_t load(const std::shared_ptr<CSlot>& slot, int code = -1) {
  // The slot is handed the id alone and this object ends with the function. Later counts still see
  // the result code, so they reach the chip through its id.
  CParcel chip;
  chip.set_status_code(code);
  slot->Load(chip.id());
  return chip.id();
}

class engine_counts_on_machine : public ::testing::Test {
 protected:
  engine_machine machine;
  // Members are built in declaration order, so the machine must stay above this one: the device
  // map has to hold "A1" before it is looked up.
  std::shared_ptr<CKaDevice> a1 = ka_devices().at("A1");
};

}  // namespace

TEST_F(engine_counts_on_machine, WhatIsLeftOfEachQuotaByItsCountingControl) {
  // This has to run before the first job_new, project_new and session_new, since the errors
  // expected here are those for having no current record.
  for (const auto& [left, text] : std::vector<std::pair<std::function<int64_t()>, std::string>>{
           {&job_left, "No job."}, {&project_left, "No project."}, {&session_left, "No session."}}) {
    log_capture log;
    EXPECT_TRUE(expect_botex(BE_GENERIC, text, [&left = left] { left(); }));
    EXPECT_TRUE(log.contains("BRAVE [BOT_ERROR::BE_GENERIC]")) << text;
  }
  struct row {
    int ctrl;
    int64_t left;
    bool done;
  };
  // Quantity 100 with 98 passes and 7 fails.
  for (const row& r : {row{0, 2, false}, row{1, 93, false}, row{2, -5, true}}) {
    SCOPED_TRACE(r.ctrl);
    const std::string n = std::to_string(r.ctrl);
    // New records each round start their counts at zero. If the counts carried over, the second
    // round would find 14 fails and leave 86 instead of 93.
    job_new(unit_request("j" + n, 100, r.ctrl));
    project_new(unit_request("p" + n, 100, r.ctrl));
    session_new(unit_request("s" + n, 100, r.ctrl));
    // One call counts the result in the job, the project and the session together, so a single
    // pair of loops feeds all three expectations.
    for (int i = 0; i < 98; ++i) bnw_update_counters(0);
    for (int i = 0; i < 7; ++i) bnw_update_counters(3);
    EXPECT_EQ(job_left(), r.left);
    EXPECT_EQ(project_left(), r.left);
    EXPECT_EQ(session_left(), r.left);
    EXPECT_EQ(f_job_done(), r.done);
    EXPECT_EQ(f_project_done(), r.done);
    EXPECT_EQ(f_session_done(), r.done);
  }
  // A control outside 0 to 2 raises an error rather than falling back to one of the rules, and
  // f_job_will_full raises the same one.
  job_new(unit_request("j", 100, 3));
  EXPECT_TRUE(expect_botex(BE_GENERIC, "QTY LOGIC FAILURE.", [] { job_left(); }));
  EXPECT_TRUE(expect_botex(BE_GENERIC, "QTY LOGIC FAILURE.", [] { f_job_will_full(); }));

  // Two chips inside the devices cover the two still needed.
  job_new(unit_request("j", 100, 0));
  // This raises the job's passes alone, leaving 100 - 98 = 2. One chip inside the devices is too
  // few for that and two are enough, so reaching the number exactly already counts as full.
  for (int i = 0; i < 98; ++i) job_pass_incr();
  load(socket_at(a1, 0));
  EXPECT_FALSE(f_job_will_full());
  // A chip with the failing code 3 still counts as one inside the devices, even though control 0
  // counts passes. The job is not done, because two passes are still to be recorded.
  load(socket_at(ka_devices().at("B2"), 3));
  EXPECT_EQ(f_devices_remnant(), 2);
  EXPECT_TRUE(f_job_will_full());
  EXPECT_FALSE(f_job_done());
}

TEST_F(engine_counts_on_machine, EachResultCountsOnceInEveryRecordAndPeriod) {
  job_new(unit_request("j", 10, 2));
  project_new(unit_request("p", 10, 2));
  session_new(unit_request("s", 10, 2));
  // The period counters are opened before the first result, so each must show exactly the one pass
  // and one fail recorded below.
  bnw_counters_open();
  bnw_update_counters(0);
  bnw_update_counters(3);
  // The three records are brought to the common unit_info_t so that one loop can check them.
  for (const auto& unit : {unit_info_t(*job_current()), unit_info_t(*project_current()), unit_info_t(*session_current())}) {
    EXPECT_EQ(unit.pass, 1) << unit.name;
    EXPECT_EQ(unit.fail, 1) << unit.name;
  }
  // These are pointers to the global counters themselves, so the loop reads their values after the
  // updates and not earlier copies.
  for (const bnw_counter* c : std::vector<const bnw_counter*>{&period_counter_yearly, &period_counter_monthly,
                                                              &period_counter_weekly, &period_counter_daily,
                                                              &period_counter_shiftly, &period_counter_hourly}) {
    EXPECT_EQ(c->pass, 1);
    EXPECT_EQ(c->fail, 1);
  }
  // Zero is a pass and -1 means no result yet; the positive code 3 is a fail. load() relies on
  // this with its default of -1, which gives a chip that is not done.
  EXPECT_EQ(bnw_result_state(0), SCC_PASSED);
  EXPECT_EQ(bnw_result_state(-1), SCC_NO_RESULT);
  EXPECT_EQ(bnw_result_state(3), SCC_FAILED);
}

TEST_F(engine_counts_on_machine, DevicesAndSocketsByStatusUseAndContents) {
  // This copies the map but shares the sockets: changes made through it reach the device, while a
  // socket added to the device later does not appear in it.
  const auto sockets = a1->GetSlotMap();
  ASSERT_EQ(sockets.size(), 8u);
  // Status 3 allows placing, so it is the unused sockets alone that make the device refuse here.
  a1->SetDeviceStatus(3);
  for (const auto& [name, s] : sockets) {
    s->Use(false);
    s->Sync_Used();
  }
  EXPECT_FALSE(f_device_has_room(a1));
  EXPECT_FALSE(f_device_placeable(a1));
  EXPECT_EQ(f_count_valid_sockets(a1), 0);
  // One used socket is enough to make the device placeable. Moving to status 1 then takes that
  // away although the socket is unchanged.
  socket_at(a1, 4)->Use(true);
  socket_at(a1, 4)->Sync_Used();
  EXPECT_TRUE(f_device_placeable(a1));
  EXPECT_EQ(f_count_valid_sockets(a1), 1);
  a1->SetDeviceStatus(1);
  EXPECT_FALSE(f_device_placeable(a1));
  EXPECT_EQ(f_count_valid_sockets(a1), 0);
  a1->SetDeviceStatus(2);
  for (const auto& [name, s] : sockets) {
    s->Use(true);
    s->Sync_Used();
  }
  EXPECT_EQ(f_count_valid_sockets(a1), 8);
  // One bad socket takes the whole device out of the count: it falls from 8 to 0, not to 7. The
  // mark is removed again because the counts further down need all eight sockets.
  socket_at(a1, 7)->MarkBad(true);
  socket_at(a1, 7)->Sync_Bad();
  EXPECT_EQ(f_count_valid_sockets(a1), 0);
  socket_at(a1, 7)->MarkBad(false);
  socket_at(a1, 7)->Sync_Bad();

  // M1 and M3 loaded, M3's chip programmed.
  EXPECT_EQ(socket_at(a1, 0)->GetSlotName(), "M1");
  EXPECT_EQ(socket_at(a1, 2)->GetSlotName(), "M3");
  // The default code -1 makes this a chip without a result, so the device has chips while none of
  // them is done.
  load(socket_at(a1, 0));
  EXPECT_TRUE(f_device_none_done(a1));
  EXPECT_TRUE(f_device_has_chips(a1));
  // M1 is bit 0 and M3 is bit 2, giving 0b101. Two sockets are loaded, one of them done, and 8 - 2
  // = 6 remain valid, so a loaded socket is not a valid one.
  load(socket_at(a1, 2), 0);
  EXPECT_EQ(f_socket_mask_loaded(a1), 0b101u);
  EXPECT_EQ(f_count_loaded_sockets(a1), 2);
  EXPECT_EQ(f_count_done_sockets(a1), 1);
  EXPECT_FALSE(f_device_none_done(a1));
  EXPECT_EQ(f_count_valid_sockets(a1), 6);
  // A1 gives 6 and the seven other devices give 8 each, 62 in all.
  EXPECT_EQ(f_count_valid_sockets_all(), 6 + 7 * 8);
  EXPECT_TRUE(f_slot_occupied(socket_at(a1, 0)));
  EXPECT_TRUE(f_slot_empty(socket_at(a1, 1)));
  // Both chips are still in their sockets; the status alone turns the answer to false. The loaded
  // mask below does not depend on it and still shows them.
  a1->SetDeviceStatus(1);
  EXPECT_FALSE(f_device_has_chips(a1));
  // Sockets walk in name order, whatever the numbers say: "M10" comes between "M1" and "M2",
  // so its chip is the mask's second bit, and M3's moves up to the fourth.
  a1->GetSlotMap()["M10"] = std::make_shared<CSocket>(a1, "M10");
  load(a1->GetSlotMap().at("M10"));
  EXPECT_EQ(f_socket_mask_loaded(a1), 0b1011u);
  EXPECT_EQ(socket_at(a1, 1)->GetSlotName(), "M10");
}

TEST_F(engine_counts_on_machine, NozzleCountsByUseChipAndDestination) {
  const auto nozzles = ka_nozzles();
  EXPECT_EQ(f_count_used_nozzles(), 0);
  EXPECT_EQ(f_count_active_nozzles(), 4);
  // Inactive here goes with nozzles in use that hold no chip, not with those switched off: at
  // first all four are both active and inactive. After two loads and one switch-off, three are
  // active and just nozzles[1] is empty among them, hence 1.
  EXPECT_EQ(f_count_inactive_nozzles(), 4);
  CParcel to_a1, to_b1;
  // The first field of the destination names the device, so this chip is the one counted towards
  // A1 and the other one is not.
  to_a1.set_dest_socket("A1_M8_M3");
  to_b1.set_dest_socket("B1_M8_M1");
  nozzles[0]->Load(to_a1.id());
  nozzles[2]->Load(to_b1.id());
  nozzles[3]->Use(false);
  nozzles[3]->Sync_Used();
  EXPECT_EQ(f_count_used_nozzles(), 2);
  EXPECT_EQ(f_count_active_nozzles(), 3);
  EXPECT_EQ(f_count_inactive_nozzles(), 1);
  EXPECT_EQ(f_count_nozzles_to_device(a1), 1);
  EXPECT_EQ(f_count_nozzles_to_device(ka_devices().at("D2")), 0);
  // Null pointers raise an error before either is used.
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Invalid pointer", [] { f_nozzle_bound_to_sink(nullptr, nullptr); }));
}

TEST_F(engine_counts_on_machine, InputsCountAsEmptyOnlyWhenTheyKnowTheirCount) {
  // in1 is used, counted and empty, while in2 still has 5 chips but is not used. The source checks
  // must pass over in2, or "all empty" would be false.
  auto in1 = std::make_shared<counted_kio>("TapeIn1", 0, true);
  auto in2 = std::make_shared<counted_kio>("TapeIn2", 5, true);
  in1->used(true);
  in2->used(false);
  options_set_machine_io("TapeIn-to-Tray");
  io_sources_set({in1, in2});
  bnw_ancillary_tray_set(nullptr);
  EXPECT_EQ(f_count_used_inputs(), 1);
  EXPECT_EQ(tags(f_used_sources()), (std::vector<std::string>{"TapeIn1"}));
  EXPECT_TRUE(f_source_empty_all());
  EXPECT_TRUE(f_source_empty_any());
  // Its remnant is 0 as well, but it does not know its count, so that zero is no evidence of being
  // empty and both checks answer false.
  auto uncounted = std::make_shared<counted_kio>("TapeIn1", 0, false);
  uncounted->used(true);
  io_sources_set({uncounted, in2});
  EXPECT_FALSE(f_source_empty_all());
  EXPECT_FALSE(f_source_empty_any());
  // In Tray-to-Tray every source knows its count; a filled ancillary tray is not empty.
  options_set_machine_io("Tray-to-Tray");
  EXPECT_TRUE(f_source_empty_all());
  bnw_ancillary_tray_set(ka_tray());
  EXPECT_FALSE(f_source_empty_all());
  bnw_ancillary_tray_set(nullptr);
  // With no sources "all empty" holds trivially and "any empty" does not, so a caller cannot treat
  // the two as interchangeable.
  io_sources_set({});
  EXPECT_TRUE(f_source_empty_all());
  EXPECT_FALSE(f_source_empty_any());
}

TEST_F(engine_counts_on_machine, TheOutputFillsOnlyWhenItKnowsItsRoom) {
  // One free place against three chips inside would be full, but this medium does not know its
  // room, so the answer is no.
  auto tape = std::make_shared<counted_kio>("TapeOut1", 1, false);
  io_sinks_set({tape});
  options_set_machine_io("TapeIn-to-TapeOut");
  for (size_t i = 0; i < 3; ++i) load(socket_at(a1, i));
  EXPECT_FALSE(sink_will_full());
  options_set_machine_io("Tray-to-Tray");
  // In Tray-to-Tray the room is used even though this medium also says it does not count. The
  // fourth chip makes 4 inside against 4 free, and equality is already full.
  io_sinks_set({std::make_shared<counted_kio>("Tray", 4, false)});
  EXPECT_FALSE(sink_will_full());  // 3 chips inside, 4 free cells
  load(socket_at(a1, 3));
  EXPECT_TRUE(sink_will_full());
}

TEST_F(engine_counts_on_machine, RoutingFollowsTheScriptHook) {
  auto ng2 = std::make_shared<CTrashTray>("NG2", "NG2");
  // The order matters: a hook's answer of 1 means the first reject sink and 2 means NG2, while 0
  // means the first good sink.
  io_ng_sinks_set({ka_trashtrays().front(), ng2});
  io_sinks_set({ka_tray()});
  // No Lua state yet: as without the hook.
  EXPECT_EQ(f_sink_for_code(0), io_sinks()[0]);
  EXPECT_EQ(f_sink_for_code(7), io_ng_sinks()[0]);
  // A Lua state that does not define parcel_triage gives the same default routing: code 0 to the
  // first sink and other codes to the first reject sink.
  lua_init();
  EXPECT_EQ(f_sink_for_code(7), io_ng_sinks()[0]);
  struct row {
    const char* answer;
    std::shared_ptr<CKio> sink;  // null: refused
  };
  // With two reject sinks the valid answers are 0 to 2. The fraction 2.4 is taken as 2 and gives
  // NG2, while 3 and -1 lie outside and raise an error instead of using the default route.
  for (const row& r : {row{"3", nullptr}, row{"0", io_sinks()[0]}, row{"2.4", ng2}, row{"-1", nullptr}, row{"1", io_ng_sinks()[0]}}) {
    SCOPED_TRACE(r.answer);
    lua_test::run(std::string("function parcel_triage(code, n) return ") + r.answer + " end");
    if (r.sink)
      EXPECT_EQ(f_sink_for_code(5), r.sink);
    else
      EXPECT_TRUE(expect_botex(BE_GENERIC, "Invalid ng/code", [] { f_sink_for_code(5); }));
  }
  lua_test::run("function parcel_triage(code, n) error('no way') end");
  // An error inside the hook reaches the caller as a runtime_error. rfind with position 0 tests
  // that the text begins with the prefix, leaving the rest of Lua's message open.
  EXPECT_EQ(thrown_what<std::runtime_error>([] { f_sink_for_code(5); }).rfind("lua: error: ", 0), 0u);

  // Once for the code, once per nozzle holding a chip.
  lua_test::run("calls = 0 function parcel_triage(code, n) calls = calls + 1 return 1 end");
  const auto nozzles = ka_nozzles();
  nozzles[1]->Load(CParcel().id());
  nozzles[3]->Load(CParcel().id());
  // Code 5 goes to the first reject sink, and so do the chips in nozzles 1 and 3, giving 2. That
  // takes 1 + 2 = 3 hook calls, so the two empty nozzles cause none.
  EXPECT_EQ(f_count_sink_bound_nozzles(5), 2);
  EXPECT_EQ(lua_test::eval("calls"), "3");
  EXPECT_TRUE(f_nozzle_bound_to_sink(io_ng_sinks()[0], nozzles[1]));
  EXPECT_FALSE(f_nozzle_bound_to_sink(io_sinks()[0], nozzles[1]));
  // An empty nozzle is bound to no sink, even though the hook would answer 1 for whatever it was
  // asked.
  EXPECT_FALSE(f_nozzle_bound_to_sink(io_ng_sinks()[0], nozzles[0]));
  // The Lua state is shared by the process, and this test itself begins by expecting none, so it
  // is closed again.
  lua_uninit();
}

TEST_F(engine_counts_on_machine, DestinationTextsOfAnyShape) {
  // The size is compared after each row because a lookup of an unknown name such as "Z9" must not
  // add an entry to the device map.
  const size_t devices = ka_devices().size();
  struct row {
    const char* dest;
    const char* device;       // "" none
    const char* device_name;  // the first and third fields of a three-field text
    const char* socket_name;
    const char* socket;  // the socket found, or the error text
  };
  // Names are read from the text alone, so "Z9_M8_M1" still gives Z9 and M1 without such a device.
  // Four fields give nothing at all, and an existing device with no socket M9 fails one step
  // later, with a different error.
  for (const row& r : {row{"A1_M8_M3", "A1", "A1", "M3", "M3"}, row{"A1_M8_M3_x", "", "", "", "device == 0"},
                       row{"Z9_M8_M1", "", "Z9", "M1", "device == 0"}, row{"A1_M8_M9", "A1", "A1", "M9", "socket_pair == 0"},
                       row{"", "", "", "", "device == 0"}, row{"__", "", "", "", "device == 0"}}) {
    SCOPED_TRACE(r.dest);
    auto chip = std::make_shared<CParcel>();
    chip->set_dest_socket(r.dest);
    const auto device = f_payload_device(chip);
    EXPECT_EQ(device ? device->KioTag() : "", r.device);
    EXPECT_EQ(f_payload_device_name(chip), r.device_name);
    EXPECT_EQ(f_payload_socket_name(chip), r.socket_name);
    // The last column has two meanings: text starting with "M" is a socket name, and anything else
    // is the expected error. Neither error text starts with "M".
    if (std::string(r.socket).rfind("M", 0) == 0)
      EXPECT_EQ(f_payload_device_socket(chip)->GetSlotName(), r.socket);
    else
      EXPECT_TRUE(expect_botex(BE_GENERIC, r.socket, [&] { f_payload_device_socket(chip); }));
    EXPECT_EQ(ka_devices().size(), devices);
  }
  EXPECT_FALSE(f_payload_device(nullptr));
}

TEST(engine_cells, CellsByMediumAndName) {
  engine_machine machine({"TapeIn-to-Tray"});
  // The cell name is taken from the tray itself, so the test does not depend on how the tray names
  // its cells.
  const std::string tray_cell = ka_tray()->GetSlotMap().begin()->first;
  EXPECT_EQ(f_cell_by_name("Tray_" + tray_cell), ka_tray()->GetSlotMap().begin()->second);
  ASSERT_TRUE(f_cell_by_name("TapeIn1_Cell1"));
  EXPECT_EQ(f_cell_by_name("TapeIn1_Cell1")->GetSlotName(), "Cell1");
  // A medium without a cell, an unknown medium, an unknown cell, an empty text and a tape that is
  // not set up here all give null, not an error.
  for (const char* none : {"Tray", "Foo_X", "Tray_Z99", "", "TapeIn2_Cell1"}) EXPECT_FALSE(f_cell_by_name(none)) << none;
  // The part before the underscore decides, so "x" need not be a cell of the tray.
  EXPECT_EQ(f_io_by_name("Tray_x"), ka_tray());
  EXPECT_FALSE(f_io_by_name("NG1"));
}

TEST(engine_valid_serials, AskedOfTheDeviceApplicationOnlyWithTheKeyOn) {
  // libcurl's global setup comes before the requests, and the inner block ends the machine and the
  // peers before the matching cleanup.
  curl_global_init(CURL_GLOBAL_ALL);
  {
    engine_machine machine;
    peersim::server peers;
    const uint16_t port = peers.add_peer("dev", "device");
    machine_conf.ksng_uri = "http://127.0.0.1:" + std::to_string(port);
    Json::Value settings;
    settings["valid"]["valid"] = 5;
    peersim::device_configure(port, settings);
    // Clearing the log after the configuration means that the empty log checked below speaks for
    // the serial check alone.
    peers.clear_log();
    const auto nozzles = ka_nozzles();
    nozzles[0]->Load(CParcel().id());
    nozzles[1]->Load(CParcel().id());
    for (size_t i = 0; i < 3; ++i) load(socket_at(ka_devices().at("C1"), i));

    // With the setting off the answer is false and no request goes out.
    machine_conf.automatic_use_valid_sn_check = false;
    EXPECT_FALSE(f_valid_sn_exhausted());
    EXPECT_TRUE(peers.log().empty());
    machine_conf.automatic_use_valid_sn_check = true;
    EXPECT_EQ(f_device_valid_sn(), 5);
    // Two chips on nozzles and three in C1 use up the 5 valid numbers: 5 - 2 - 3 = 0, which counts
    // as exhausted. Unloading one nozzle leaves 1.
    EXPECT_EQ(f_valid_qty_left(), 0);
    EXPECT_TRUE(f_valid_sn_exhausted());
    nozzles[1]->Unload();
    EXPECT_FALSE(f_valid_sn_exhausted());

    // What the application may answer instead.
    struct row {
      const char* what;
      peersim::answer answer;
      int valid;  // -1: the JSON library's error
    };
    // Text that is not JSON and an object without the member both read as 0. Valid JSON of the
    // wrong kind makes the JSON library throw, so callers can meet that exception as well as a
    // botex.
    for (const row& r : {row{"not JSON", peersim::text_answer(200, "garbage"), 0},
                         row{"no member", peersim::json_answer(200, Json::Value(Json::objectValue)), 0},
                         row{"a text", peersim::text_answer(200, R"({"valid": "x"})"), -1},
                         row{"an array", peersim::text_answer(200, "[1, 2]"), -1}}) {
      SCOPED_TRACE(r.what);
      peers.enqueue("dev", "valid", {r.answer});
      if (r.valid >= 0)
        EXPECT_EQ(f_device_valid_sn(), r.valid);
      else
        EXPECT_THROW(f_device_valid_sn(), Json::Exception);
    }

    // A refused connection becomes BE_NETWORK and names the peer in its payload, unlike a bad
    // answer, which gives 0 or a JSON exception.
    peers.refuse("dev");
    const raised e = catch_botex([] { f_device_valid_sn(); });
    EXPECT_EQ(e.code, BE_NETWORK);
    EXPECT_EQ(e.payload["info"].asString(), "Please check connection with device application; ngd.valid().");
    EXPECT_EQ(e.payload["peer"].asString(), IDevice_ng::peer());
    EXPECT_EQ(IDevice_ng::peer(), machine_conf.ksng_uri + "/api/v1/json/");
  }
  curl_global_cleanup();
}

// The first block has no head, so the move must raise an error. Its environment ends before the
// full machine is built.
TEST(engine_head, TheZeroMovePutsTheCameraOverTheZeroPosition) {
  {
    media_test::media_env env;
    EXPECT_TRUE(expect_botex(BE_GENERIC, "Invalid pointer", [] { f_head_to_zero(); }));
  }
  engine_machine machine;
  motion_set_machine_safe(true);
  machine_conf.zero_position = "100 50 0";
  const auto head = ka_head();
  const auto elsewhere = ka_point_parse("300 200 0");
  // The head first goes elsewhere, so that the zero move has to change both axes and cannot pass
  // by starting at its goal.
  head->CameraTo(elsewhere, 1, {1.0, 1.0, 1.0});
  const double away_x = head->get_x(), away_y = head->get_y();
  f_head_to_zero();
  const double x = head->get_x(), y = head->get_y();
  EXPECT_NE(x, away_x);
  EXPECT_NE(y, away_y);
  // The expected position is found by sending the camera to the same point directly, so the test
  // needs no camera offset of its own. Moving away first makes this a real second approach.
  head->CameraTo(elsewhere, 1, {1.0, 1.0, 1.0});
  head->CameraTo(ka_point_parse("100 50 0"), 1, {1.0, 1.0, 1.0});
  EXPECT_DOUBLE_EQ(head->get_x(), x);
  EXPECT_DOUBLE_EQ(head->get_y(), y);
}

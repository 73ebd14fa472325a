// The media, slot, nozzle and cell queries through their entries (the script path), on a
// tq05a with air tape inputs, a tape output, the tray as NG place and its programmer devices,
// built on the simulated card.
#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "api/def_query_api.h"
#include "api/querys_media.h"
#include "config/settings.h"
#include "core/json_utils.h"
#include "device/ka_device.h"
#include "head/ka_nozzle.h"
#include "machine/ka_avatar.h"
#include "machine_api_fixture.h"
#include "media/ka_socket.h"
#include "media/kio_manual_tray.h"
#include "media/kio_reelin.h"
#include "media/kio_trash_tray.h"
#include "options/options.h"
#include "records/parcel.h"
#include "support/expect.h"
#include "support/wait.h"

using namespace machine_api_test;

namespace {

// This is the what() text of boost::bad_lexical_cast. Comparing with it shows that a malformed
// flag reaches the caller as the library's error, not as one of the program's own.
const std::string kLexicalCastText = "bad lexical cast: source type value could not be interpreted as target";

// Builds the machine once per case and releases it afterwards, so flags, marks and offsets are set
// on that case's own parts.
class media_queries : public testing::Test {
 protected:
  media_queries() {
    // The options and machine_conf must be set before emplace(), which builds the machine from
    // them. env_ already exists here, since members are constructed before the constructor's body
    // runs.
    options_set_machine_io("TapeIn-to-TapeOut");
    options_set_tray_as_trash(true);
    options_set_machine_io_model("M8");
    machine_conf.reelin_if = "ELE";
    machine_conf.reelout_if = "io";
    machine_.emplace();
  }
  ~media_queries() override { machine_.reset(); }

  // Counts the events of a part's signal by code.
  template <typename Part>
  static boost::signals2::connection count_events(Part& part, std::map<int, int>& seen) {
    // The handler keeps a reference to seen, so the map must outlive the connection. The cases
    // declare the map first and hold a scoped_connection, which disconnects before the map is
    // destroyed.
    return part.sig.connect([&seen](const auto& s) { ++seen[static_cast<int>(s.code)]; });
  }

  // Declared before machine_, so that it is constructed first and destroyed last.
  machine_test::machine_env env_{"tq05a", machine_test::card::fake};
  std::optional<machine_test::built_machine> machine_;
};

TEST_F(media_queries, TheMediaListInItsOrder) {
  std::vector<std::string> names;
  for (const auto& medium : querys_io_list()) names.push_back(medium->KioName());
  // The devices come first in registry order, then the trash trays, then the four fixed names.
  std::vector<std::string> expected;
  for (const auto& [site, device] : ka_devices()) expected.push_back(device->KioName());
  for (const auto& tray : ka_trashtrays()) expected.push_back(tray->KioName());
  for (const char* name : {"NG", "TapeIn1/air", "TapeIn2/air", "TapeOut1/io"}) expected.push_back(name);
  EXPECT_EQ(names, expected);

  // The map is kept in a local because the iterators found must be compared with the end() of the
  // very same map.
  const slot_map_t slots = ka_reelin1()->GetSlotMap();
  // ASSERT guards the dereference on the next line.
  ASSERT_NE(querys_find_slot(slots, "Cell1"), slots.end());
  EXPECT_EQ(querys_find_slot(slots, "Cell1")->first, "Cell1");
  EXPECT_EQ(querys_find_slot(slots, "cell1"), slots.end());
}

// Each query's checks in their order: what is absent first, then what is not found.
TEST_F(media_queries, ParametersAreCheckedInTheirOrder) {
  // Each row breaks one or more checks and names the error that must win. An unknown io with a
  // malformed flag gives "io not found.", so the flag is not parsed before the io is found. An
  // unknown io without a slot gives "need slot.", so presence is checked before lookup.
  struct {
    const char* what;
    std::function<std::string()> query;
    const char* info;
  } cases[] = {
      {"io_used, nothing", [] { return api_query_io_used(none); }, "need io."},
      {"io_use, nothing", [] { return api_query_io_use(none, none); }, "need io."},
      {"io_use, no use", [] { return api_query_io_use(opt("nowhere"), none); }, "need use."},
      {"io_use, unknown io", [] { return api_query_io_use(opt("nowhere"), opt("bad flag")); }, "io not found."},
      {"io_used, the tag", [] { return api_query_io_used(opt("TapeIn1")); }, "io not found."},
      {"io_used, lower case", [] { return api_query_io_used(opt("tapein1/air")); }, "io not found."},
      {"slot_use, nothing", [] { return api_query_slot_use(none, none, none); }, "need io."},
      {"slot_use, unknown io, no slot", [] { return api_query_slot_use(opt("nowhere"), none, none); }, "need slot."},
      {"slot_use, no use", [] { return api_query_slot_use(opt("nowhere"), opt("Cell1"), none); }, "need use."},
      {"slot_use, unknown io", [] { return api_query_slot_use(opt("nowhere"), opt("Cell1"), opt("x")); },
       "io not found."},
      {"slot_use, unknown slot", [] { return api_query_slot_use(opt("TapeIn1/air"), opt("Cell9"), opt("x")); },
       "slot not found."},
      {"slot_mark_bad, no bad", [] { return api_query_slot_mark_bad(opt("A1"), opt("M1"), none); }, "need bad."},
      {"slot_used, no slot", [] { return api_query_slot_used(opt("A1"), none); }, "need slot."},
      {"slot_is_bad, unknown slot", [] { return api_query_slot_is_bad(opt("A1"), opt("m1")); }, "slot not found."},
      {"nozzle_use, nothing", [] { return api_query_nozzle_use(none, none); }, "need nozzle."},
      {"nozzle_use, no use", [] { return api_query_nozzle_use(opt("2"), none); }, "need use."},
      {"nozzle_use, a number", [] { return api_query_nozzle_use(opt("2"), opt("x")); }, "nozzle not found."},
      {"nozzle_used, nothing", [] { return api_query_nozzle_used(none); }, "need nozzle."},
      {"cell_pos, nothing", [] { return api_query_cell_pos(none); }, "need cell."},
  };
  for (const auto& c : cases) EXPECT_TRUE(expect_botex(BE_GENERIC, c.info, c.query)) << c.what;
}

TEST_F(media_queries, IoUseSetsTheFlagForTheLayoutAndAllLayouts) {
  const auto tape = ka_reelin1();
  std::map<int, int> seen;
  boost::signals2::scoped_connection c = count_events(*tape, seen);
  EXPECT_EQ(api_query_io_used(opt("TapeIn1/air")), kTrue);  // never stored

  // The answer is the flag after the change, so "0" answers false.
  EXPECT_EQ(api_query_io_use(opt("TapeIn1/air"), opt("0")), kFalse);
  EXPECT_EQ(api_query_io_used(opt("TapeIn1/air")), kFalse);
  // One call writes two keys, one for all layouts and one for the current layout. The default of
  // -1 tells a stored 0 from a key that was never written.
  EXPECT_EQ(settings_get_int("TapeIn1.Used&*", -1), 0);
  EXPECT_EQ(settings_get_int("TapeIn1.Used&S1", -1), 0);
  // Comparing the whole map demands exactly one KS_STATE event and no other, although two settings
  // were written.
  EXPECT_EQ(seen, (std::map<int, int>{{KS_STATE, 1}}));

  EXPECT_EQ(api_query_io_use(opt("TapeIn1/air"), opt("+1")), kTrue);
  // The counts are cleared so that the final emptiness check covers only the refused flags.
  seen.clear();
  // A flag of another form: the library's error, nothing changed, nothing sent.
  for (const char* flag : {"true", "2", " 1", "-1"}) {
    EXPECT_EQ(thrown_what([&] { api_query_io_use(opt("TapeIn1/air"), opt(flag)); }), kLexicalCastText) << flag;
    EXPECT_EQ(api_query_io_used(opt("TapeIn1/air")), kTrue);
  }
  EXPECT_TRUE(seen.empty());
}

TEST_F(media_queries, SlotUseOnASocketAlsoResetsItsFailuresInARow) {
  const auto device = ka_devices().at("A1");
  // The failure count is reached through CSocket; the cast gives null for another kind of slot,
  // which the ASSERT catches.
  const auto socket = std::dynamic_pointer_cast<CSocket>(device->GetSlotMap().at("M1"));
  ASSERT_TRUE(socket);
  // Three failed chips in a row on the socket first.
  for (int i = 0; i < 3; ++i) {
    // The previous round's chip is taken out before the next one is loaded.
    if (socket->Payload()) socket->Unload();
    socket->Load(CParcel().id());
    // A result of 1 counts as a failure, so three rounds bring fail_in_row to 3.
    socket->SetResult(1);
  }
  socket->Unload();
  // The count must really be 3 here, or the later check for 0 would prove nothing.
  ASSERT_EQ(socket->fail_in_row(), 3);
  std::map<int, int> seen;
  boost::signals2::scoped_connection c = count_events(*socket, seen);
  EXPECT_EQ(api_query_slot_use(opt("A1"), opt("M1"), opt("0")), kFalse);
  EXPECT_EQ(socket->fail_in_row(), 0);
  EXPECT_EQ(api_query_slot_used(opt("A1"), opt("M1")), kFalse);
  // A single slot_use sends SS_USABLE twice. Indexing looks at this code alone, so other events
  // would not fail the check.
  EXPECT_EQ(seen[SS_USABLE], 2);
  EXPECT_EQ(api_query_slot_use(opt("A1"), opt("M1"), opt("001")), kTrue);
  EXPECT_EQ(socket->fail_in_row(), 0);
  seen.clear();
  EXPECT_EQ(thrown_what([] { api_query_slot_use(opt("A1"), opt("M1"), opt("yes")); }), kLexicalCastText);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(api_query_slot_used(opt("A1"), opt("M1")), kTrue);
}

// A mark takes effect only at Sync_Bad(), and the query answers the mark in effect, not the one
// requested. Setting "1" therefore answers false, and setting "0" after the sync answers true.
TEST_F(media_queries, MarkBadAnswersTheMarkInEffect) {
  const auto socket = ka_devices().at("A1")->GetSlotMap().at("M1");
  std::map<int, int> seen;
  boost::signals2::scoped_connection c = count_events(*socket, seen);
  EXPECT_EQ(api_query_slot_mark_bad(opt("A1"), opt("M1"), opt("1")), kFalse);
  // The request already sends SS_USABLE twice, although the mark in effect has not changed.
  EXPECT_EQ(seen[SS_USABLE], 2);
  EXPECT_EQ(api_query_slot_is_bad(opt("A1"), opt("M1")), kFalse);
  socket->Sync_Bad();
  EXPECT_EQ(api_query_slot_is_bad(opt("A1"), opt("M1")), kTrue);
  EXPECT_EQ(api_query_slot_mark_bad(opt("A1"), opt("M1"), opt("0")), kTrue);
}

TEST_F(media_queries, NozzleFlagsByName) {
  // The list counts from 0 and the names from 1, so index 1 is Nozzle2.
  const auto nozzle = ka_nozzles()[1];
  std::map<int, int> seen;
  boost::signals2::scoped_connection c = count_events(*nozzle, seen);
  EXPECT_EQ(api_query_nozzle_used(opt("Nozzle2")), kTrue);
  EXPECT_EQ(api_query_nozzle_use(opt("Nozzle2"), opt("0")), kFalse);
  // Unlike an io, a nozzle keeps its flag under one key without a layout suffix.
  EXPECT_EQ(settings_get_int("Nozzle2.Used", -1), 0);
  EXPECT_EQ(api_query_nozzle_used(opt("Nozzle2")), kFalse);
  EXPECT_EQ(seen, (std::map<int, int>{{SS_USABLE, 1}}));
  EXPECT_EQ(thrown_what([] { api_query_nozzle_use(opt("Nozzle2"), opt("true")); }), kLexicalCastText);
  EXPECT_EQ(api_query_nozzle_used(opt("Nozzle2")), kFalse);
}

TEST_F(media_queries, NozzleOffsetByNumber) {
  const auto nozzles = ka_nozzles();
  // The third coordinate is set but must not show in the reply, which has only _x and _y.
  nozzles[0]->offset_slot().set_org(ka_point_t(1.5, -2.25, 7));
  nozzles[3]->offset_slot().set_org(ka_point_t(4, 5, 6));
  const std::string first = R"({"ack":0,"payload":{"_x":1.5,"_y":-2.25}})";
  // The nozzle number is optional and read leniently: a missing one, "abc" and " +0x" all mean
  // nozzle 0.
  for (const opt& n : {none, opt("0"), opt("abc"), opt(" +0x")}) EXPECT_EQ(api_query_nozzle_offset(n), first);
  EXPECT_EQ(api_query_nozzle_offset(opt("3")), R"({"ack":0,"payload":{"_x":4.0,"_y":5.0}})");
  // Index 3 is the last nozzle, so 4 is refused. 4294967296 is 2 to the power 32 and would become
  // 0 in 32 bits; it must be refused, not wrapped to the first nozzle.
  for (const char* n : {"4", "-1", "99999999999", "4294967296"})
    EXPECT_TRUE(expect_botex(BE_GENERIC, "invalid nozzle id.", [&] { api_query_nozzle_offset(opt(n)); })) << n;
}

TEST_F(media_queries, CellPositionOfTheTrayOrNull) {
  const auto cell = ka_tray()->GetSlotMap().at("01:01");
  // The expected text is built from the cell's own coordinates with json_compact, so it does not
  // depend on how a number is written out.
  const std::string expected = R"({"ack":0,"payload":{"x":)" + json_compact(Json::Value(cell->x())) +
                               R"(,"y":)" + json_compact(Json::Value(cell->y())) + R"(,"z":)" +
                               json_compact(Json::Value(cell->z())) + "}}";
  EXPECT_EQ(api_query_cell_pos(opt("Tray_01:01")), expected);
  // A further part after the cell name is ignored.
  EXPECT_EQ(api_query_cell_pos(opt("Tray_01:01_x")), expected);
  // Text that leads to no position is answered with null instead of an error, be it a missing cell
  // name, an unknown cell or another medium.
  for (const char* text : {"TapeIn2_Cell1", "Tray", "Tray_99:99", "MT_01:01", "NG_01:01"})
    EXPECT_EQ(api_query_cell_pos(opt(text)), kNull) << text;
  EXPECT_NE(api_query_cell_pos(opt("TapeIn1_Cell1")), kNull);
}

// Before the machine exists and after it is released, the registries are empty.
TEST(media_queries_without_machine, NothingIsFound) {
  machine_test::machine_env env;
  EXPECT_TRUE(querys_io_list().empty());
  EXPECT_TRUE(expect_botex(BE_GENERIC, "io not found.", [] { api_query_io_used(opt("TapeIn1/air")); }));
  EXPECT_TRUE(expect_botex(BE_GENERIC, "io not found.", [] { api_query_slot_used(opt("A1"), opt("M1")); }));
  EXPECT_TRUE(expect_botex(BE_GENERIC, "nozzle not found.", [] { api_query_nozzle_used(opt("Nozzle1")); }));
  // A missing number means nozzle 0, and with no nozzles even that is out of range.
  EXPECT_TRUE(expect_botex(BE_GENERIC, "invalid nozzle id.", [] { api_query_nozzle_offset(none); }));
  EXPECT_EQ(api_query_cell_pos(opt("Tray_01:01")), kNull);
}

// The copies keep what a query found alive while the machine is released on another thread.
TEST(media_queries_threads, QueriesBesideARelease) {
  machine_test::machine_env env;
  options_set_machine_io("Tray-to-Tray");
  for (int round = 0; round < 3; ++round) {
    // Held by pointer so that it can be released in the middle of the round, while the askers
    // still run.
    auto machine = std::make_unique<machine_test::built_machine>(machine_test::built_machine::upto::create);
    std::atomic<bool> stop{false};
    std::atomic<int> asked{0};
    std::vector<std::thread> askers;
    for (int t = 0; t < 3; ++t)
      askers.emplace_back([&] {
        while (!stop) {
          // Once the machine is released the queries throw, and an exception leaving a thread
          // would end the process, so each call is wrapped.
          catch_any([] { api_query_io_used(opt("MT")); });
          catch_any([] { api_query_slot_used(opt("A1"), opt("M1")); });
          catch_any([] { api_query_nozzle_offset(opt("1")); });
          ++asked;
        }
      });
    // Waits until the askers are well under way, so that the release meets queries in progress.
    // EXPECT, not ASSERT, because the threads must still be stopped and joined after a timeout.
    EXPECT_TRUE(eventually([&] { return asked.load() > 30; }));
    // The machine goes first and the stop flag is set after it, so the askers also query during
    // and after the release.
    machine.reset();
    stop = true;
    // The threads use stop and asked by reference, so they must be joined before the round ends.
    for (auto& t : askers) t.join();
  }
}

}  // namespace

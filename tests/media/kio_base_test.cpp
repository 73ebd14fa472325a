// The medium base: generic cells, used flag, capacity, colour record, stored description,
// motion values and the dispatch of its operations to the concrete medium.
#include <latch>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/archive/binary_iarchive.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "config/settings.h"
#include "core/json_utils.h"
#include "media/ka_slot.h"
#include "media_fixture.h"
#include "options/options.h"
#include "records/job.h"
#include "records/parcel.h"
#include "records/running.h"
#include "support/json_text.h"
#include "support/log_capture.h"
#include "support/sqlite_rows.h"

using namespace media_test;

namespace {

// The order of the slots is kept, so comparing the result checks the walk order as well as the
// names.
std::vector<std::string> names_of(const std::vector<std::shared_ptr<CSlot>>& slots) {
  std::vector<std::string> out;
  for (const auto& s : slots) out.push_back(s->GetSlotName());
  return out;
}

}  // namespace

// ---- Generic cells ---------------------------------------------------------------------------

TEST_F(media, GenericCellsFollowByteOrderAndLoadTheirTaughtPositions) {
  // A tag the settings seed knows nothing of, so every position is the one stored here.
  settings_put_text("Bin7_Cell3.ord&*", "1.5 2.5 3.5");
  // Twelve cells are enough to tell byte order from number order: Cell10, Cell11 and Cell12 sort
  // before Cell2.
  auto bin = test_kio::make("Bin7");
  bin->cells = 12;
  bin->conf_load();

  EXPECT_EQ(names_of(bin->key_cells()),
            (std::vector<std::string>{"Cell1", "Cell10", "Cell11", "Cell12", "Cell2", "Cell3", "Cell4", "Cell5",
                                      "Cell6", "Cell7", "Cell8", "Cell9"}));
  const auto& map = bin->GetSlotMap();
  // The taught position is picked up by conf_load, so it has to be in the settings before that
  // call. Cell4 has none stored and ends up at zero.
  EXPECT_EQ(position_of(*map.at("Cell3")), "1.500 2.500 3.500");
  EXPECT_EQ(position_of(*map.at("Cell4")), "0.000 0.000 0.000");
  EXPECT_EQ(map.at("Cell3")->GetKio().lock(), bin);

  // The walk of the cursors uses the same order: position 1 is Cell10.
  bin->pick_next_set(1);
  EXPECT_EQ(bin->Pick_Current()->GetSlotName(), "Cell10");
}

TEST_F(media, ABaseMediumHasNoCells) {
  auto plain = std::make_shared<CKio>("Plain", "Plain");
  plain->conf_load();
  EXPECT_TRUE(plain->GetSlotMap().empty());
  EXPECT_TRUE(plain->key_cells().empty());
}

TEST_F(media, ReloadingCellsMakesNewSlotsThatFindTheirChips) {
  auto bin = test_kio::make("Bin7");
  bin->cells = 2;
  bin->conf_load();
  const auto before = bin->GetSlotMap().at("Cell2");
  // The chip is kept in the running store under the medium's tag and the cell's name, not in the
  // slot object, so the Cell2 made by the second conf_load reads the same id.
  const int64_t chip = load_new_parcel(*before);

  bin->conf_load();
  const auto after = bin->GetSlotMap().at("Cell2");
  EXPECT_NE(after, before);
  ASSERT_TRUE(after->Payload());
  EXPECT_EQ(after->Payload()->id(), chip);

  // Fewer cells: the map holds only those.
  bin->cells = 1;
  bin->conf_load();
  EXPECT_EQ(names_of(bin->key_cells()), std::vector<std::string>{"Cell1"});
}

TEST_F(media, CellsOfAMediumNotHeldBySharedPointerFailAfterTheMapIsCleared) {
  // An object on the stack has no shared pointer owning it, so the medium cannot give its new
  // cells a pointer to itself and std::bad_weak_ptr comes out. The map is cleared before the cells
  // are made, which is why Old is gone even though the load failed.
  test_kio loose("Loose", "Loose");
  loose.GetSlotMap()["Old"] = std::make_shared<CSlot_p>(nullptr, "Old");
  loose.cells = 1;
  EXPECT_THROW(loose.conf_load(), std::bad_weak_ptr);
  EXPECT_TRUE(loose.GetSlotMap().empty());

  loose.cells = 0;  // nothing to own: no pointer needed
  EXPECT_NO_THROW(loose.conf_load());
}

// ---- Virtual dispatch ----------------------------------------------------------------------

namespace {
// Remnant returns a number the test can set, so the result of a base operation shows whether it
// reached this override.
class remnant_kio : public test_kio {
 public:
  using test_kio::test_kio;
  int Remnant() override { return remnant; }
  int remnant = 0;
};
}  // namespace

TEST_F(media, TheBaseOperationsCallTheMediumsOwnOverrides) {
  auto reel = std::make_shared<remnant_kio>("Reel", "Reel");
  ASSERT_EQ(reel->iocap_get(), 0);  // the base would call it empty
  reel->remnant = 5;
  // The capacity stays 0 throughout, so the remnant alone changes the answer: with 5 left the
  // picking end is not reached, with 0 it is.
  EXPECT_FALSE(reel->Pick_Endp());
  EXPECT_TRUE(reel->Place_Endp());  // Unoccupied is the base's
  reel->remnant = 0;
  EXPECT_TRUE(reel->Pick_Endp());

  // conf_load asks the medium for its number of cells.
  reel->cells = 4;
  // The call goes through a pointer to the base, yet four cells appear, because the count comes
  // from the concrete medium.
  std::shared_ptr<CKio> as_base = reel;
  as_base->conf_load();
  EXPECT_EQ(as_base->GetSlotMap().size(), 4u);
}

// ---- Used flag ------------------------------------------------------------------------------

TEST_F(media, TheUsedFlagIsStoredPerLayoutAndCachedUntilSync) {
  auto tape = test_kio::make("TapeIn1");
  EXPECT_TRUE(tape->Used());  // never written
  // Use writes the stored flag at once and Used reads it back, while IsUsed answers from a cached
  // copy. After Use(false) the two disagree until Sync_Used refreshes the copy.
  tape->Use(false);
  EXPECT_FALSE(tape->Used());
  EXPECT_TRUE(tape->IsUsed());
  tape->Sync_Used();
  EXPECT_FALSE(tape->IsUsed());

  // The fallback 7 is neither of the flag's values, so a 0 here means that a stored flag was
  // found, both for all layouts and for S1.
  EXPECT_EQ(settings_get_int("TapeIn1.Used&*", 7), 0);
  EXPECT_EQ(settings_get_int("TapeIn1.Used&S1", 7), 0);

  // A new object of the same tag reads the stored flag but caches "used" until it syncs.
  auto again = test_kio::make("TapeIn1");
  EXPECT_FALSE(again->Used());
  EXPECT_TRUE(again->IsUsed());
  again->Use(true);
  again->Sync_Used();
  EXPECT_TRUE(again->IsUsed());
}

TEST_F(media, AUsedFlagForAllLayoutsAppliesWhereALayoutHasNoneOfItsOwn) {
  settings_put_int("Tray.Used&*", 0);
  settings_put_int("Tray.Used&S3", 1);
  auto tray = test_kio::make("Tray", "MT");
  // S1 and S2 have no row of their own and take the 0 stored under *, while the 1 stored for S3
  // wins over it. The same object follows each change of label without a sync.
  for (const auto& [label, used] : std::vector<std::pair<std::string, bool>>{{"S1", false}, {"S2", false}, {"S3", true}}) {
    options_set_machine_io_label(label);
    EXPECT_EQ(tray->Used(), used) << label;
  }
  // The key checked below ends in S1, so the label left at S3 by the loop has to be set back
  // before Use is called.
  options_set_machine_io_label("S1");
  // A tag with dots loses them in the key.
  auto dotted = test_kio::make("Tape.In9");
  dotted->Use(false);
  EXPECT_EQ(settings_get_int("TapeIn9.Used&S1", 7), 0);
}

// ---- Capacity ----------------------------------------------------------------------------

TEST_F(media, TheCapacityBelongsToTheTagAndTheCurrentJob) {
  auto tray = test_kio::make("Tray", "MT");
  tray->iocap_set(7);
  tray->use_iocap_set(true);
  // The key is made of the tag, the job's name and the field. Until job_new is called below, the
  // job part is Fake.
  EXPECT_EQ(running_get_int("Tray.Fake.iocap", -5), 7);
  EXPECT_EQ(running_get_int("Tray.Fake.use_iocap", -5), 1);
  EXPECT_EQ(tray->iocap_get(), 7);
  EXPECT_TRUE(tray->use_iocap_get());

  // Media of other classes with the same tag share it.
  EXPECT_EQ(test_kio::make("Tray", "AT")->iocap_get(), 7);

  // A new job changes the middle part of the key, so the capacity reads 0 because nothing is
  // stored under Tray.J yet. The 7 of the earlier job stays under its own key.
  job_new(parse_json(R"({"name": "J", "info": {}, "qty": 5})"));
  EXPECT_EQ(tray->iocap_get(), 0);
  EXPECT_FALSE(tray->use_iocap_get());
  tray->iocap_set(3);
  EXPECT_EQ(running_get_int("Tray.J.iocap", -5), 3);
  EXPECT_EQ(running_get_int("Tray.Fake.iocap", -5), 7);

  job_new(parse_json(R"({"name": "lot.2.b", "info": {}, "qty": 5})"));
  EXPECT_EQ(tray->iocap_get(), 0);
  tray->iocap_set(9);
  // The dots in the job's name are dropped before it goes into the key: lot.2.b becomes lot2b.
  EXPECT_EQ(running_get_int("Tray.lot2b.iocap", -5), 9);
}

TEST_F(media, EachCapacityWriteRaisesTheCounterEventChangedOrNot) {
  auto tray = test_kio::make("Tray", "MT");
  tray->iocap_set(4);
  tray->iocap_set(4);
  tray->use_iocap_set(false);
  tray->use_iocap_set(false);
  EXPECT_EQ(tray->events.codes(), (std::vector<KIO_SIG>{KS_COUNTER, KS_COUNTER, KS_COUNTER, KS_COUNTER}));
}

// ---- Colour record -------------------------------------------------------------------------

namespace {
struct colour_record {
  std::string slot;
  int32_t code = -1;
};

// The fields must be read in the order they were written: the name as an archived string, then the
// code as four raw bytes with no conversion. The check for the end of the stream catches a record
// that grew a field this reader does not know. Boost's binary archives are not portable, so the
// bytes are meant to be read on the same kind of platform that wrote them.
colour_record decode(const std::string& bytes) {
  std::istringstream in(bytes);
  boost::archive::binary_iarchive archive(in);
  colour_record r;
  archive >> r.slot;
  archive.load_binary(&r.code, sizeof r.code);
  EXPECT_EQ(in.peek(), std::char_traits<char>::eof()) << "trailing bytes";
  return r;
}
}  // namespace

TEST_F(media, AColourUpdateCarriesTheSlotNameAndTheCode) {
  auto tray = test_kio::make("Tray", "MT");
  tray->cells = 3;
  tray->conf_load();
  // The last value has four different bytes, so a code that was cut short or had its bytes swapped
  // would not compare equal.
  for (int32_t code : {int32_t{SCC_PICKED}, int32_t{SCC_FAILED}, 0x01020304}) {
    tray->clear();
    tray->sig_color_update(tray->GetSlotMap().at("Cell2"), static_cast<SLOT_COLOR_CODE>(code));
    const auto events = tray->events.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, KS_COLOR);
    EXPECT_EQ(events[0].value, 0);
    const auto record = decode(events[0].text);
    EXPECT_EQ(record.slot, "Cell2");
    EXPECT_EQ(record.code, code);
  }

  // A slot kept under another name is still found.
  auto spare = std::make_shared<CSlot_p>(tray, "Spare");
  // The map key differs from the slot's own name. The update therefore has to find the slot by the
  // object itself, and the record carries Spare, not Z-spare.
  tray->GetSlotMap()["Z-spare"] = spare;
  tray->clear();
  tray->sig_color_update(spare, SCC_PASSED);
  ASSERT_EQ(tray->events.codes(), std::vector<KIO_SIG>{KS_COLOR});
  EXPECT_EQ(decode(tray->events.events()[0].text).slot, "Spare");
}

TEST_F(media, AColourUpdateRefusesSlotsOfOtherMedia) {
  auto tray = test_kio::make("Tray", "MT");
  auto other = test_kio::make("TapeIn1");
  tray->cells = other->cells = 2;
  tray->conf_load();
  other->conf_load();
  tray->clear();

  // The tray has a Cell1 of its own, so a lookup by name would wrongly accept this one. The same
  // holds for the unowned Cell2 below.
  const auto foreign = catch_botex([&] { tray->sig_color_update(other->GetSlotMap().at("Cell1"), SCC_PICKED); });
  EXPECT_EQ(foreign.code, BE_GENERIC);
  EXPECT_EQ(foreign.info, "invalid slot: Cell1 @ Tray");
  const auto unowned = catch_botex([&] { tray->sig_color_update(std::make_shared<CSlot_p>(nullptr, "Cell2"), SCC_PICKED); });
  EXPECT_EQ(unowned.info, "invalid slot: Cell2 @ Tray");
  const auto none = catch_botex([&] { tray->sig_color_update(nullptr, SCC_PICKED); });
  // A null slot is refused like a foreign one. Its name is left empty in the text, hence the two
  // spaces before the @.
  EXPECT_EQ(none.info, "invalid slot:  @ Tray");
  EXPECT_TRUE(tray->events.events().empty());
}

// ---- Stored description --------------------------------------------------------------------

TEST_F(media, TheDescriptionRowIsMadeOnceAndPosted) {
  auto tape = test_kio::make("TapeIn1");
  // The first call of id makes the row, stores its number in the settings and posts the default
  // text, whose capacity is the largest 32-bit signed integer. The second call below finds the
  // stored number and does none of this again.
  const int64_t row = tape->id();
  EXPECT_EQ(settings_get_int("TapeIn1.io_id", -1), row);
  EXPECT_EQ(sqlite_rows(db_s_handle(), "SELECT rowid, js FROM io"),
            (sqlite_rows_t{{std::to_string(row), R"({"capacity":2147483647})"}}));
  EXPECT_EQ(tape->posts(), std::vector<std::string>{R"({"capacity":2147483647})"});

  EXPECT_EQ(tape->id(), row);
  EXPECT_EQ(sqlite_rows(db_s_handle(), "SELECT count(*) FROM io"), (sqlite_rows_t{{"1"}}));
  EXPECT_EQ(tape->posts().size(), 1u);
  EXPECT_EQ(tape->js_get(), R"({"capacity":2147483647})");
}

TEST_F(media, CallersAtOnceOnAMediumWithoutARowMakeOneRow) {
  auto tape = test_kio::make("TapeIn1");
  // A second medium of the same tag shares the stored id.
  auto twin = test_kio::make("TapeIn1");
  constexpr int threads = 8;
  std::vector<int64_t> ids(threads, -1);
  // The latch lets the threads go once all eight have arrived, so that their first calls of id
  // overlap as much as possible.
  std::latch start(threads);
  std::vector<std::thread> callers;
  for (int t = 0; t < threads; ++t)
    callers.emplace_back([&, t] {
      start.arrive_and_wait();
      // Odd threads use the twin and even ones the tape, so a lock held per object would not be
      // enough to keep the table at one row. Each thread writes its own element of ids, which
      // needs no lock.
      ids[t] = (t % 2 ? twin : tape)->id();
    });
  for (auto& c : callers) c.join();
  EXPECT_EQ(sqlite_rows(db_s_handle(), "SELECT count(*) FROM io"), (sqlite_rows_t{{"1"}}));
  for (int64_t id : ids) EXPECT_EQ(id, ids[0]);
  // Either object may be the one that makes the row, so the posts of both are added up.
  EXPECT_EQ(tape->posts().size() + twin->posts().size(), 1u);
}

TEST_F(media, PostingAddsARowAndReadingFollowsTheStoredId) {
  auto tape = test_kio::make("TapeIn2");
  // js_get on a medium without a row first makes the default one.
  EXPECT_EQ(tape->js_get("ignored"), R"({"capacity":2147483647})");
  tape->clear();

  // Posting inserts a second row and moves the stored id to it, leaving the first row as it was.
  // js_get follows the id, so it returns the new text.
  tape->js_post(R"({"capacity":300})");
  EXPECT_EQ(tape->posts(), std::vector<std::string>{R"({"capacity":300})"});
  EXPECT_EQ(tape->js_get(), R"({"capacity":300})");
  EXPECT_EQ(sqlite_rows(db_s_handle(), "SELECT js FROM io ORDER BY rowid"),
            (sqlite_rows_t{{R"({"capacity":2147483647})"}, {R"({"capacity":300})"}}));
  EXPECT_EQ(settings_get_int("TapeIn2.io_id", -1), 2);

  // A stored id whose row is gone reads as the empty text.
  settings_put_int("TapeIn2.io_id", 999);
  EXPECT_EQ(tape->js_get(), "");
}

TEST_F(media, ADescriptionThatCannotBeStoredRaisesTheDatabaseError) {
  auto tape = test_kio::make("TapeIn1");
  // With an id already stored, the check after the failed fill can show that the id is replaced
  // only once the new row is in: it is still 41.
  settings_put_int("TapeIn1.io_id", 41);
  ASSERT_EQ(sqlite3_exec(db_s_handle(), "DROP TABLE io;", nullptr, nullptr, nullptr), SQLITE_OK);

  log_capture log;
  const auto r = catch_botex([&] { tape->fill(R"({"capacity":1})"); });
  EXPECT_EQ(r.code, BE_SQLITE);
  EXPECT_EQ(r.info, "no such table: io [1]/[1]");
  // The statement could not be prepared without the table, so there is no SQL text to log and both
  // fields are empty. The doubled backslashes match a backslash followed by an n in the log, not a
  // line break.
  EXPECT_TRUE(log.contains("sql: \\nsql_expanded: \\n"));
  EXPECT_EQ(settings_get_int("TapeIn1.io_id", -1), 41);

  EXPECT_EQ(catch_botex([&] { tape->js_get(); }).code, BE_SQLITE);
  EXPECT_EQ(catch_botex([&] { tape->js_post("{}"); }).code, BE_SQLITE);
  EXPECT_TRUE(tape->posts().empty());
}

// ---- Motion values -----------------------------------------------------------------------

TEST_F(media, TheZLimitIsTheThirdNumberOfThePhysicalLimit) {
  use_model_conf();
  auto tray = test_kio::make("Tray", "MT");
  EXPECT_EQ(tray->z_limit(), 50.0);
  // The limit is taken from the configuration at each call, so the same tray sees the change at
  // once. With two numbers there is no third to return, and the call throws instead of falling
  // back to a default.
  machine_conf.physical_limit = "1000 1000 42.5";
  EXPECT_EQ(tray->z_limit(), 42.5);
  machine_conf.physical_limit = "1000 1000";
  const auto r = catch_botex([&] { tray->z_limit(); });
  EXPECT_EQ(r.code, BE_GENERIC);
  EXPECT_EQ(r.info, "unexpected position conf");
}

TEST_F(media, TheWaitsGapsAndAnglesFollowTheCurrentLayout) {
  struct row {
    const char* option;
    double S2_value;
    // A pointer to member lets one loop read all the values. Pick_Angle and Angle share one
    // option, so both must give 90 on S2.
    double (CKio::*read)();
    double default_value;
  };
  const std::vector<row> rows = {
      {"motion_pp_place_wait_at_slot", 310, &CKio::z_place_wait, 200},
      {"motion_pp_pick_wait_at_slot", 320, &CKio::z_pick_wait, 200},
      {"motion_pp_place_gap_at_slot", -2.5, &CKio::z_place_gap, -1.0},
      {"motion_pp_pick_gap_at_slot", 1.5, &CKio::z_pick_gap, 1.0},
      {"io_pick_angle", 90, &CKio::Pick_Angle, 0},
      {"io_pick_angle", 90, &CKio::Angle, 0},
      {"io_place_angle", 180, &CKio::Place_Angle, 0},
  };
  for (const auto& r : rows) {
    const std::string key = std::string(r.option) + "&S2";
    // The waits are stored as integers and the gaps and angles as reals, chosen by the option's
    // name: motion_pp_place_wait_at_slot is written as the integer 310,
    // motion_pp_place_gap_at_slot as the real -2.5.
    if (std::string(r.option).find("wait") != std::string::npos)
      settings_put_int(key, static_cast<int64_t>(r.S2_value));
    else
      settings_put_real(key, r.S2_value);
  }
  auto tray = test_kio::make("Tray", "MT");
  // Values were stored for S2 alone, so on S1 every reader gives its default. The tray is not
  // reloaded after the label changes, which shows that the values are looked up at each call.
  for (const auto& r : rows) EXPECT_EQ((tray.get()->*r.read)(), r.default_value) << r.option << " on S1";
  options_set_machine_io_label("S2");
  for (const auto& r : rows) EXPECT_EQ((tray.get()->*r.read)(), r.S2_value) << r.option << " on S2";
}

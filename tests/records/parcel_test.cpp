// Parcels: the live map, its handles, the batch that writes them and what comes back.
#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "core/json_utils.h"
#include "records/parcel.h"
#include "records/session.h"
#include "support/gate.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "records_test_util.h"

using namespace records_test;
namespace pt = boost::posix_time;

namespace {

class parcels : public records {
 protected:
  void SetUp() override {
    records::SetUp();
    parcel_init_next_id();
  }
};

pt::ptime at(const char* text) { return pt::time_from_string(text); }

// Everything a placed chip carries, with a quote in every text the host or a script gives.
void fill_placed(CParcel& p, const std::string& tag) {
  p.set_status_code(0);
  p.set_embed(17);
  p.set_mark("mark 'o " + tag);
  p.set_in_cell("tray$it's");
  p.set_dest_socket("A1$M1");
  p.pick_at(at("2024-05-15 10:00:00.700"));
  p.set_nozzle_in_nid(1);
  p.set_device_socket("A1$M2");
  p.start_at(at("2024-05-15 10:00:05"));
  p.stop_at(at("2024-05-15 10:00:45"));
  p.set_dest_slot("out$1");
  p.set_out_cell("out$1'");
  p.set_nozzle_out_nid(2);
  p.place_at(at("2024-05-15 10:01:00"));
}

}  // namespace

TEST_F(parcels, IdsContinueAfterTheHighestStoredRow) {
  EXPECT_EQ(CParcel().id(), 0);  // empty table
  EXPECT_EQ(CParcel().id(), 1);

  query("INSERT INTO parcel(rowid, sid) VALUES (41, 0);");
  parcel_init_next_id();
  EXPECT_EQ(CParcel().id(), 42);
}

TEST_F(parcels, IdsEndAtTheTopOfTheRangeWithAClearErrorInsteadOfWrapping) {
  const int64_t top = std::numeric_limits<int64_t>::max();
  const std::string refused = "No parcel id is left: the parcel table already holds row " + std::to_string(top) + ".";

  // One id left: the last parcel takes it, the next one is refused; placed, it comes back whole.
  query("INSERT INTO parcel(rowid, sid) VALUES (" + std::to_string(top - 1) + ", 0);");
  parcel_init_next_id();
  CParcel last;
  EXPECT_EQ(last.id(), top);
  fill_placed(last, "last");
  auto r = catch_botex([] { CParcel p; });
  EXPECT_EQ(r.code, BE_GENERIC);
  EXPECT_EQ(r.info, refused);
  parcel_persist_all();
  EXPECT_EQ(CParcel(top).get_mark(), "mark 'o last");

  // After a restart nothing is handed out again over the stored rows, however often.
  for (int restart = 0; restart < 2; ++restart) {
    r = catch_botex([] { parcel_init_next_id(); });
    EXPECT_EQ(r.code, BE_GENERIC);
    EXPECT_EQ(r.info, refused);
    EXPECT_EQ(catch_botex([] { CParcel p; }).info, refused);
    parcel_persist_all();
  }
  EXPECT_EQ(query("SELECT rowid FROM parcel ORDER BY rowid;"), (rows_t{{std::to_string(top - 1)}, {std::to_string(top)}}));

  // A table with room again continues as before.
  query("DELETE FROM parcel;");
  parcel_init_next_id();
  EXPECT_EQ(CParcel().id(), 0);
}

// A chip taken before the ids were continued holds the id of a row an earlier run stored: that
// row stays as it was, the clash is logged and the chip is written under a fresh id. A row this
// process wrote itself is still replaced when its chip is written again, even after the ids
// were continued once more.
TEST_F(parcels, AStoredRowOfAnEarlierRunIsNeverReplaced) {
  CParcel early;
  ASSERT_EQ(early.id(), 0);
  query("INSERT INTO parcel(rowid, code, source, place_at, sink, sid) VALUES "
        "(0, 0, 'tray$earlier', '2024-01-01 00:00:00', 'out$1', 7), (1, 0, 'tray$too', '2024-01-01 00:00:01', 'out$2', 7);");
  parcel_init_next_id();
  fill_placed(early, "early");
  CParcel on_its_way;
  ASSERT_EQ(on_its_way.id(), 2);
  on_its_way.set_in_cell("tray$way");

  log_capture log;
  parcel_persist_all();
  EXPECT_TRUE(log.contains("parcel 0: that row was stored by an earlier run of the program and stays; this chip's "
                           "record is written as parcel 3"))
     ;
  EXPECT_EQ(query("SELECT rowid, source, place_at, sink, sid FROM parcel ORDER BY rowid;"),
            (rows_t{{"0", "tray$earlier", "2024-01-01 00:00:00", "out$1", "7"},
                    {"1", "tray$too", "2024-01-01 00:00:01", "out$2", "7"},
                    {"2", "tray$way", "", "", "-1"},
                    {"3", "tray$it's", "2024-05-15 10:01:00", "out$1'", "-1"}}));
  EXPECT_EQ(CParcel().id(), 4);

  // The ids continued again (a second bring-up in the process): the chip on its way still owns
  // its row.
  query("INSERT INTO parcel(rowid, sid) VALUES (9, 7);");
  parcel_init_next_id();
  on_its_way.set_status_code(4);
  log.clear();
  parcel_persist_all();
  EXPECT_FALSE(log.contains("earlier run"));
  EXPECT_EQ(query_one("SELECT code FROM parcel WHERE rowid = 2;"), "4");
  EXPECT_EQ(query_one("SELECT count(*) FROM parcel;"), "6");
}

TEST_F(parcels, NewParcelCarriesDefaultsAndTheCurrentSession) {
  CParcel loose;
  EXPECT_EQ(loose.status_code(), -1);
  EXPECT_EQ(loose.get_embed(), -1);
  EXPECT_EQ(loose.get_nozzle_in_nid(), -1);
  EXPECT_EQ(loose.get_nozzle_out_nid(), -1);
  EXPECT_EQ(loose.get_mark(), "");
  EXPECT_FALSE(loose.is_dirty());

  Json::Value req;
  ASSERT_TRUE(json_parse(R"({"name": "s", "info": null, "qty": 1})", req));
  const int64_t sid = session_new(req);
  CParcel tagged;
  parcel_persist_all();
  EXPECT_EQ(query("SELECT rowid, sid FROM parcel ORDER BY rowid;"),
            (rows_t{{std::to_string(loose.id()), "-1"}, {std::to_string(tagged.id()), std::to_string(sid)}}));
}

TEST_F(parcels, HandlesShareTheRecordButNotTheirDirtyFlag) {
  CParcel a;
  CParcel b(a.id());
  b.set_mark("m");
  EXPECT_EQ(a.get_mark(), "m");
  EXPECT_TRUE(b.is_dirty());
  EXPECT_FALSE(a.is_dirty());

  a.set_offset(ka_point_t(1.25, -2.5, 0.125));
  const ka_point_t o = b.get_offset();
  EXPECT_EQ(o.x(), 1.25);
  EXPECT_EQ(o.y(), -2.5);
  EXPECT_EQ(o.z(), 0.125);
  EXPECT_EQ(CParcel().get_offset().x(), 0.0);
}

TEST_F(parcels, AttachingReadsTheTableOnlyBelowTheNextId) {
  auto missing = catch_botex([] { CParcel p(-1); });
  EXPECT_EQ(missing.code, BE_GENERIC);
  EXPECT_EQ(missing.info, "LOGIC ERROR, record [-1] not found.");

  // At or above the next id nothing is read: the row there is not seen.
  query("INSERT INTO parcel(rowid, code, mark, sid) VALUES (5, 3, 'stored', 9);");
  CParcel ahead(5);
  EXPECT_EQ(ahead.status_code(), -1);
  EXPECT_EQ(ahead.get_mark(), "");
}

TEST_F(parcels, BatchWritesEveryParcelAndDropsOnlyThosePlaced) {
  CParcel placed, sink_only, place_only, in_socket;
  fill_placed(placed, "p");
  sink_only.set_out_cell("out$2");
  place_only.place_at(at("2024-05-15 11:00:00"));
  in_socket.set_device_socket("B1$M1");

  log_capture log;
  parcel_persist_all();
  EXPECT_TRUE(log.contains("parcels persistance used: "));

  auto rows = query(
      "SELECT code, typeof(code), embed, mark, source, dest_socket, pick_at, in_nid, typeof(in_nid), socket, "
      "start_at, stop_at, place_at, out_nid, dest_slot, sink, sid, typeof(sid), typeof(dest_slot) "
      "FROM parcel WHERE rowid = " + std::to_string(placed.id()) + ";");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"0", "integer", "17", "mark 'o p", "tray$it's", "A1$M1",
                                               "2024-05-15 10:00:00", "1", "integer", "A1$M2",
                                               "2024-05-15 10:00:05", "2024-05-15 10:00:45", "2024-05-15 10:01:00",
                                               "2", "out$1", "out$1'", "-1", "integer", "text"}));
  // Unset texts are stored as empty texts, not NULL.
  EXPECT_EQ(query_one("SELECT count(*) FROM parcel WHERE pick_at = '' AND mark = '' AND rowid = " +
                      std::to_string(in_socket.id()) + ";"),
            "1");

  // The three unfinished parcels stay live: changed again, they are written again.
  for (CParcel* p : {&sink_only, &place_only, &in_socket}) p->set_status_code(4);
  parcel_persist_all();
  EXPECT_EQ(query_one("SELECT group_concat(code) FROM (SELECT code FROM parcel ORDER BY rowid);"), "0,4,4,4");
}

// Every stored column with its storage class: a new row and a replaced one come out alike,
// numbers as integers, times and unset texts as texts, never NULL.
TEST_F(parcels, StoredRowsKeepTheirValuesAndTypesWhetherInsertedOrReplaced) {
  CParcel placed, loose, unfinished;
  fill_placed(placed, "p");
  unfinished.set_in_cell("tray$2");
  parcel_persist_all();
  unfinished.set_status_code(7);  // written again: its row is replaced
  // A row the program never wrote, at the next id: a parcel that takes that id replaces it.
  query("INSERT INTO parcel(rowid, code, mark, sid, ts) VALUES (3, 3, 'outside', 9, '2000-01-01 00:00:00');");
  CParcel ahead(3);
  ahead.set_mark("ahead");
  parcel_persist_all();

  const std::string select =
      "SELECT rowid, typeof(rowid), code, typeof(code), embed, typeof(embed), mark, typeof(mark), source, "
      "typeof(source), dest_socket, typeof(dest_socket), pick_at, typeof(pick_at), in_nid, typeof(in_nid), socket, "
      "typeof(socket), start_at, typeof(start_at), stop_at, typeof(stop_at), place_at, typeof(place_at), out_nid, "
      "typeof(out_nid), dest_slot, typeof(dest_slot), sink, typeof(sink), sid, typeof(sid), typeof(ts), "
      "ts > '2001' FROM parcel ORDER BY rowid;";
  using row = std::vector<std::string>;
  // From pick_at on, a parcel that was never picked: unset texts and numbers.
  const row defaults_tail = {"", "text", "-1", "integer", "", "text", "", "text", "", "text", "", "text",
                             "-1", "integer", "", "text", "", "text", "-1", "integer", "text", "1"};
  const auto with_head = [&](row head) {
    head.insert(head.end(), defaults_tail.begin(), defaults_tail.end());
    return head;
  };
  EXPECT_EQ(query(select),
            (rows_t{
                {"0", "integer", "0", "integer", "17", "integer", "mark 'o p", "text", "tray$it's", "text", "A1$M1",
                 "text", "2024-05-15 10:00:00", "text", "1", "integer", "A1$M2", "text", "2024-05-15 10:00:05",
                 "text", "2024-05-15 10:00:45", "text", "2024-05-15 10:01:00", "text", "2", "integer", "out$1",
                 "text", "out$1'", "text", "-1", "integer", "text", "1"},
                with_head({"1", "integer", "-1", "integer", "-1", "integer", "", "text", "", "text", "", "text"}),
                with_head({"2", "integer", "7", "integer", "-1", "integer", "", "text", "tray$2", "text", "", "text"}),
                with_head({"3", "integer", "-1", "integer", "-1", "integer", "ahead", "text", "", "text", "", "text"}),
            }));
}

TEST_F(parcels, AStoredParcelComesBackWhole) {
  int64_t id;
  {
    CParcel p;
    id = p.id();
    fill_placed(p, "back");
    p.set_offset(ka_point_t(1, 2, 3));
    parcel_persist_all();  // placed: leaves the live map
  }
  CParcel again(id);
  EXPECT_EQ(again.status_code(), 0);
  EXPECT_EQ(again.get_embed(), 17);
  EXPECT_EQ(again.get_mark(), "mark 'o back");
  EXPECT_EQ(again.get_in_cell(), "tray$it's");
  EXPECT_EQ(again.get_dest_socket(), "A1$M1");
  EXPECT_EQ(again.get_dest_slot(), "out$1");
  EXPECT_EQ(again.get_out_cell(), "out$1'");
  EXPECT_EQ(again.get_nozzle_in_nid(), 1);
  EXPECT_EQ(again.get_nozzle_out_nid(), 2);
  EXPECT_EQ(again.get_offset().x(), 0.0);  // the offset is never stored
  EXPECT_FALSE(again.is_dirty());
}

TEST_F(parcels, AHandleThatOutlivesTheBatchReloadsInsteadOfWritingDefaults) {
  CParcel p;
  fill_placed(p, "late");
  parcel_persist_all();

  p.set_status_code(6);  // a late correction through the old handle
  parcel_persist_all();
  auto rows = query("SELECT code, mark, sink, place_at FROM parcel;");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"6", "mark 'o late", "out$1'", "2024-05-15 10:01:00"}));
}

TEST_F(parcels, FailedBatchWritesAndDropsNothing) {
  CParcel good, bad;
  fill_placed(good, "good");
  fill_placed(bad, "bad");
  query("CREATE TRIGGER refuse BEFORE INSERT ON parcel WHEN NEW.mark = 'mark ''o bad' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END;");

  auto r = catch_botex([] { parcel_persist_all(); });
  EXPECT_EQ(r.code, BE_SQLITE);
  EXPECT_NE(r.info.find("refused"), std::string::npos) << r.info;
  EXPECT_EQ(query_one("SELECT count(*) FROM parcel;"), "0");

  query("DROP TRIGGER refuse;");
  parcel_persist_all();
  EXPECT_EQ(query_one("SELECT count(*) FROM parcel;"), "2");
}

// The write of placed chips as the run goes holds copies: while it waits inside its batch, the
// run's threads go on with their handles and make new parcels. A record changed meanwhile keeps
// the change and stays live, and the next write stores it over the row just written; one not
// changed is dropped.
TEST_F(parcels, ChipsWrittenAsTheRunGoesKeepNoHandleWaitingAndLoseNoLateChange) {
  CParcel corrected, done;
  fill_placed(corrected, "corrected");
  fill_placed(done, "done");
  gate inside, release;
  auto batch = std::async(std::launch::async, [&] {
    parcel_persist_ids({corrected.id(), done.id()}, [&] {
      inside.open();
      release.wait();
    });
  });
  ASSERT_TRUE(inside.wait());
  auto handles = std::async(std::launch::async, [&] {
    corrected.set_status_code(6);
    CParcel fresh;
    fresh.set_in_cell("tray$fresh");
    return fresh.id();
  });
  const bool went_on = ready_within(handles);
  release.open();
  batch.get();
  EXPECT_TRUE(went_on) << "a handle waited for the batch";
  EXPECT_EQ(handles.get(), done.id() + 1);

  EXPECT_EQ(query("SELECT rowid, code FROM parcel ORDER BY rowid;"),
            (rows_t{{std::to_string(corrected.id()), "0"}, {std::to_string(done.id()), "0"}}));
  parcel_persist_all();
  EXPECT_EQ(query("SELECT rowid, code, source FROM parcel ORDER BY rowid;"),
            (rows_t{{std::to_string(corrected.id()), "6", "tray$it's"},
                    {std::to_string(done.id()), "0", "tray$it's"},
                    {std::to_string(done.id() + 1), "-1", "tray$fresh"}}));
}

// The same write meets a row an earlier run stored under a chip's id while other threads make
// parcels: the row stays, the chip is written under an id nobody else got, and every id is
// handed out once.
TEST_F(parcels, ChipsWrittenAsTheRunGoesTakeAFreshIdBesideParcelsMadeOnOtherThreads) {
  CParcel early;
  ASSERT_EQ(early.id(), 0);
  query("INSERT INTO parcel(rowid, code, source, sid) VALUES (0, 0, 'tray$earlier', 7);");
  parcel_init_next_id();
  fill_placed(early, "early");

  constexpr int k_threads = 4, k_parcels = 50;
  std::vector<std::future<std::vector<int64_t>>> makers;
  for (int t = 0; t < k_threads; ++t)
    makers.push_back(std::async(std::launch::async, [] {
      std::vector<int64_t> ids;
      for (int i = 0; i < k_parcels; ++i) ids.push_back(CParcel().id());
      return ids;
    }));
  log_capture log;
  parcel_persist_ids({early.id()}, nullptr);
  std::set<int64_t> ids;
  for (auto& m : makers)
    for (int64_t id : m.get()) EXPECT_TRUE(ids.insert(id).second) << "id " << id << " handed out twice";

  EXPECT_EQ(query_one("SELECT source FROM parcel WHERE rowid = 0;"), "tray$earlier");
  const std::string moved = query_one("SELECT rowid FROM parcel WHERE source = 'tray$it''s';");
  EXPECT_TRUE(log.contains("parcel 0: that row was stored by an earlier run of the program and stays; this chip's "
                           "record is written as parcel " + moved));
  EXPECT_EQ(ids.count(std::stoll(moved)), 0u);
  EXPECT_EQ(ids.size(), static_cast<size_t>(k_threads * k_parcels));
}

TEST_F(parcels, EmptyMapWritesAndLogsNothing) {
  log_capture log;
  parcel_persist_all();
  EXPECT_FALSE(log.contains("parcels persistance"));
  EXPECT_EQ(query_one("SELECT count(*) FROM parcel;"), "0");
}

class parcel_times : public parcels, public ::testing::WithParamInterface<const char*> {};

TEST_P(parcel_times, TimesAreUtcTextWhateverTheZone) {
  set_tz(GetParam());
  CParcel p;
  p.pick_at(at("2024-01-31 13:05:09.999"));
  parcel_persist_all();
  EXPECT_EQ(query_one("SELECT pick_at FROM parcel;"), "2024-01-31 13:05:09");
}

INSTANTIATE_TEST_SUITE_P(zones, parcel_times, ::testing::Values("UTC", "Asia/Tokyo", "America/New_York"));

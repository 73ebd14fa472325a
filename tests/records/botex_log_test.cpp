/*
 * Checks the journal of raised errors, which keeps the newest error twice: as a row of the
 * exception table and as a copy in memory. botex_log_record adds an error to both, botex_log_close
 * stamps its end time de in both, and BNW_EXCEPTION_LAST reloads the copy from the newest row. The
 * tests compare the copy with the row after each step, and use plain SQL to plant rows with nulls,
 * broken JSON or old times. The last test takes the database away to see what a failure leaves in
 * memory.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "records/botex_log.h"
#include "core/json_utils.h"
#include "core/bnw_texts.h"
#include "records/quantity.h"
#include "support/log_capture.h"
#include "records_test_util.h"

using namespace records_test;

namespace {

// The error is really thrown, so it carries the file, line and time of the throw below, which the
// tests then look for in the journal.
botex raise_and_catch(const Json::Value& payload, BOT_ERROR code = BE_GENERIC) {
  try {
    BOTEX_THROW(code, payload);
  } catch (const botex& e) {
    return e;
  }
  return botex();
}

Json::Value info_of(const std::string& text) {
  Json::Value v(Json::objectValue);
  v["info"] = text;
  return v;
}

// The severity must match exactly, while the text may be any part of the message.
bool has_record(const log_capture& logs, int severity, const std::string& text) {
  for (const auto& r : logs.records())
    if (r.severity == severity && r.message.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace

TEST_F(records, JournalGoesFromNoneToOpenToClosed) {
  log_capture logs;
  BNW_EXCEPTION_LAST();
  EXPECT_FALSE(botex_log_last());
  // Closing with no error on record is allowed: it logs a message and adds no row.
  botex_log_close();
  EXPECT_TRUE(has_record(logs, 3, "no last error."));
  EXPECT_EQ(query_one("SELECT count(*) FROM exception;"), "0");

  botex e = raise_and_catch(info_of("Job done."), BE_NONERROR);
  botex_log_record(e);
  auto last = botex_log_last();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->rowid, 1);
  EXPECT_EQ(last->code, BE_NONERROR);
  EXPECT_EQ(last->info, info_of("Job done."));
  // db is the time of the throw, not the time the row was written.
  EXPECT_EQ(last->db, botex_time(e));
  EXPECT_FALSE(last->de);
  EXPECT_EQ(last->file, "botex_log_test.cpp");
  EXPECT_EQ(last->line, botex_line(e));
  EXPECT_EQ(query("SELECT code, info, db, de, file FROM exception;"),
            (rows_t{{"0", "{\"info\":\"Job done.\"}", utc_time_text(botex_time(e)), "<null>", "botex_log_test.cpp"}}));

  // Taken before the close, so it is a lower bound for de; the exact second cannot be known here.
  const int64_t before = info_now();
  botex_log_close();
  last = botex_log_last();
  ASSERT_TRUE(last && last->de);
  EXPECT_GE(*last->de, before);
  EXPECT_EQ(query_one("SELECT de FROM exception;"), utc_time_text(*last->de));

  // A second close moves de to the later start, in the row and in memory.
  query("UPDATE exception SET de = '2000-01-01 00:00:00';");
  // The SQL above changed the row alone. Reloading brings the old de into memory too, so the
  // second stamp can be told from the first without waiting.
  BNW_EXCEPTION_LAST();
  ASSERT_EQ(*botex_log_last()->de, info_time_parse("2000-01-01 00:00:00"));
  botex_log_close();
  EXPECT_GE(*botex_log_last()->de, before);
  EXPECT_EQ(query_one("SELECT de FROM exception;"), utc_time_text(*botex_log_last()->de));

  // A new error is open again and is the newest row.
  botex_log_record(raise_and_catch(info_of("second"), BE_SENSOR));
  last = botex_log_last();
  EXPECT_EQ(last->rowid, 2);
  EXPECT_EQ(last->code, BE_SENSOR);
  EXPECT_FALSE(last->de);
}

TEST_F(records, BootLoadReadsTheNewestRowWithNullsAndBadJson) {
  // The second row has no time at all yet must win, so the newest row goes by rowid and not by db.
  query("INSERT INTO exception (code, info, db, de, file, line) VALUES (1, '{}', '2024-01-01 00:00:00', NULL, 'a', 1);"
        "INSERT INTO exception (code, info, db, de, file, line) VALUES (9, 'not json', NULL, NULL, NULL, NULL);");
  log_capture logs;
  BNW_EXCEPTION_LAST();
  auto last = botex_log_last();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->rowid, 2);
  EXPECT_EQ(last->code, BE_DEVICE);
  EXPECT_TRUE(last->info.isNull());
  // A NULL db loads as 0, while a NULL de loads as an empty optional, which means the error is
  // still open.
  EXPECT_EQ(last->db, 0);
  EXPECT_FALSE(last->de);
  EXPECT_EQ(last->file, "");
  EXPECT_EQ(last->line, 0);
  EXPECT_TRUE(has_record(logs, 5, "bad json: not json [ "));
  EXPECT_TRUE(logs.contains("Entered into:BNW_EXCEPTION_LAST"));

  // The boot load of a closed row leads to closed.
  query("INSERT INTO exception (code, info, db, de) VALUES (1, '{}', '2024-01-01 00:00:00', '2024-01-01 00:00:05');");
  BNW_EXCEPTION_LAST();
  EXPECT_EQ(*botex_log_last()->de, info_time_parse("2024-01-01 00:00:05"));
}

TEST_F(records, RangeReadGivesRowsNewestFirstWithNullTimesAndBadJsonAsNull) {
  query("INSERT INTO exception (code, info, db, de, file, line, ts) VALUES "
        "(1, '{\"info\":\"x\"}', '2024-05-01 10:00:00', '2024-05-01 10:05:00', 'f.cpp', 12, '2024-05-01 10:00:01'),"
        "(2, 'not json', NULL, NULL, NULL, NULL, '2024-05-02 00:00:00'),"
        "(3, NULL, NULL, NULL, 'g.cpp', 3, '2024-06-01 00:00:00');");
  log_capture logs;
  scoped_env env;
  // Local time is now nine hours ahead of UTC; the texts expected below equal the stored ones, so
  // a shift to local time would show.
  set_tz("Asia/Tokyo");
  // Both bounds are the exact ts of a row and both rows come back, so the range includes its ends;
  // the June row falls outside.
  Json::Value rows = botex_log_between("2024-05-01 10:00:01", "2024-05-02 00:00:00");
  ASSERT_EQ(rows.size(), 2u);
  const Json::Value& newest = rows[0u];
  EXPECT_EQ(newest["code"].asInt(), 2);
  EXPECT_TRUE(newest["info"].isNull());
  // Here a NULL time stays null, unlike the loaded last error, where db becomes 0.
  for (const char* m : {"db", "db_s", "de", "de_s"}) EXPECT_TRUE(newest[m].isNull()) << m;
  EXPECT_EQ(newest["file"].asString(), "");
  EXPECT_EQ(newest["line"].asInt(), 0);
  EXPECT_EQ(newest["rowid"].asInt(), 2);
  EXPECT_TRUE(has_record(logs, 5, "bad json: not json"));

  const Json::Value& older = rows[1u];
  EXPECT_EQ(older["info"]["info"].asString(), "x");
  EXPECT_EQ(older["db"].asInt64(), info_time_parse("2024-05-01 10:00:00"));
  EXPECT_EQ(older["db_s"].asString(), "2024-05-01 10:00:00");
  EXPECT_EQ(older["de_s"].asString(), "2024-05-01 10:05:00");
  EXPECT_EQ(older["file"].asString(), "f.cpp");
  EXPECT_EQ(older["line"].asInt(), 12);
  EXPECT_EQ(older["ts"].asString(), "2024-05-01 10:00:01");
  EXPECT_EQ(older["rowid"].asInt(), 1);

  // A start after the end gives an empty array, not null and not an error.
  EXPECT_EQ(botex_log_between("2024-06-01 00:00:00", "2024-05-01 00:00:00"), Json::Value(Json::arrayValue));
}

TEST_F(records, NonAsciiPayloadIsStoredEscapedAndReadsBackTheSame) {
  const std::string text = "D\xC3\xBC" "se \xE6\xB8\xAC\xE5\xAE\x9A";  // "Düse 測定"
  botex_log_record(raise_and_catch(info_of(text)));
  const std::string stored = query_one("SELECT info FROM exception;");
  EXPECT_EQ(stored, "{\"info\":\"D\\u00fcse \\u6e2c\\u5b9a\"}");
  EXPECT_EQ(botex_log_last()->info["info"].asString(), text);
  EXPECT_EQ(botex_log_between("2000-01-01 00:00:00", "2999-01-01 00:00:00")[0u]["info"]["info"].asString(), text);
}

TEST(records_journal, WithoutTheRecordsDatabaseTheJournalRaisesAndKeepsItsState) {
  // This test is not on the records fixture, and the database stays closed until db_s_init below.
  env e;
  EXPECT_EQ(catch_botex(BNW_EXCEPTION_LAST).info, "records database not open");
  auto r = catch_botex([] { botex_log_record(raise_and_catch(info_of("x"))); });
  EXPECT_EQ(r.code, BE_SQLITE);
  // The failed record must not leave its error in memory, or the copy would have no row behind it.
  EXPECT_FALSE(botex_log_last());
  EXPECT_EQ(catch_botex([] { botex_log_between("a", "b"); }).code, BE_SQLITE);

  // A failed stamp keeps the old de in memory.
  db_s_init();
  botex_log_record(raise_and_catch(info_of("x")));
  // The error stays in memory as open while its database goes away, so the stamp fails on the
  // write; de may change in memory after a successful write and not before.
  db_s_uninit();
  EXPECT_EQ(catch_botex(botex_log_close).code, BE_SQLITE);
  EXPECT_FALSE(botex_log_last()->de);
}

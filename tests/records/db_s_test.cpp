/*
 * Drives the records database sessions8.db through opening, schema creation, restoring and
 * failing, then checks the result with SQL queries and by looking at the files on disk. Tests on
 * the records fixture start with an open database. The records_open tests create an env themselves
 * and plant files before calling db_s_init or the restore functions, because what lies on disk at
 * that moment decides the outcome: new tables, a restore that ends in a restart request, or a
 * plain error. Between steps db_s_handle() shows whether a connection is held, and db_s_uninit
 * must come before a file is replaced.
 */
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/bnw_texts.h"
#include "records/bnw_counter.h"
#include "core/db_stmt.h"
#include "records/project.h"
#include "support/log_capture.h"
#include "records_test_util.h"

using namespace records_test;
using ::testing::ElementsAreArray;

namespace {

// Expected columns of each table in declared order, since ElementsAreArray compares by position;
// in session9, for instance, pid and jid come after ts. The 17 entries have to agree with the
// table count checked in the first test, so a new table means changing both.
const std::map<std::string, std::vector<std::string>> k_tables = {
    {"property", {"name", "value", "ts"}},
    {"counter_hourly", {"clear", "counter", "pass", "fail", "used", "ts"}},
    {"counter_shiftly", {"clear", "counter", "pass", "fail", "used", "ts"}},
    {"counter_daily", {"clear", "counter", "pass", "fail", "used", "ts"}},
    {"counter_weekly", {"clear", "counter", "pass", "fail", "used", "ts"}},
    {"counter_monthly", {"clear", "counter", "pass", "fail", "used", "ts"}},
    {"counter_yearly", {"clear", "counter", "pass", "fail", "used", "ts"}},
    {"embed_waiting_info", {"embed", "pid", "loc", "done", "ts"}},
    {"embed_marking_info", {"embed", "mark", "loc", "born_at", "mark_at", "pid", "ts"}},
    {"parcel",
     {"code", "embed", "mark", "source", "dest_socket", "pick_at", "in_nid", "socket", "start_at", "stop_at",
      "place_at", "out_nid", "dest_slot", "sink", "sid", "ts"}},
    {"session9",
     {"name", "info", "qty", "counter", "pass", "fail", "used", "start_at", "stop_at", "ts", "pid", "jid"}},
    {"job9", {"name", "info", "qty", "counter", "pass", "fail", "used", "start_at", "stop_at", "ts"}},
    {"project9", {"name", "info", "qty", "counter", "pass", "fail", "used", "start_at", "stop_at", "ts"}},
    {"exception", {"code", "info", "db", "de", "file", "line", "ts"}},
    {"event", {"event", "type", "when", "from", "info", "environment", "ts"}},
    {"running", {"name", "value", "ts"}},
    {"io", {"js"}},
};

std::vector<std::string> columns_of(const std::string& table) {
  std::vector<std::string> out;
  for (const auto& row : query("PRAGMA table_info(`" + table + "`);")) out.push_back(row[1]);
  return out;
}

// Sorting by name makes the text independent of creation order, so two dumps are equal only if
// every table and index has the same definition. Row contents are not covered.
std::string schema_dump() {
  std::string out;
  for (const auto& row : query("SELECT type, name, sql FROM sqlite_master ORDER BY name;"))
    out += row[0] + "|" + row[1] + "|" + row[2] + "\n";
  return out;
}

std::string today() { return db_s_backup_stamp(); }

}  // namespace

TEST_F(records, FirstOpenCreatesEveryTableWithItsColumnsAndBothIndexes) {
  ASSERT_NE(db_s_handle(), nullptr);
  for (const auto& [table, columns] : k_tables) EXPECT_THAT(columns_of(table), ElementsAreArray(columns)) << table;
  EXPECT_EQ(query_one("SELECT count(*) FROM sqlite_master WHERE type='table';"), "17");
  // The filter on sql leaves out indexes SQLite creates by itself for UNIQUE or PRIMARY KEY
  // constraints, which have no SQL text.
  auto indexes = query("SELECT name, tbl_name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL ORDER BY name;");
  EXPECT_EQ(indexes, (rows_t{{"parcel_pick_at_index", "parcel"}, {"parcel_place_at_index", "parcel"}}));
  EXPECT_EQ(query("PRAGMA index_info(parcel_place_at_index);")[0][2], "place_at");

  // The defaults that writers rely on.
  query("INSERT INTO project9(name, info) VALUES ('x', '{}'); INSERT INTO parcel(sid) VALUES (1);");
  // The default of qty is the text "0", while a reader expecting a number would get a string, so
  // typeof is pinned here too.
  EXPECT_EQ(query("SELECT qty, typeof(qty), pass FROM project9;"), (rows_t{{"0", "text", "0"}}));
  EXPECT_EQ(query_one("SELECT code FROM parcel;"), "-1");
  // Nineteen characters match SQLite's usual date and time text: ten for the date, one space,
  // eight for the time.
  EXPECT_EQ(query_one("SELECT length(ts) FROM project9;"), "19");
}

TEST_F(records, SecondOpenChangesNothingAndLeavesForeignTablesAlone) {
  query("INSERT INTO running(name, value) VALUES ('a', '1');");
  const std::string before = schema_dump();
  db_s_uninit();
  db_s_init();
  EXPECT_EQ(schema_dump(), before);
  EXPECT_EQ(query_one("SELECT value FROM running WHERE name='a';"), "1");
}

// Opening adds tables that are missing but does not alter one that already exists. After this open
// project9 still has just name and extra, without qty or the other newer columns.
TEST(records_open, OlderFileGetsMissingTablesButKeepsItsOwnColumns) {
  env e;
  query("CREATE TABLE project9 (name TEXT, extra INTEGER); INSERT INTO project9 VALUES ('old', 7);",
        e.work() / "sessions8.db");
  db_s_init();
  EXPECT_THAT(columns_of("project9"), ElementsAreArray({"name", "extra"}));
  EXPECT_EQ(query_one("SELECT extra FROM project9;"), "7");
  EXPECT_THAT(columns_of("embed_marking_info"), ElementsAreArray(k_tables.at("embed_marking_info")));
}

TEST(records_open, DamagedFileIsReplacedByTheFirstNumberedCopyOfTheDay) {
  env e;
  const auto work = e.work();
  write_file(work / "sessions8.db", std::string(4096, 'x'));
  // Copy 2 is a real database so the next start can open it, while copy 4 is plain text and serves
  // only to be recognised after the second restore.
  query("CREATE TABLE marker (v TEXT); INSERT INTO marker VALUES ('two');", work / "sessions8.db.2");
  write_file(work / "sessions8.db.4", "copy four");

  auto r = catch_botex(db_s_init);
  EXPECT_TRUE(r.thrown);
  EXPECT_EQ(r.code, BE_GENERIC);
  const std::string file = (work / "sessions8.db").string();
  EXPECT_EQ(r.info, file + ": DB/Session is restored.\nPlease restart this application.");
  EXPECT_EQ(db_s_handle(), nullptr);
  db_s_uninit();  // nothing to close

  const auto day = work / "backups" / today();
  EXPECT_EQ(read_file(day / "sessions8.db"), std::string(4096, 'x'));
  EXPECT_FALSE(fs::exists(work / "sessions8.db.2"));
  EXPECT_TRUE(fs::exists(work / "sessions8.db.4"));
  // Numbers 0 and 1 were never present, and the search for a copy must not create them.
  EXPECT_FALSE(fs::exists(work / "sessions8.db.0"));
  EXPECT_FALSE(fs::exists(work / "sessions8.db.1"));

  // The next start uses the copy.
  db_s_init();
  EXPECT_EQ(query_one("SELECT v FROM marker;"), "two");
  // Closed first, so that the next init opens the overwritten file afresh and meets the damage.
  db_s_uninit();

  // A second damage the same day takes .4 and replaces the day folder's file.
  write_file(work / "sessions8.db", std::string(2048, 'y'));
  r = catch_botex(db_s_init);
  EXPECT_EQ(r.info, file + ": DB/Session is restored.\nPlease restart this application.");
  // The day folder keeps one file per name: the 2048 bytes of 'y' have replaced the 4096 bytes of
  // 'x' from the first restore.
  EXPECT_EQ(read_file(day / "sessions8.db"), std::string(2048, 'y'));
  EXPECT_EQ(read_file(work / "sessions8.db"), "copy four");
  EXPECT_FALSE(fs::exists(work / "sessions8.db.4"));
}

// SQLite may replay a journal or WAL file it finds beside a database, so leftovers of the damaged
// file could corrupt the restored copy. They have to move along with it, replacing older files of
// the same name in the day folder.
TEST(records_open, RestoreTakesTheJournalFilesAlongWithTheDamagedFile) {
  env e;
  const auto work = e.work();
  const auto day = work / "backups" / today();
  fs::create_directories(day);
  write_file(day / "sessions8.db-journal", "from this morning");
  for (const char* suffix : {"", "-journal", "-wal", "-shm"})
    write_file(work / (std::string("sessions8.db") + suffix), std::string("damaged") + suffix);
  write_file(work / "sessions8.db.5", "copy five");

  EXPECT_TRUE(db_s_restore());
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    const std::string name = std::string("sessions8.db") + suffix;
    EXPECT_EQ(read_file(day / name), std::string("damaged") + suffix);
    // The bare name exists again because copy 5 took its place, so only the side files are
    // expected to be gone.
    if (*suffix) {
      EXPECT_FALSE(fs::exists(work / name)) << name;
    }
  }
  EXPECT_EQ(read_file(work / "sessions8.db"), "copy five");
  // The restore above used up copy 5, so asking for it by name finds no source and returns false.
  EXPECT_FALSE(db_s_restore_from("sessions8.db.5"));
}

TEST(records_open, DamagedFileWithoutCopiesLeavesNoFileAndTheNextStartBeginsEmpty) {
  env e;
  write_file(e.work() / "sessions8.db", std::string(4096, 'z'));
  auto r = catch_botex(db_s_init);
  EXPECT_EQ(r.code, BE_GENERIC);
  EXPECT_EQ(r.info, (e.work() / "sessions8.db").string() +
                        ": DB/Session is Not restored. Using default.\nPlease restart this application.");
  EXPECT_FALSE(fs::exists(e.work() / "sessions8.db"));
  EXPECT_EQ(db_s_handle(), nullptr);

  // Without a connection every record operation refuses cleanly.
  r = catch_botex([] { project_load(1); });
  EXPECT_EQ(r.code, BE_SQLITE);
  EXPECT_EQ(r.info, "records database not open");
  // An empty request is rejected before the connection is looked at, hence BE_GENERIC here and
  // BE_SQLITE for the load above.
  r = catch_botex([] { project_new(Json::Value(Json::objectValue)); });
  EXPECT_EQ(r.code, BE_GENERIC);  // the request is checked first

  db_s_init();
  EXPECT_NE(db_s_handle(), nullptr);
  EXPECT_EQ(query_one("SELECT count(*) FROM project9;"), "0");
}

TEST(records_open, OtherOpenFailureMovesNothingAndKeepsTheFailedConnection) {
  env e;
  fs::create_directories(e.work() / "sessions8.db");
  // A usable copy number is present on purpose: it has to stay untouched, because failing to open
  // is not taken as damage.
  write_file(e.work() / "sessions8.db.0", "copy");
  auto r = catch_botex(db_s_init);
  EXPECT_EQ(r.code, BE_SQLITE);
  EXPECT_THAT(r.info, ::testing::HasSubstr("[14]"));  // SQLITE_CANTOPEN
  // rfind with start position 0 can match only at the beginning, so this checks that the message
  // starts with the file path.
  EXPECT_EQ(r.info.rfind((e.work() / "sessions8.db").string() + ": ", 0), 0u) << r.info;
  EXPECT_TRUE(fs::is_directory(e.work() / "sessions8.db"));
  EXPECT_TRUE(fs::exists(e.work() / "sessions8.db.0"));
  EXPECT_FALSE(fs::exists(e.work() / "backups"));
  EXPECT_EQ(catch_botex([] { project_load(1); }).code, BE_SQLITE);
}

TEST(records_open, FailingSchemaRollsBackLogsTheScriptAndKeepsTheConnection) {
  env e;
  // A table under an index's name makes the script fail half-way.
  query("CREATE TABLE parcel_pick_at_index (v);", e.work() / "sessions8.db");
  log_capture logs;
  auto r = catch_botex(db_s_init);
  EXPECT_EQ(r.code, BE_SQLITE);
  EXPECT_THAT(r.info, ::testing::HasSubstr("parcel_pick_at_index"));
  EXPECT_THAT(r.info, ::testing::HasSubstr("[1]/[1]"));
  ASSERT_NE(db_s_handle(), nullptr);
  // Autocommit is nonzero only outside a transaction, so this shows the rollback really ran. The
  // missing property table below shows that no partial schema stayed behind.
  EXPECT_NE(sqlite3_get_autocommit(db_s_handle()), 0) << "transaction left open";
  EXPECT_EQ(query_one("SELECT count(*) FROM sqlite_master WHERE name='property';"), "0");

  // The script and the SQLite message are expected as two separate records with different
  // severities, so each is searched for on its own.
  bool script_logged = false, message_logged = false;
  for (const auto& rec : logs.records()) {
    if (rec.severity == 4 && rec.message.find("sqlite sql: PRAGMA synchronous = OFF;") != std::string::npos)
      script_logged = true;
    if (rec.severity == 5 && rec.message.find("sqlite: ") != std::string::npos &&
        rec.message.find("parcel_pick_at_index") != std::string::npos)
      message_logged = true;
  }
  EXPECT_TRUE(script_logged);
  EXPECT_TRUE(message_logged);
}

TEST(records_open, UninitTwiceOrBeforeInitDoesNothing) {
  env e;
  db_s_uninit();
  db_s_init();
  db_s_uninit();
  db_s_uninit();
  EXPECT_EQ(db_s_handle(), nullptr);
}

TEST_F(records, PeriodCountersStartEmptyAndTheirStatementsFitTheSchema) {
  const bnw_counter* counters[] = {&period_counter_hourly,  &period_counter_shiftly, &period_counter_daily,
                                   &period_counter_weekly,  &period_counter_monthly, &period_counter_yearly};
  const char* tables[] = {"counter_hourly", "counter_shiftly", "counter_daily",
                          "counter_weekly", "counter_monthly", "counter_yearly"};
  // Both arrays are matched by index, so their order must stay the same.
  for (int i = 0; i < 6; ++i) {
    const bnw_counter& c = *counters[i];
    EXPECT_EQ(c.clear, "");
    EXPECT_EQ(c.rowid, -1);
    EXPECT_TRUE(c.counter.isNull());
    EXPECT_EQ(c.pass + c.fail + c.used, 0);
    for (const char* sql : {c.find_sql(), c.load_sql(), c.insert_sql(), c.update_sql()}) {
      EXPECT_THAT(sql, ::testing::HasSubstr(tables[i]));
      // Preparing is enough for SQLite to check table and column names, so a statement that no
      // longer fits the schema fails here without touching a row.
      EXPECT_NO_THROW(DB_STMT(db_s_handle(), sql)) << sql;
    }
  }
}

TEST_F(records, FailingStatementLogsItsBoundValuesBeforeRaising) {
  log_capture logs;
  auto r = catch_botex([] {
    auto st = DB_STMT(db_s_handle(), "insert into project9(name, info) values (?, ?);");
    // Binding NULL succeeds; the constraint is checked only when the statement runs, so the values
    // are already bound and can appear in the log.
    st.bind_text(1, "n").bind_null(2);  // info is NOT NULL
    st.step_done();
  });
  EXPECT_EQ(r.code, BE_SQLITE);
  EXPECT_THAT(r.info, ::testing::HasSubstr("NOT NULL"));
  EXPECT_TRUE(logs.contains("sql_expanded: insert into project9(name, info) values ('n', NULL);"));
  EXPECT_TRUE(logs.contains("BRAVE [BOT_ERROR::BE_SQLITE]"));
}

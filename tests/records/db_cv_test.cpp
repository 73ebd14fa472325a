// The vision records database: rows of raw2 as the vision queue writes them, and the
// recovery of a damaged file.
#include "records/db_cv.h"
#include "records_test_util.h"
#include "support/log_capture.h"

using namespace records_test;

namespace {

// Resolved on each call, so it follows whatever path_work() returns at that moment.
fs::path cv_file() { return path_work() / "cv8.db"; }

// The column text is pasted straight into the SELECT, so expressions such as typeof(id) or
// count(*) work as well as plain names. Ordering by rowid returns rows in the order they were
// inserted, which lets tests compare whole row lists by position.
rows_t raw2(const std::string& columns) { return query("SELECT " + columns + " FROM raw2 ORDER BY rowid;", cv_file()); }

// The env member is built before SetUp and destroyed after TearDown, so the database is opened and
// closed while the test environment still exists.
class cv : public ::testing::Test {
 protected:
  void SetUp() override { db_cv_init(); }
  void TearDown() override { db_cv_uninit(); }
  env e;
};

}  // namespace

TEST_F(cv, rows_as_the_vision_queue_writes_them) {
  const std::vector<unsigned char> frame = {0xFF, 0xD8, 0x00, 0x01, 0xFF, 0xD9};
  const std::vector<unsigned char> templ = {0xFF, 0xD8, 0x7F, 0xFF, 0xD9};
  // The error flag is 0 here, so the text passed with it is dropped and error_string becomes NULL.
  // The third insert below has error 1 and an empty text, which is kept as an empty string.
  db_cv_insert_raw_images(-1, "t1", "footprint", "S1", frame, templ, 0, "ignored when no error", 0.5, -0.25, 1.5,
                          0.875, true, db_cv_scale_text(0.06, 0.06));
  db_cv_insert_raw(123, "t2", "socket_cell", "S4", 1, "timeout", 0, 0, 0, 0, false, db_cv_scale_text(0.025, 0.025));
  db_cv_insert_raw(7, "t3", "identity", "S1", 1, "", 0, 0, 0, 0, false, "0.1, 0.2");

  EXPECT_EQ(raw2("id, typeof(id), name, module, tag, error, error_string, x, y, a, q, r, scale"),
            (rows_t{{"-1", "text", "t1", "footprint", "S1", "0", "<null>", "0.5", "-0.25", "1.5", "0.875", "1",
                     "0.06, 0.06"},
                    {"123", "text", "t2", "socket_cell", "S4", "1", "timeout", "0.0", "0.0", "0.0", "0.0", "0",
                     "0.025, 0.025"},
                    {"7", "text", "t3", "identity", "S1", "1", "", "0.0", "0.0", "0.0", "0.0", "0", "0.1, 0.2"}}));
  // The frame has a zero byte in third place, so storing it as a C string would cut it to FFD8.
  // hex() gives an empty string for NULL too, which is why typeof is read alongside it.
  EXPECT_EQ(raw2("hex(img), hex(templ), typeof(img), typeof(templ)"),
            (rows_t{{"FFD80001FFD9", "FFD87FFFD9", "blob", "blob"},
                    {"", "", "null", "null"},
                    {"", "", "null", "null"}}));
  EXPECT_EQ(query("SELECT count(*) FROM raw2 WHERE ts IS NOT NULL;", cv_file()), (rows_t{{"3"}}));
}

// SQLite binds NULL when a blob's data pointer is null, and an empty vector may return just such a
// pointer. The insert must therefore treat empty images separately from absent ones.
TEST_F(cv, empty_images_are_stored_as_empty_blobs_not_null) {
  db_cv_insert_raw_images(1, "t", "footprint", "S1", {}, {}, 0, "", 0, 0, 0, 0, false, "");
  EXPECT_EQ(raw2("typeof(img), length(img), typeof(templ), length(templ)"), (rows_t{{"blob", "0", "blob", "0"}}));
}

TEST_F(cv, a_failing_insert_raises_and_writes_nothing) {
  // A trigger makes the step fail after every parameter was bound.
  query("CREATE TRIGGER refuse BEFORE INSERT ON raw2 WHEN NEW.name = 'bad' BEGIN SELECT RAISE(ABORT, 'refused'); END;",
        cv_file());
  log_capture logs;
  raised r = catch_botex([] { db_cv_insert_raw(5, "bad", "identity", "S1", 0, "", 1, 2, 3, 4, true, "0.1, 0.1"); });
  EXPECT_EQ(r.code, BE_SQLITE);
  EXPECT_NE(r.info.find("refused"), std::string::npos) << r.info;
  // The id is bound as a number, hence the bare 5, although the first test reads it back as text.
  // NULL for error_string again follows from error being 0.
  EXPECT_TRUE(logs.contains("sql_expanded: insert into raw2 (id, name, module, tag, error, error_string, x, y, a, q, "
                            "r, scale) values (5, 'bad', 'identity', 'S1', 0, NULL, 1.0, 2.0, 3.0, 4.0, 1, '0.1, "
                            "0.1');"));
  EXPECT_TRUE(logs.contains("BRAVE [BOT_ERROR::BE_SQLITE]"));
  EXPECT_EQ(raw2("count(*)"), (rows_t{{"0"}}));

  // A table that is gone fails at the prepare, before anything is bound.
  query("DROP TABLE raw2;", cv_file());
  r = catch_botex([] { db_cv_insert_raw_images(1, "t", "m", "S1", {1}, {2}, 0, "", 0, 0, 0, 0, false, ""); });
  EXPECT_EQ(r.code, BE_SQLITE);
  EXPECT_NE(r.info.find("no such table: raw2"), std::string::npos) << r.info;
}

// Closing twice is allowed. An insert after that raises the module's own message instead of an
// SQLite one, and the row written earlier is still there after reopening.
TEST_F(cv, reopening_keeps_rows_and_inserts_need_an_open_file) {
  db_cv_insert_raw(1, "t", "m", "S1", 0, "", 0, 0, 0, 0, false, "");
  db_cv_uninit();
  db_cv_uninit();
  raised r = catch_botex([] { db_cv_insert_raw(2, "t", "m", "S1", 0, "", 0, 0, 0, 0, false, ""); });
  EXPECT_EQ(r.code, BE_SQLITE);
  EXPECT_EQ(r.info, "vision records database not open");
  db_cv_init();
  EXPECT_EQ(raw2("id"), (rows_t{{"1"}}));
}

// Uses no fixture because the open itself has to fail. Of copies 1 and 3 the lowest number is
// taken, and it is moved, not duplicated. The init still raises after a successful restore, so the
// restored file is not opened in the same call.
TEST(cv_recovery, a_damaged_file_is_moved_aside_and_a_numbered_copy_takes_its_place) {
  env e;
  db_s_init();
  write_file(e.work() / "cv8.db", std::string(4096, 'x'));
  write_file(e.work() / "cv8.db.1", "copy one");
  write_file(e.work() / "cv8.db.3", "copy three");
  raised r = catch_botex([] { db_cv_init(); });
  EXPECT_EQ(r.code, BE_GENERIC);
  EXPECT_EQ(r.info, (e.work() / "cv8.db").string() + ": DB/CV is restored.\nPlease restart this application.");
  const fs::path day = e.work() / "backups" / db_cv_backup_stamp();
  EXPECT_EQ(read_file(day / "cv8.db"), std::string(4096, 'x'));
  EXPECT_EQ(read_file(e.work() / "cv8.db"), "copy one");
  EXPECT_FALSE(fs::exists(e.work() / "cv8.db.1"));
  EXPECT_TRUE(fs::exists(e.work() / "cv8.db.3"));
  EXPECT_NE(db_s_handle(), nullptr);  // the records database stays open
  EXPECT_EQ(catch_botex([] { db_cv_insert_raw(1, "", "", "", 0, "", 0, 0, 0, 0, false, ""); }).code, BE_SQLITE);
}

TEST(cv_recovery, without_a_copy_the_next_start_begins_empty) {
  env e;
  write_file(e.work() / "sessions8.db", std::string(4096, 'y'));
  write_file(e.work() / "cv8.db", std::string(4096, 'z'));
  EXPECT_EQ(catch_botex([] { db_s_init(); }).code, BE_GENERIC);
  // Damage is reported as BE_GENERIC whether or not a copy was found; only the message tells the
  // two outcomes apart.
  raised r = catch_botex([] { db_cv_init(); });
  EXPECT_EQ(r.code, BE_GENERIC);
  EXPECT_EQ(r.info,
            (e.work() / "cv8.db").string() + ": DB/CV is Not restored. Using default.\nPlease restart this application.");
  const fs::path day = e.work() / "backups" / db_cv_backup_stamp();
  EXPECT_TRUE(fs::exists(day / "sessions8.db"));  // side by side in one day folder
  EXPECT_EQ(read_file(day / "cv8.db"), std::string(4096, 'z'));
  EXPECT_FALSE(fs::exists(e.work() / "cv8.db"));
  // The damaged file is out of the way now, so this init finds nothing at the path and creates a
  // fresh database.
  db_cv_init();
  db_cv_insert_raw(1, "t", "m", "S1", 0, "", 0, 0, 0, 0, false, "");
  db_cv_uninit();
  EXPECT_EQ(query("SELECT count(*) FROM raw2;", e.work() / "cv8.db"), (rows_t{{"1"}}));
}

// SQLite cannot open a folder as a database, but that says nothing about damaged content, so the
// error is BE_SQLITE and the restore path is not entered.
TEST(cv_recovery, open_failures_other_than_damage_move_nothing) {
  env e;
  fs::create_directories(e.work() / "cv8.db");  // a folder where the file should be
  raised r = catch_botex([] { db_cv_init(); });
  EXPECT_EQ(r.code, BE_SQLITE);
  EXPECT_TRUE(fs::is_directory(e.work() / "cv8.db"));
  EXPECT_FALSE(fs::exists(e.work() / "backups"));
  db_cv_uninit();
}

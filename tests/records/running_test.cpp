// The running-state store: typed caches over table `running`, written back in one batch.
#include <gtest/gtest.h>

#include <iterator>
#include <limits>

#include "records/running.h"
#include "support/log_capture.h"
#include "records_test_util.h"

using namespace records_test;

namespace {

using running_store = records;

// Looks the row up over a separate connection, so it shows what was committed to the file and
// never the cache. The name goes into the SQL unescaped, so it must hold no single quote.
std::string stored(const std::string& name) {
  auto rows = query("SELECT value, typeof(value) FROM running WHERE name = '" + name + "';");
  if (rows.empty()) return "<none>";
  return rows[0][1] == "null" ? "<null>" : rows[0][0];
}

}  // namespace

TEST_F(running_store, FirstReadLoadsOrCachesTheDefaultWhichTheBatchThenStores) {
  query("INSERT INTO running(name, value) VALUES ('twelve', '12'), ('twelve_d', '12'), ('word', 'abc'), "
        "('nulled', NULL), ('text_num', 'x7');");

  // The defaults passed here differ from the stored values, so a 12 can only have come from the
  // row.
  EXPECT_EQ(running_get_int("twelve", -1), 12);
  EXPECT_EQ(running_get_double("twelve_d", -1), 12.0);
  EXPECT_EQ(running_get_string("word", "dflt"), "abc");
  // A row holding NULL is not a missing row: the default is ignored, the text is empty, and the
  // batch later writes that empty text back.
  EXPECT_EQ(running_get_string("nulled", "dflt"), "");
  EXPECT_EQ(running_get_int("text_num", -1), 0);  // a text that is no number reads as 0
  // There is no such row, so the default is returned and also cached. A read alone is therefore
  // enough to create a row at the next batch.
  EXPECT_EQ(running_get_int("A1.status", 2), 2);
  EXPECT_EQ(running_get_int("tray$c1.payload", -1), -1);

  // Cached now: the table changing underneath is not seen, and nothing was written yet.
  query("UPDATE running SET value = '99' WHERE name = 'twelve';");
  EXPECT_EQ(running_get_int("twelve", -1), 12);
  EXPECT_EQ(stored("A1.status"), "<none>");

  running_persist();
  EXPECT_EQ(stored("A1.status"), "2");
  EXPECT_EQ(stored("tray$c1.payload"), "-1");
  EXPECT_EQ(stored("twelve"), "12");  // the cached value is written back over the change
  EXPECT_EQ(stored("nulled"), "");
}

TEST_F(running_store, WritesStayInMemoryUntilTheBatch) {
  query("INSERT INTO running(name, value) VALUES ('head.direction', 'IN'), ('count', '7');");
  running_set_string("head.direction", "OUT");
  running_set_int("count", 8);
  running_set_int("fresh", 3);

  // The default equals the value just set, so what this rules out is the "IN" still in the table.
  EXPECT_EQ(running_get_string("head.direction", "OUT"), "OUT");
  EXPECT_EQ(running_get_int("count", 0), 8);
  EXPECT_EQ(stored("head.direction"), "IN");
  EXPECT_EQ(stored("count"), "7");
  EXPECT_EQ(stored("fresh"), "<none>");

  running_persist();
  EXPECT_EQ(stored("head.direction"), "OUT");
  EXPECT_EQ(stored("count"), "8");
  EXPECT_EQ(stored("fresh"), "3");
  // No setter takes a time, yet the replaced rows and the new one must all end up with one.
  EXPECT_EQ(query_one("SELECT count(*) FROM running WHERE ts IS NULL;"), "0");
}

TEST_F(running_store, BatchWritesIntegersThenDoublesThenTextsAndDoublesAsTheirShortestText) {
  // Each type has its own cache, so one name can hold three values at once. "same" is set in the
  // reverse of the write order: the text still wins although the integer was set last, so the
  // order of types decides and not the order of calls.
  running_set_string("same", "text");
  running_set_double("same", 2.5);
  running_set_int("same", 1);
  running_set_int("same_id", 4);
  running_set_double("same_id", 0.5);

  const struct {
    const char* name;
    double value;
    const char* text;
  } doubles[] = {
      {"d_small", 0.1234567, "0.1234567"},
      {"d_half", 0.5, "0.5"},
      {"d_big", 1500000.25, "1500000.25"},
      {"d_neg", -12.0, "-12"},
  };
  // Printing with six significant digits would spoil some of these: 0.1234567 would become
  // 0.123457 and 1500000.25 would become 1.5e+06.
  for (const auto& d : doubles) running_set_double(d.name, d.value);

  running_persist();
  EXPECT_EQ(stored("same"), "text");
  EXPECT_EQ(stored("same_id"), "0.5");
  for (const auto& d : doubles) EXPECT_EQ(stored(d.name), d.text) << d.name;
}

// Written, then read back from the table as after a restart (under a name not cached yet).
TEST_F(running_store, DoublesSurviveABatchAndAReloadExactly) {
  const double values[] = {1234567.75, 0.1, 1e-9, 123456789012.5, 0.1 + 0.2, 1.0 / 3, -2.0 / 3,
                           9007199254740993.0, std::numeric_limits<double>::max(),
                           std::numeric_limits<double>::min(), std::numeric_limits<double>::denorm_min()};
  for (size_t i = 0; i < std::size(values); ++i) running_set_double("odo" + std::to_string(i), values[i]);
  running_persist();
  // Reading "odo0" itself would be answered from memory and prove nothing about the stored text,
  // hence the copies under a prefix.
  query("INSERT INTO running(name, value) SELECT 'reload.' || name, value FROM running;");
  for (size_t i = 0; i < std::size(values); ++i) {
    const double back = running_get_double("reload.odo" + std::to_string(i), -1);
    // This compares exactly, with no tolerance, so the text must carry enough digits to give back
    // the same double, even for 0.1 + 0.2 and the smallest subnormal.
    EXPECT_EQ(back, values[i]) << stored("odo" + std::to_string(i));
  }
  EXPECT_EQ(stored("odo0"), "1234567.75");
}

TEST_F(running_store, QuotesInNamesAndValuesAreStoredAndReadUnchanged) {
  const std::string name = "tray$it's.payload";
  const std::string value = "a 'quoted', \"double\" value; DROP TABLE running; --";
  running_set_string(name, value);
  running_persist();
  // The whole table is read because the name contains a quote. Exactly one row also shows that the
  // DROP TABLE inside the value was kept as text.
  auto rows = query("SELECT name, value FROM running;");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], name);
  EXPECT_EQ(rows[0][1], value);

  query("INSERT INTO running(name, value) VALUES ('o''clock', 'it''s');");
  EXPECT_EQ(running_get_string("o'clock", ""), "it's");
}

TEST_F(running_store, BatchWithEmptyCachesWritesAndLogsNothing) {
  log_capture log;
  running_persist();
  EXPECT_EQ(query_one("SELECT count(*) FROM running;"), "0");
  EXPECT_FALSE(log.contains("running persistance used"));

  running_set_int("x", 1);
  running_persist();
  EXPECT_TRUE(log.contains("running persistance used: "));
}

TEST_F(running_store, FailedBatchWritesNothingAndTheNextOneWritesEverything) {
  // Integers are written before texts, so this row goes in before "z_bad" is refused.
  running_set_int("a_first", 1);
  running_set_string("z_bad", "v");
  // RAISE(ABORT) undoes only the failing statement, so rows inserted by earlier statements vanish
  // only if the whole batch is rolled back.
  query("CREATE TRIGGER refuse BEFORE INSERT ON running WHEN NEW.name = 'z_bad' BEGIN SELECT RAISE(ABORT, 'refused'); END;");

  auto r = catch_botex([] { running_persist(); });
  EXPECT_TRUE(r.thrown);
  EXPECT_EQ(r.code, BE_SQLITE);
  EXPECT_NE(r.info.find("refused"), std::string::npos) << r.info;
  EXPECT_EQ(query_one("SELECT count(*) FROM running;"), "0");  // the row before the failure is undone

  query("DROP TRIGGER refuse;");
  // Nothing is set again, so both values must have stayed cached through the failure.
  running_persist();
  EXPECT_EQ(stored("a_first"), "1");
  EXPECT_EQ(stored("z_bad"), "v");
}

TEST_F(running_store, FailedReadLeavesTheNameUncached) {
  query("ALTER TABLE running RENAME TO running_away;");
  EXPECT_EQ(catch_botex([] { running_get_int("n", 5); }).code, BE_SQLITE);
  query("ALTER TABLE running_away RENAME TO running;");
  query("INSERT INTO running(name, value) VALUES ('n', '6');");
  // Had the failed read cached its default, this would give 5 instead of the row's 6.
  EXPECT_EQ(running_get_int("n", 5), 6);
}

TEST_F(running_store, AnIntegersPlaceIsItsNameLoadedOnceAndSharedWithEveryRead) {
  query("INSERT INTO running(name, value) VALUES ('tray$c2.payload', '41');");
  const running_int_place place = running_int_find("tray$c2.payload", -1);
  EXPECT_EQ(place.get(), 41);
  const running_int_place fresh = running_int_find("tray$c3.payload", -1);  // no row: the default
  EXPECT_EQ(fresh.get(), -1);

  running_set_int("tray$c2.payload", 5);
  EXPECT_EQ(place.get(), 5);
  place.set(9);
  EXPECT_EQ(running_get_int("tray$c2.payload", -1), 9);
  // The name is already loaded, so the default 0 is ignored and the write goes to the value that
  // the earlier place also refers to.
  running_int_find("tray$c2.payload", 0).set(11);  // found again: the same value
  EXPECT_EQ(place.get(), 11);

  running_persist();
  EXPECT_EQ(stored("tray$c2.payload"), "11");
  EXPECT_EQ(stored("tray$c3.payload"), "-1");
}

/*
 * Checks the conversions between JSON, UTC time texts and the in-memory unit record by calling
 * them directly on literal input. A request becomes a unit through info_from_json, is changed by
 * info_merge_json and goes out through info_to_json. Quantities have two readers: the request
 * reader reports a refusal by its return value, while the stored reader returns the quantity and
 * throws on a wrong type. Code counts are kept in a JSON tree that is updated in place.
 */
#include <gtest/gtest.h>

#include "core/json_utils.h"
#include "core/bnw_texts.h"
#include "records/quantity.h"
#include "support/json_text.h"
#include "support/log_capture.h"
#include "records_test_util.h"

using namespace records_test;

TEST(records_info, TimesAreUtcTextWhateverTheZone) {
  scoped_env env;
  for (const char* zone : {"UTC", "Asia/Tokyo", "America/New_York"}) {
    set_tz(zone);
    // One day after the epoch is 86400 only when the text is read as UTC; read as Tokyo time it
    // would be 54000.
    EXPECT_EQ(info_time_parse("1970-01-02 00:00:00"), 86400) << zone;
    EXPECT_EQ(info_time_parse("2024-05-15 23:59:59"), 1715817599) << zone;
    EXPECT_EQ(info_time_parse(utc_time_text(1715817599)), 1715817599) << zone;
  }
  set_tz("UTC");
  // Empty and unreadable texts both give 0, which is also the epoch, so a caller cannot tell these
  // cases apart by the result.
  EXPECT_EQ(info_time_parse(""), 0);
  EXPECT_EQ(info_time_parse("yesterday"), 0);
}

TEST(records_info, RequestQuantityForms) {
  struct row {
    const char* json;
    bool accepted;
    int64_t qty;
    int32_t ctrl;
  };
  // A bare number must be whole and fit 32 signed bits, while qty inside an object may be wider:
  // 3000000000 is refused alone and accepted as {"qty": 3000000000}. Keys absent from an object
  // count as 0.
  const row rows[] = {
      {"100", true, 100, 0},
      {"100.0", true, 100, 0},
      {"-2147483648", true, -2147483648LL, 0},
      {"2147483647", true, 2147483647, 0},
      {"3000000000", false, 0, 0},
      {"100.5", false, 0, 0},
      {"\"100\"", false, 0, 0},
      {"true", false, 0, 0},
      {"null", false, 0, 0},
      {"[100]", false, 0, 0},
      {"{\"qty\": 3000000000}", true, 3000000000LL, 0},
      {"{\"qty\": 50, \"ctrl\": 2}", true, 50, 2},
      {"{\"ctrl\": 1}", true, 0, 1},
      {"{}", true, 0, 0},
  };
  for (const auto& r : rows) {
    // The starting values 7 and QTY_FAIL show that a refused request leaves the target untouched,
    // and that an accepted {} resets both fields to 0.
    quantity q{7, QTY_FAIL};
    EXPECT_EQ(quantity_from_request(parse_json(r.json), q), r.accepted) << r.json;
    EXPECT_EQ(q.qty, r.accepted ? r.qty : 7) << r.json;
    EXPECT_EQ(q.ctrl, r.accepted ? r.ctrl : 1) << r.json;
  }
  quantity q;
  // A wrong type inside the object is not a refusal by return value: it throws, so callers have to
  // be ready for both.
  EXPECT_THROW(quantity_from_request(parse_json("{\"qty\": \"many\"}"), q), Json::LogicError);
}

TEST(records_info, QuantityJsonKeepsFullWidthAndStoresSorted) {
  EXPECT_EQ(json_compact(quantity_to_json({100, QTY_PASS})), "{\"ctrl\":0,\"qty\":100}");
  EXPECT_EQ(json_compact(quantity_to_json({9000000000LL, QTY_BOTH})), "{\"ctrl\":2,\"qty\":9000000000}");
  // Stored forms: a plain integer (the column default "0" included) or the object.
  EXPECT_EQ(quantity_from_stored(parse_json("0")).qty, 0);
  // Unlike a bare number in a request, a stored one may exceed 32 bits.
  EXPECT_EQ(quantity_from_stored(parse_json("9000000000")).qty, 9000000000LL);
  quantity q = quantity_from_stored(parse_json("{\"ctrl\":2,\"qty\":50}"));
  EXPECT_EQ(q.qty, 50);
  EXPECT_EQ(q.ctrl, QTY_BOTH);
  EXPECT_EQ(quantity_from_stored(Json::Value()).qty, 0);
  EXPECT_THROW(quantity_from_stored(parse_json("\"x\"")), Json::LogicError);
}

TEST(records_info, CounterCountsPerSocketAndForAny) {
  Json::Value counter;  // null until the first code
  // Each call adds one under its own two keys and one under "any". Codes 0, 24, 0 therefore leave
  // 2 for "0" and 1 for "24" in both places.
  info_counter_add_code(counter, "A", "1", 0);
  info_counter_add_code(counter, "A", "1", 24);
  info_counter_add_code(counter, "A", "1", 0);
  EXPECT_EQ(json_compact(counter), "{\"A\":{\"1\":{\"0\":2,\"24\":1}},\"any\":{\"0\":2,\"24\":1}}");
  info_counter_add_code(counter, "B", "2", -1);
  EXPECT_EQ(counter["B"]["2"]["-1"].asInt64(), 1);
  EXPECT_EQ(counter["any"]["-1"].asInt64(), 1);
  // Counts go past 32 bits.
  counter["any"]["0"] = Json::Int64(5000000000LL);
  info_counter_add_code(counter, "A", "1", 0);
  EXPECT_EQ(counter["any"]["0"].asInt64(), 5000000001LL);
}

TEST(records_info, RequestKeysAreTakenOnlyWithTheirTypes) {
  scoped_env env;
  set_tz("Asia/Tokyo");
  // The counter and ts keys are sent but must not be taken: a request cannot set the counts. The
  // times are read as UTC although the zone is Tokyo.
  unit_info_t r = info_from_json(parse_json(
      R"({"id": 9, "name": "P", "info": {"a": 1}, "qty": 5, "pass": 3, "fail": 2, "used": 60,
          "start_at": "1970-01-02 00:00:00", "stop_at": "1970-01-03 00:00:00", "counter": {"x": 1}, "ts": "x"})"));
  EXPECT_EQ(r.rowid, 9);
  EXPECT_EQ(r.name, "P");
  EXPECT_EQ(r.info["a"].asInt(), 1);
  EXPECT_EQ(r.qty.qty, 5);
  EXPECT_EQ(r.pass, 3);
  EXPECT_EQ(r.fail, 2);
  EXPECT_EQ(r.used, 60);
  EXPECT_EQ(r.start_at, 86400);
  EXPECT_EQ(r.stop_at, 172800);
  EXPECT_TRUE(r.counter.isNull());

  const int64_t before = info_now();
  // Every key here has the wrong type and is passed over without an error, leaving the defaults.
  // With no times given, start and stop share one value taken from the current time.
  unit_info_t d = info_from_json(parse_json(R"({"id": "9", "name": 1, "info": "text", "qty": "5", "pass": 1.5})"));
  EXPECT_EQ(d.rowid, -1);
  EXPECT_EQ(d.name, "");
  EXPECT_TRUE(d.info.isNull());
  EXPECT_EQ(d.qty.qty, 0);
  EXPECT_EQ(d.pass, 0);
  EXPECT_GE(d.start_at, before);
  EXPECT_EQ(d.start_at, d.stop_at);

  // A merge replaces only keys present with a usable type: qty changes, the text given for info is
  // skipped, and name stays.
  info_merge_json(r, parse_json(R"({"qty": {"qty": 1, "ctrl": 1}, "info": "ignored"})"));
  EXPECT_EQ(r.qty.qty, 1);
  EXPECT_EQ(r.qty.ctrl, QTY_FAIL);
  EXPECT_EQ(r.info["a"].asInt(), 1);
  EXPECT_EQ(r.name, "P");

  // The row id comes in as "id" but goes out as "rowid", and each time goes out twice, as UTC text
  // and as seconds under the _t key.
  Json::Value j = info_to_json(r);
  EXPECT_EQ(j.getMemberNames(), (std::vector<std::string>{"counter", "fail", "info", "name", "pass", "qty", "rowid",
                                                          "start_at", "start_at_t", "stop_at", "stop_at_t", "used"}));
  EXPECT_EQ(j["start_at"].asString(), "1970-01-02 00:00:00");
  EXPECT_EQ(j["start_at_t"].asInt64(), 86400);
  EXPECT_EQ(j["qty"]["ctrl"].asInt(), 1);
}

TEST(records_info, BadStoredJsonReadsAsNullWithAFatalRecord) {
  log_capture logs;
  EXPECT_TRUE(info_parse_json("{broken").isNull());
  bool found = false;
  for (const auto& r : logs.records())
    if (r.severity == 5 && r.message.find("bad json: {broken [ ") != std::string::npos) found = true;
  EXPECT_TRUE(found);
  // Valid JSON null also reads as null, so only the logged record tells it from broken text.
  EXPECT_EQ(info_parse_json("null").isNull(), true);
  EXPECT_EQ(info_parse_json("{\"a\":1}")["a"].asInt(), 1);
}

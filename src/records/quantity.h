#pragma once
// The production units (projects, jobs) and their quantity: the record, its JSON forms,
// its stored texts and the per-socket result-code counter.
#include <cstdint>
#include <string>

#include <json/value.h>

enum qty_ctrl_e : int32_t {
  QTY_PASS = 0,  // passes count towards the target
  QTY_FAIL = 1,
  QTY_BOTH = 2,
};

struct quantity {
  int64_t qty = 0;
  qty_ctrl_e ctrl = QTY_PASS;
};

Json::Value quantity_to_json(const quantity& q);
// A request's quantity: an object {"qty", "ctrl"} (64-bit members, missing ones 0) or an
// integral number within 32 bits. False (q untouched) for any other value; a member of
// the object that is not a number raises the JSON library's type error.
bool quantity_from_request(const Json::Value& v, quantity& q);
// A stored qty column, already parsed: any integer, or the object form.
quantity quantity_from_stored(const Json::Value& v);

// The record shape shared by projects and jobs.
struct unit_info_t {
  int64_t rowid = -1;
  std::string name;
  Json::Value info;
  quantity qty;
  Json::Value counter;
  int64_t pass = 0;
  int64_t fail = 0;
  int64_t used = 0;
  int64_t start_at = 0;
  int64_t stop_at = 0;
  int64_t ts = 0;
};

// A unit's quantity and counts without its texts: what the run asks of the current units.
struct unit_tally {
  quantity qty;
  int64_t pass = 0;
  int64_t fail = 0;
};

inline unit_tally tally_of(const unit_info_t& r) { return unit_tally{r.qty, r.pass, r.fail}; }

// Seconds since 1970 UTC, now, at whole-second resolution.
int64_t info_now();

Json::Value info_to_json(const unit_info_t& r);
// Defaults (rowid -1, times now), then the accepted request keys.
unit_info_t info_from_json(const Json::Value& request);
// Changes only the fields whose request keys are present with the accepted type.
void info_merge_json(unit_info_t& r, const Json::Value& request);
// "%Y-%m-%d %H:%M:%S" read as UTC; a text that does not have this form gives 0.
int64_t info_time_parse(const std::string& text);
// A stored JSON text; not JSON gives null after a fatal "bad json: " record.
Json::Value info_parse_json(const std::string& text);
// A stored breakdown of result codes ({device: {socket: {code: n}}, "any": {code: n}}); text that
// is not JSON, or JSON of another shape, gives null after the same record.
Json::Value info_counter_parse_json(const std::string& text);
void info_counter_add_code(Json::Value& counter, const std::string& device, const std::string& socket, int32_t code);

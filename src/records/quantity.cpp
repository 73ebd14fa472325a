/*
 * Converts unit records and their quantities between structs and JSON, and keeps the nested result
 * counters. Request parsing is tolerant: info_merge_json overwrites just the fields whose JSON
 * type fits, and info_from_json runs it over a record preset to the current time. Stored counters
 * take a stricter path, where info_counter_parse_json checks the whole shape first, because
 * info_counter_add_code later indexes into it unchecked.
 */
#include "records/quantity.h"

#include <cstdio>
#include <ctime>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "core/debug.h"
#include "core/json_utils.h"
#include "core/bnw_texts.h"

Json::Value quantity_to_json(const quantity& q) {
  Json::Value out(Json::objectValue);
  out["qty"] = Json::Int64(q.qty);
  out["ctrl"] = Json::Int(q.ctrl);
  return out;
}

// Returns false and leaves q untouched when v is neither an object nor a 32-bit integer;
// 5000000000 is refused, for example. An object is read into a local first, so a value that fails
// to convert throws before q changes. Missing keys read as 0.
bool quantity_from_request(const Json::Value& v, quantity& q) {
  if (v.isObject()) {
    quantity r;
    r.qty = v["qty"].asInt64();
    r.ctrl = static_cast<qty_ctrl_e>(static_cast<int32_t>(v["ctrl"].asInt64()));
    q = r;
    return true;
  }
  // isInt: an integral number, also written as a real, within 32 bits.
  if (v.isInt()) {
    q = quantity{v.asInt64(), QTY_PASS};
    return true;
  }
  return false;
}

// Unlike a request, a stored bare number may use the full 64 bits. A null value has neither key
// and gives qty 0 and ctrl 0.
quantity quantity_from_stored(const Json::Value& v) {
  if (v.isInt64()) return quantity{v.asInt64(), QTY_PASS};
  quantity q;
  q.qty = v["qty"].asInt64();
  q.ctrl = static_cast<qty_ctrl_e>(static_cast<int32_t>(v["ctrl"].asInt64()));
  return q;
}

int64_t info_now() { return ptime_to_time_t(boost::posix_time::second_clock::universal_time()); }

// Each time goes out twice, as UTC text and as a number; info_merge_json reads back just the text
// form.
Json::Value info_to_json(const unit_info_t& r) {
  Json::Value out(Json::objectValue);
  out["rowid"] = Json::Int64(r.rowid);
  out["name"] = r.name;
  out["info"] = r.info;
  out["counter"] = r.counter;
  out["pass"] = Json::Int64(r.pass);
  out["fail"] = Json::Int64(r.fail);
  out["used"] = Json::Int64(r.used);
  out["qty"] = quantity_to_json(r.qty);
  out["start_at"] = utc_time_text(r.start_at);
  out["start_at_t"] = Json::Int64(r.start_at);
  out["stop_at"] = utc_time_text(r.stop_at);
  out["stop_at_t"] = Json::Int64(r.stop_at);
  return out;
}

// The times are set before the merge, so a request without start_at or stop_at keeps the current
// time; ts is not merged and always keeps it.
unit_info_t info_from_json(const Json::Value& request) {
  unit_info_t r;
  r.start_at = r.stop_at = r.ts = info_now();
  info_merge_json(r, request);
  return r;
}

// An absent or wrongly typed key leaves its field as it was. The row id is read from "id", whereas
// info_to_json writes it as "rowid". A given info object replaces the old one whole; its keys are
// not merged.
void info_merge_json(unit_info_t& r, const Json::Value& request) {
  if (!request.isObject()) return;
  const Json::Value& id = request["id"];
  if (id.isInt64()) r.rowid = id.asInt64();
  const Json::Value& name = request["name"];
  if (name.isString()) r.name = name.asString();
  const Json::Value& info = request["info"];
  if (info.isObject()) r.info = info;
  quantity_from_request(request["qty"], r.qty);
  const Json::Value& pass = request["pass"];
  if (pass.isInt64()) r.pass = pass.asInt64();
  const Json::Value& fail = request["fail"];
  if (fail.isInt64()) r.fail = fail.asInt64();
  const Json::Value& used = request["used"];
  if (used.isInt64()) r.used = used.asInt64();
  const Json::Value& start_at = request["start_at"];
  if (start_at.isString()) r.start_at = info_time_parse(start_at.asString());
  const Json::Value& stop_at = request["stop_at"];
  if (stop_at.isString()) r.stop_at = info_time_parse(stop_at.asString());
}

// Gives 0 for text that does not match, the same value as the epoch itself. Text after the seconds
// is ignored, so a trailing fraction is dropped.
int64_t info_time_parse(const std::string& text) {
  std::tm tm{};
  int consumed = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &consumed) != 6 ||
      consumed == 0)
    return 0;
  // struct tm counts years from 1900 and months from 0: 2024-05 becomes 124 and 4.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm, not mktime: the text is UTC whatever the machine's zone.
  return static_cast<int64_t>(timegm(&tm));
}

Json::Value info_parse_json(const std::string& text) { return json_parse_or_null(text); }

namespace {

bool counts_only(const Json::Value& v) {
  if (!v.isObject()) return false;
  for (const auto& n : v)
    if (!n.isInt64()) return false;
  return true;
}

// The shape info_counter_add_code builds on; anything else would make it throw.
bool counter_shape_ok(const Json::Value& counter) {
  // Null is a counter with nothing booked yet; the first indexed write turns it into an object.
  if (counter.isNull()) return true;
  if (!counter.isObject()) return false;
  for (auto it = counter.begin(); it != counter.end(); ++it) {
    // "any" maps codes straight to counts, one level shallower than a device, which maps sockets
    // to such objects.
    if (it.name() == "any") {
      if (!counts_only(*it)) return false;
      continue;
    }
    if (!it->isObject()) return false;
    for (const auto& socket : *it)
      if (!counts_only(socket)) return false;
  }
  return true;
}

}  // namespace

Json::Value info_counter_parse_json(const std::string& text) {
  bool parsed = false;
  std::string errors;
  const Json::Value v = json_parse_or_null(text, parsed, errors);
  if (!parsed) return Json::Value();
  if (counter_shape_ok(v)) return v;
  BOT_LOG(fatal) << "bad json: " << log_quote(text) << " [ not counts per device and socket ]";
  return Json::Value();
}

// Books one result twice, under its device and socket and in the total over all devices. From a
// null counter, code 3 booked twice for device A, socket 1 leaves A/1/3 = 2 and any/3 = 2. A
// missing entry is created as null, which asInt64 reads as 0.
void info_counter_add_code(Json::Value& counter, const std::string& device, const std::string& socket, int32_t code) {
  const std::string c = std::to_string(code);
  Json::Value& at_socket = counter[device][socket][c];
  at_socket = Json::Int64(at_socket.asInt64() + 1);
  Json::Value& at_any = counter["any"][c];
  at_any = Json::Int64(at_any.asInt64() + 1);
}

#include "core/botex.h"

#include <cstdio>
#include <ctime>
#include <sstream>

#include <boost/exception/get_error_info.hpp>
#include <boost/locale/format.hpp>
#include <boost/locale/message.hpp>
#include <json/writer.h>

#include "core/cmm_error_fns.h"
#include "core/debug.h"
#include "core/json_utils.h"

shared_function<int32_t(int32_t*)> cmmErrGetLastCode;
shared_function<int32_t(int32_t, char*, int32_t)> cmmErrGetString;

namespace {

struct code_row {
  const char* name;
  const char* category;
  const char* message;  // nullptr: the payload's compact JSON
};

const code_row kCodes[] = {
    {"BOT_ERROR::BE_NONERROR", "NOERROR", "Not an error:\n{1}"},
    {"BOT_ERROR::BE_GENERIC", "GENERIC", "Found an error with message:\n{1}"},
    {"BOT_ERROR::BE_SQLITE", "SQLITE", "Found a sqlite error with message:\n{1}"},
    {"BOT_ERROR::BE_COMIZOA", "COMIZOA", "Found a motion/hardware error with message:\n{1}"},
    {"BOT_ERROR::BE_IO_END", "I/O", "Found an I/O end with io:\n{1}"},
    {"BOT_ERROR::BE_MOVE", "MOVE", "Found an action error with message:\n{1}"},
    {"BOT_ERROR::BE_NETWORK", "NETWORK", "Found a network error with message:\n{1}\n{2}"},
    {"BOT_ERROR::BE_VISION", "VISION", "Found a computer vision error with message:\n{1}"},
    {"BOT_ERROR::BE_SENSOR", "SENSOR", "Picking IC failed; Nozzle({1}):\n{2} / {3}"},
    {"BOT_ERROR::BE_DEVICE", "DEVICE", "Found an error with Device({1}):\n{2}"},
    {"BOT_ERROR::BE_NEXT", "LOGIC", "Logic next because of:\n{1}"},
    {"BOT_ERROR::BE_UNKNOWN", "UNKNOWN", nullptr},
};

const code_row* row_of(BOT_ERROR code) {
  auto u = static_cast<uint32_t>(code);
  return u < sizeof kCodes / sizeof kCodes[0] ? &kCodes[u] : nullptr;
}

using record_t = botex_info::value_type;

const record_t& record_of(const botex& e) { return *boost::get_error_info<botex_info>(e); }

// The text of a payload value where a message needs text. Values with no plain text
// form (arrays, objects) are shown as their compact JSON rather than failing, because
// this runs inside the boundaries' catch blocks.
std::string text_of(const Json::Value& v) {
  switch (v.type()) {
    case Json::nullValue:
      return "";
    case Json::stringValue:
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
    case Json::booleanValue:
      return v.asString();
    default:
      return json_compact(v);
  }
}

// Nozzle indexes are 0-based in payloads and shown counted from 1. A value that is no
// 32-bit number is shown as its JSON text.
std::string nozzle_text(const Json::Value& v) {
  if (v.isNull()) return "1";
  if (v.isBool() || v.isInt() || (v.isDouble() && v.asDouble() > -2147483649.0 && v.asDouble() < 2147483648.0))
    return std::to_string(static_cast<int64_t>(v.asInt()) + 1);
  return json_compact(v);
}

std::string stream_text(const Json::Value& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

std::string render_template(const code_row* row, BOT_ERROR code, const Json::Value& payload) {
  // The arguments are gathered first: the format object only refers to them, so they
  // must outlive it.
  std::string args[3];
  switch (code) {
    case BE_IO_END:
      args[0] = text_of(payload["io"]);
      break;
    case BE_NETWORK:
      args[0] = text_of(payload["info"]);
      args[1] = text_of(payload["peer"]);
      break;
    case BE_SENSOR:
      args[0] = nozzle_text(payload["nozzle"]);
      args[1] = stream_text(payload["io"]);
      args[2] = text_of(payload["slot"]);
      break;
    case BE_DEVICE:
      args[0] = text_of(payload["device"]);
      args[1] = text_of(payload["info"]);
      break;
    case BE_NEXT:
      args[0] = text_of(payload["why"]);
      break;
    default:
      args[0] = text_of(payload["info"]);
      break;
  }
  const std::locale loc;
  boost::locale::format fmt(boost::locale::translate(row->message).str(loc));
  for (const std::string& a : args) fmt % a;
  return fmt.str(loc);
}

// Runs inside the boundaries' catch blocks, where a throw would end the program: whatever
// the payload or the catalogue hold, the result falls back to the payload's JSON text.
std::string render(BOT_ERROR code, const Json::Value& payload) {
  const code_row* row = row_of(code);
  if (!row || !row->message) return json_compact(payload);
  if (!payload.isNull() && !payload.isObject()) return json_compact(payload);
  try {
    return render_template(row, code, payload);
  } catch (...) {
    return json_compact(payload);
  }
}

// Boost.Locale sets up its stream data and lock on the first formatting; done lazily, two
// threads formatting their first message at once race on that set-up. Doing it once while the
// program loads, before any thread exists, keeps every later call on ready state.
[[maybe_unused]] const bool kFormattingReady = [] {
  try {
    std::ostringstream out;
    boost::locale::ios_info::get(out);
    return !(boost::locale::format("{1}") % "ready").str(std::locale()).empty();
  } catch (...) {
    return false;
  }
}();

}  // namespace

botex::botex(BOT_ERROR code, const Json::Value& payload, const std::string& file, int line) {
  *this << botex_info(record_t(code, payload, static_cast<int64_t>(std::time(nullptr)),
                               klog::bare_file_name(file.c_str()), line));
}

BOT_ERROR botex_code(const botex& e) { return std::get<0>(record_of(e)); }
const Json::Value& botex_payload(const botex& e) { return std::get<1>(record_of(e)); }
int64_t botex_time(const botex& e) { return std::get<2>(record_of(e)); }
const std::string& botex_file(const botex& e) { return std::get<3>(record_of(e)); }
int botex_line(const botex& e) { return std::get<4>(record_of(e)); }

botex_data botex_to_data(const botex& e) {
  const auto& r = record_of(e);
  return {std::get<0>(r), std::get<1>(r), std::get<2>(r), std::get<3>(r), std::get<4>(r)};
}

botex botex_from_data(const botex_data& d) {
  botex e;
  e << botex_info(record_t(d.code, d.payload, d.time, d.file, d.line));
  return e;
}

Json::Value botex_info_json(const std::string& info) {
  Json::Value payload(Json::objectValue);
  payload["info"] = info;
  return payload;
}

Json::Value botex_missing_part_json(const std::string& getter) {
  return botex_info_json("machine part is missing: " + getter);
}

botex botex_about_file(const botex& e, const std::string& path) {
  botex_data data = botex_to_data(e);
  // A payload of another shape becomes the info text after the path.
  const Json::Value info = data.payload.isObject() ? data.payload["info"] : data.payload;
  if (!data.payload.isObject()) data.payload = Json::Value(Json::objectValue);
  data.payload["info"] = info.isNull() ? path : path + ": " + (info.isString() ? info.asString() : json_compact(info));
  return botex_from_data(data);
}

std::string bot_error_name(BOT_ERROR code) {
  const code_row* row = row_of(code);
  return row ? row->name : "N/A";
}

std::string bot_error_category(BOT_ERROR code) {
  const code_row* row = row_of(code);
  if (!row) return "N/A";
  return boost::locale::translate(row->category).str(std::locale());
}

std::string botex_text(const botex& e) {
  const auto& r = record_of(e);
  return render(std::get<0>(r), std::get<1>(r));
}

std::string botex_text(const botex_data& d) { return render(d.code, d.payload); }

Json::Value botex_to_json(const botex& e) {
  Json::Value out(Json::objectValue);
  out["code"] = static_cast<Json::Int>(botex_code(e));
  out["error"] = botex_payload(e);
  return out;
}

std::string botex_to_json_text(const botex& e) { return json_to_string(botex_to_json(e)); }

Json::Value cmm_last_error_json() {
  int32_t code = 0;
  cmmErrGetLastCode(&code);
  char text[1000] = {0};
  cmmErrGetString(code, text, sizeof text);
  text[sizeof text - 1] = 0;
  char buffer[1024];
  std::snprintf(buffer, sizeof buffer, "%s [%ld];", text, static_cast<long>(code));
  Json::Value out(Json::objectValue);
  out["info"] = buffer;
  return out;
}

void botex_throw(BOT_ERROR code, const Json::Value& payload, const char* file, int line) {
  if (klog::enabled(klog::error)) {
    klog::record rec(klog::error, file, line);
    rec.stream() << "BRAVE [" << bot_error_name(code) << "] " << log_quote_lines(json_to_string(payload));
  }
  botex e;
  e << botex_info(record_t(code, payload, static_cast<int64_t>(std::time(nullptr)), klog::bare_file_name(file), line));
  throw e;
}

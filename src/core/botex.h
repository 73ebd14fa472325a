#pragma once
// The one exception type of the machine logic and the codes it carries.
#include <cstdint>
#include <string>
#include <tuple>

#include <boost/exception/exception.hpp>
#include <boost/exception/info.hpp>
#include <json/value.h>

enum BOT_ERROR : int32_t {
  BE_NONERROR = 0,
  BE_GENERIC = 1,
  BE_SQLITE = 2,
  BE_COMIZOA = 3,
  BE_IO_END = 4,
  BE_MOVE = 5,
  BE_NETWORK = 6,
  BE_VISION = 7,
  BE_SENSOR = 8,
  BE_DEVICE = 9,
  BE_NEXT = 10,
  BE_UNKNOWN = 11,
};

namespace botex_detail {
struct tag;
}

// code, payload, time (s since 1970 UTC), bare source file name, source line
using botex_info =
    boost::error_info<botex_detail::tag, std::tuple<BOT_ERROR, Json::Value, int64_t, std::string, int>>;

// Deliberately not a std::exception: boundaries catch it before standard exceptions.
struct botex : boost::exception {
  botex() = default;
  botex(const botex&) = default;
  botex(BOT_ERROR code, const Json::Value& payload, const std::string& file, int line);
  ~botex() noexcept override = default;
};

// Reading the record; every thrown botex carries one.
BOT_ERROR botex_code(const botex& e);
const Json::Value& botex_payload(const botex& e);
int64_t botex_time(const botex& e);
const std::string& botex_file(const botex& e);
int botex_line(const botex& e);

// A botex's record container is not thread-safe; across threads pass this instead.
struct botex_data {
  BOT_ERROR code = BE_NONERROR;
  Json::Value payload;
  int64_t time = 0;
  std::string file;
  int line = 0;
};
botex_data botex_to_data(const botex& e);
botex botex_from_data(const botex_data& d);

// The payload most throw sites carry: {"info": text}.
Json::Value botex_info_json(const std::string& info);
// The payload of a step that finds a machine part the boot should have made missing:
// {"info": "machine part is missing: <getter>"}, raised as BE_GENERIC.
Json::Value botex_missing_part_json(const std::string& getter);

// The same error about a file the user can edit (configuration, database): its payload's
// "info" text begins with the file's path, "<path>: <info>" (a payload without info gets the
// path alone; one that is no object becomes {"info": "<path>: <its JSON>"}). Code, time, source
// file and line stay.
botex botex_about_file(const botex& e, const std::string& path);

std::string bot_error_name(BOT_ERROR code);
std::string bot_error_category(BOT_ERROR code);
std::string botex_text(const botex& e);
std::string botex_text(const botex_data& d);
Json::Value botex_to_json(const botex& e);
std::string botex_to_json_text(const botex& e);
Json::Value cmm_last_error_json();

// Logs "BRAVE [<code>] <payload>" at error severity for the given site, then throws.
[[noreturn]] void botex_throw(BOT_ERROR code, const Json::Value& payload, const char* file, int line);

#define BOTEX_THROW(code, payload) ::botex_throw((code), (payload), __FILE__, __LINE__)

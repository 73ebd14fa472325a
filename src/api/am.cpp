/*
 * Puts a guard around route handlers and gives them a shared way to reply, so an exception leaves
 * as JSON instead of reaching the server loop. A handler wrapped by am_wrap runs inside its try
 * block; what it throws becomes a JSON object that am_reply_failure logs, sends and broadcasts.
 * Failures and the 404 reply go out through mg_reply_json, while the greeting and the preflight
 * answer end the response themselves. The contact signals publish through the same broadcast as
 * the failures.
 */
#include "api/am.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <sstream>

#include <boost/algorithm/string/predicate.hpp>

#include "api/am_internal.h"
#include "core/botex.h"
#include "core/debug.h"
#include "core/json_utils.h"
#include "device/ka_device.h"

std::map<std::string, api_route_t> am_route_map;

void mg_reply_json(am_response* res, std::string_view text) {
  // Fills in a missing status only: am_reply_failure and am_not_found write 501 and 404
  // beforehand, and those must stand.
  if (!res->has_status()) res->write_status("200 OK");
  res->write_header("Content-Type", "application/json")
      .write_header("Cache-Control", "no-cache, no-store, must-revalidate")
      .write_header("Pragma", "no-cache")
      .write_header("Expires", "0")
      .write_header("Access-Control-Allow-Origin", "*");
  // Comes last, because the response ignores headers once it has ended.
  res->end(text);
}

std::map<std::string, std::string> mg_header_map(am_request* req) {
  std::map<std::string, std::string> map;
  for (const auto& [name, value] : req->headers()) map[name] = value;
  // The server hands over header names in lower case, so these capitalised keys cannot overwrite a
  // header the client sent.
  map["Method"] = std::string(req->method());
  map["Url"] = std::string(req->url());
  map["QS"] = std::string(req->query());
  return map;
}

namespace {

// Headers that carry credentials: a browser sends the host's cookies of other web applications
// too, and the dumps reach the log at error level.
bool credential_header(const std::string& name) {
  for (const char* secret : {"authorization", "proxy-authorization", "cookie"})
    if (boost::algorithm::iequals(name, secret)) return true;
  return false;
}

}  // namespace

std::ostream& mg_print_header_map(std::ostream& os, const std::map<std::string, std::string>& headers) {
  for (const auto& [name, value] : headers)
    os << log_quote(name) << ": " << (credential_header(name) ? log_quote("***") : log_quote(value)) << '\n';
  return os;
}

std::string mg_request_dump(const std::map<std::string, std::string>& headers, std::string_view reply) {
  std::ostringstream header_lines;
  mg_print_header_map(header_lines, headers);
  std::ostringstream os;
  // The lines are the dump's own, each header quoted on its own line.
  os << '\n' << log_quote_lines(header_lines.str()) << '\n' << log_quote(reply) << "\n\n";
  return os.str();
}

namespace {

// The lines the wrappers' error records carry, one per kind of failure, as the log readers
// know them.
struct wrapper_lines {
  int botex_line;
  int standard_line;
  int other_line;
};
constexpr wrapper_lines get_lines{145, 161, 178};
constexpr wrapper_lines post_lines{200, 216, 233};

void am_reply_failure(am_response* res, am_request* req, const Json::Value& error, int line) {
  const std::string text = json_compact(error);
  // Tested first so the dump is built only when debug records are wanted. The record is made by
  // hand to carry the line passed in, not the one of this statement.
  if (klog::enabled(klog::debug))
    klog::record(klog::debug, __FILE__, line).stream() << mg_request_dump(mg_header_map(req), text);
  // The first status written wins, so one the handler set before it threw is kept and this 501 is
  // dropped. If the handler had already ended its reply, nothing more is sent, but the broadcast
  // below still goes out.
  res->write_status("501 Internal error.");
  mg_reply_json(res, text);
  am_broadcast_jv(error);
}

// The returned function owns its copy of the handler. The try covers the call alone: a body
// handler attached with on_data runs after it has returned, and reply::deliver catches what that
// one throws.
route_handler am_wrap(route_handler handler, wrapper_lines lines) {
  return [handler = std::move(handler), lines](am_response* res, am_request* req) {
    try {
      handler(res, req);
    } catch (const botex& e) {
      am_reply_failure(res, req, botex_to_json(e), lines.botex_line);
    } catch (const std::exception& e) {
      Json::Value error(Json::objectValue);
      error["error"] = "error";
      error["info"] = e.what();
      am_reply_failure(res, req, error, lines.standard_line);
    } catch (...) {
      Json::Value error(Json::objectValue);
      error["error"] = "error";
      error["info"] = "some error happened.";
      am_reply_failure(res, req, error, lines.other_line);
    }
  };
}

// Runs on the thread that raises the signal; am_broadcast hands the text to the server loop when
// called from another thread.
void am_contact_begin() {
  Json::Value event(Json::objectValue);
  event["action"] = "contact_begin";
  am_broadcast_jv(event);
}

void am_contact_end() {
  Json::Value event(Json::objectValue);
  event["action"] = "contact_end";
  am_broadcast_jv(event);
}

}  // namespace

// Dereferences the optional unchecked, here and in am_on_post: the caller must have seen that the
// handler is set, as take_routes does.
route_handler am_on_get(api_route_t route) { return am_wrap(*route.get_handler, get_lines); }
route_handler am_on_post(api_route_t route) { return am_wrap(*route.post_handler, post_lines); }

void am_hello(am_response* res, am_request*) { res->end("Hello World!"); }

// Serves OPTIONS on whatever path, since find_route matches GET and POST alone.
void am_on_options(am_response* res, am_request*) {
  res->write_status("200 OK")
      .write_header("Access-Control-Allow-Origin", "*")
      .write_header("Access-Control-Allow-Headers", "*");
  res->end();
}

// Reached by GET requests without a GET handler, including a GET on a route that has only POST;
// other unmatched methods get the server's HTML page.
void am_not_found(am_response* res, am_request* req) {
  res->write_status("404 Not Found");
  Json::Value reply(Json::objectValue);
  reply["code"] = 404;
  reply["msg"] = "Not Found!";
  const std::string text = json_compact(reply);
  BOT_LOG(debug) << mg_request_dump(mg_header_map(req), text);
  mg_reply_json(res, text);
}

void am_register_signals() {
  // Called again by a script or a second start-up: each event is still broadcast once.
  static std::mutex mutex;
  // A default-made connection counts as not connected, so the first call connects both. Each is
  // tested apart, so one that was cut is restored without doubling the other.
  static boost::signals2::connection begin, end;
  std::lock_guard<std::mutex> lock(mutex);
  if (!begin.connected()) begin = sig_contact_begin.connect(&am_contact_begin);
  if (!end.connected()) end = sig_contact_end.connect(&am_contact_end);
}

void am_broadcast_jv(const Json::Value& value) { am_broadcast(json_compact(value)); }

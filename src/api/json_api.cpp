// The "other" routes that answer at once: the records, run control, the configuration, the
// identity, the route list and the null stub. Each reads as: header map, operation, compact
// text, debug dump, reply.
#include "api/json_api.h"

#include <memory>
#include <mutex>

#include "api/am_routes.h"
#include "config/config.h"
#include "config/machine_info.h"
#include "core/debug.h"
#include "core/json_utils.h"
#include "engine/bnw.h"
#include "engine/bnw_engine.h"
#include "records/job.h"
#include "records/project.h"
#include "run/brave_run.h"

namespace {

// The last step of the routes that log: the text is complete by now, and it is dumped before it is
// sent.
void json_api_reply(am_response* res, const std::map<std::string, std::string>& headers, const std::string& text) {
  BOT_LOG(debug) << mg_request_dump(headers, text);
  mg_reply_json(res, text);
}

// The ack is a JSON boolean here, unlike the integer 0 in the envelope of the action and query
// entries.
Json::Value ack_json(bool ack) {
  Json::Value reply(Json::objectValue);
  reply["ack"] = ack;
  return reply;
}

// The route list's text, made from the map on first use after each build of the map.
std::mutex route_list_mutex;
// Shared, so that a reset can drop the text while a request is still sending it.
std::shared_ptr<const std::string> route_list_text;

// The lock is held through the build, so requests arriving together make the text once and the
// later ones find it ready.
std::shared_ptr<const std::string> route_list() {
  std::lock_guard<std::mutex> lock(route_list_mutex);
  if (!route_list_text) {
    Json::Value list(Json::arrayValue);
    for (const auto& [path, route] : am_route_map) {
      Json::Value entry(Json::objectValue);
      entry["url"] = path;
      // A route without a GET handler is listed with its url alone.
      if (route.get_handler) entry["method"] = "GET";
      list.append(entry);
    }
    route_list_text = std::make_shared<const std::string>(json_compact(list));
  }
  return route_list_text;
}

}  // namespace

void other_job_conf(am_response* res, am_request* req) {
  const auto headers = mg_header_map(req);
  json_api_reply(res, headers, json_compact(job_this_json()));
}

void other_session_conf(am_response* res, am_request* req) {
  const auto headers = mg_header_map(req);
  json_api_reply(res, headers, json_compact(project_this_json()));
}

// The start's result becomes the ack; a false one still goes out as an ordinary JSON reply.
void other_automatic_start(am_response* res, am_request* req) {
  const auto headers = mg_header_map(req);
  json_api_reply(res, headers, json_compact(ack_json(brave_start())));
}

// The pause request returns its own JSON, which is sent as it is and not wrapped by ack_json.
void other_automatic_stop(am_response* res, am_request* req) {
  const auto headers = mg_header_map(req);
  json_api_reply(res, headers, json_compact(bnw_request_pause()));
}

void other_automatic_cleanup(am_response* res, am_request* req) {
  const auto headers = mg_header_map(req);
  json_api_reply(res, headers, json_compact(ack_json(brave_cleanup())));
}

void other_automatic_reset(am_response* res, am_request* req) {
  const auto headers = mg_header_map(req);
  json_api_reply(res, headers, json_compact(ack_json(bnw_reset())));
}

// The information is already text, so it is not passed through json_compact.
void other_machine_info(am_response* res, am_request* req) {
  const auto headers = mg_header_map(req);
  json_api_reply(res, headers, machine_info_s());
}

// The configuration is turned to JSON first; if that throws, nothing is logged or sent here.
void other_configs(am_response* res, am_request* req) {
  const Json::Value conf = conf_to_json();
  json_api_reply(res, mg_header_map(req), json_compact(conf));
}

// The local pointer keeps the text alive until the reply is made, even if the list is reset
// meanwhile.
void other_list_all_apis(am_response* res, am_request* req) {
  const auto text = route_list();
  json_api_reply(res, mg_header_map(req), *text);
}

// Answers a JSON null without reading the request and without a debug record.
void other_null_stub(am_response* res, am_request*) { mg_reply_json(res, json_to_string(Json::Value())); }

// Must follow a change of the route map, or the old list goes on being served. The next request
// for the list builds it anew.
void json_api_route_list_reset() {
  std::lock_guard<std::mutex> lock(route_list_mutex);
  route_list_text.reset();
}

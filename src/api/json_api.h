#pragma once
// The "other" JSON routes under "/api/v3/json/other": the current job and project records, run
// control of the automatic run (start, stop, clean-up, reset, release), the configuration, the
// machine identity, the list of every route, two routes that answer null, and the option
// snapshot routes that read or write the whole option set as JSON. Each handler replies a bare
// JSON value (no envelope) and writes the request dump at debug level. All run on the API
// server thread; a release is waited for on a thread of its own, so the server goes on serving.
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include <json/value.h>

#include "api/am.h"

// The records: "/job/conf" and "/project/conf" both answer the job, "/session/conf" the project.
void other_job_conf(am_response* res, am_request* req);
void other_session_conf(am_response* res, am_request* req);

// Run control. Start, clean-up and reset answer {"ack": bool}, false while the engine is busy;
// stop answers the bare busy state and leaves the run word at BNW_PAUSE.
void other_automatic_start(am_response* res, am_request* req);
void other_automatic_stop(am_response* res, am_request* req);
void other_automatic_cleanup(am_response* res, am_request* req);
void other_automatic_reset(am_response* res, am_request* req);

// {"ack":true} once the last engine thread has ended (at once when none runs). The request
// waits on the release waiter; the server goes on with other requests meanwhile.
void other_automatic_release(am_response* res, am_request* req);
void other_release_ack(am_response* res, am_request* req);

void other_machine_info(am_response* res, am_request* req);
void other_configs(am_response* res, am_request* req);
// Every route of the map in byte order: {"url"} and, when it serves GET, "method":"GET".
void other_list_all_apis(am_response* res, am_request* req);
// The text null; nothing logged.
void other_null_stub(am_response* res, am_request* req);

// The option snapshot routes. The three body routes accept a body only under a content type
// beginning with "application/json" and collect it before they act.
void other_options_get(am_response* res, am_request* req);
void other_options_with(am_response* res, am_request* req);
void other_options_post(am_response* res, am_request* req);
void other_options_s_post(am_response* res, am_request* req);

// What a body route keeps while its body comes in.
struct json_api_collector {
  am_response* res;
  std::map<std::string, std::string> headers;
  std::string body;
};

// The data handlers: collect, and on the last piece parse, act and reply.
void on_options_with_data(json_api_collector& state, std::string_view piece, bool last);
void on_options_data(json_api_collector& state, std::string_view piece, bool last);
void on_options_s_data(json_api_collector& state, std::string_view piece, bool last);

// The body as JSON; null after the fatal "bad json: " record when it is not JSON, and then
// `parsed` is false and `errors` holds the reader's messages.
Json::Value parse_options_body(const std::string& text, bool& parsed, std::string& errors);

// The abort handler of the body routes: the collector goes with the response, nothing is undone.
void json_api_on_aborted();

// The release waiter's thread, started with the first release: its starts since the process
// began, and its end (it is started again by the next release). The end waits for a release
// in progress; it is made once no server runs (am_servers_end makes it).
std::size_t json_api_release_waiter_starts();
// Release requests handed to the waiter whose reply is not made yet and whose client is there.
std::size_t json_api_releases_pending();
void json_api_release_waiter_end();

// Clears the cached route list, so that the next request builds it from the map again.
void json_api_route_list_reset();

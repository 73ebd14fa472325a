// The route map from its four lists: option, action, query and other, filed in that order.
#include "api/am_routes.h"

#include "api/am_list_handlers.h"
#include "api/def_option_api.h"
#include "api/json_api.h"
#include "options/options_catalogue.h"

namespace {

using plain_route_handler = void (*)(am_response*, am_request*);

// A null pointer must leave its optional empty. Wrapped in a route_handler it would count as a
// handler present, and calling it would throw instead of the method being treated as unserved.
api_route_t am_route_of(std::string name, plain_route_handler get, plain_route_handler post) {
  api_route_t route{std::move(name), std::nullopt, std::nullopt};
  if (get) route.get_handler = route_handler(get);
  if (post) route.post_handler = route_handler(post);
  return route;
}

}  // namespace

// No separator is added, so a name has to bring its leading slash: "/api/v3/json/other" and
// "/job/conf" give "/api/v3/json/other/job/conf".
void am_fill_route_map(const std::string& prefix, const api_route_list& list) {
  for (const auto& route : list) am_route_map.insert_or_assign(prefix + route.name, route);
}

// The prefixes differ, so a route can replace only one of its own list. The map is not cleared
// first; a second call assigns the same keys again.
void am_build_route_map() {
  am_fill_route_map(am_option_prefix, build_option_routes());
  am_fill_route_map(am_action_prefix, build_action_routes());
  am_fill_route_map(am_query_prefix, build_query_routes());
  am_fill_route_map(am_other_prefix, build_other_routes());
  json_api_route_list_reset();
}

api_route_list build_option_routes() {
  api_route_list list;
  // A capacity hint, not a limit.
  list.reserve(200);
  // Each route binds its catalogue row to the one GET and the one POST body.
  for (const option_desc* d : options_route_order()) {
    // The handlers capture the pointer to the row, not a copy, so the catalogue rows must outlive
    // the route map and the wrappers a server made from it.
    list.push_back(api_route_t{std::string("/") + d->name,
                               route_handler([d](am_response* res, am_request* req) { mg_get_option(*d, res, req); }),
                               route_handler([d](am_response* res, am_request* req) { mg_post_option(*d, res, req); })});
  }
  return list;
}

api_route_list build_action_routes() {
  api_route_list list;
// Each row of the included list becomes one push_back: ACTION(foo) files "/foo" with
// mg_post_foo_action, and further arguments are ignored here. With no GET handler, a GET on the
// path ends in am_not_found.
#define ACTION(name, ...) list.push_back(am_route_of("/" #name, nullptr, &mg_post_##name##_action));
#include "api/def_action_api"
#undef ACTION
  return list;
}

api_route_list build_query_routes() {
  api_route_list list;
// The mirror image of the actions: QUERY(foo) files "/foo" with mg_get_foo_query and leaves POST
// empty. am_list_handlers.h declares the handlers from the same list, so a row whose handler is
// not defined fails at link time.
#define QUERY(name, ...) list.push_back(am_route_of("/" #name, &mg_get_##name##_query, nullptr));
#include "api/def_query_api"
#undef QUERY
  return list;
}

// Several paths share a function, and some use it for both methods: a change to other_null_stub
// shows in GET and POST of "/source" and "/sink" alike.
api_route_list build_other_routes() {
  return {
      am_route_of("/job/conf", &other_job_conf, nullptr),
      // The job record here too, as hosts expect of this path.
      am_route_of("/project/conf", &other_job_conf, nullptr),
      // The project record, as hosts expect of this path.
      am_route_of("/session/conf", &other_session_conf, nullptr),
      am_route_of("/automatic/machine/start", &other_automatic_start, nullptr),
      am_route_of("/automatic/machine/stop", &other_automatic_stop, nullptr),
      am_route_of("/automatic/machine/cleanup", &other_automatic_cleanup, nullptr),
      am_route_of("/automatic/machine/reset", &other_automatic_reset, nullptr),
      am_route_of("/automatic/machine/release", &other_automatic_release, nullptr),
      am_route_of("/machine/info", &other_machine_info, nullptr),
      am_route_of("/", nullptr, &other_release_ack),
      am_route_of("/configs", &other_configs, nullptr),
      am_route_of("/options", &other_options_get, &other_options_post),
      am_route_of("/options_s", nullptr, &other_options_s_post),
      am_route_of("/options_with", &other_options_with, &other_options_with),
      am_route_of("/list/all/apis", &other_list_all_apis, nullptr),
      am_route_of("/b", &other_release_ack, nullptr),
      am_route_of("/c", &other_release_ack, nullptr),
      am_route_of("/source", &other_null_stub, &other_null_stub),
      am_route_of("/sink", &other_null_stub, &other_null_stub),
  };
}

// __LINE__ expands where the row stands in the included list, so the number is a position in
// def_action_api; inserting a line above a row shifts it.
const std::vector<api_list_row>& def_action_api_rows() {
  static const std::vector<api_list_row> rows = {
#define ACTION(name, ...) {#name, __LINE__},
#include "api/def_action_api"
#undef ACTION
  };
  return rows;
}

const std::vector<api_list_row>& def_query_api_rows() {
  // Filled once, on the first call, after which callers share the one vector by reference.
  static const std::vector<api_list_row> rows = {
#define QUERY(name, ...) {#name, __LINE__},
#include "api/def_query_api"
#undef QUERY
  };
  return rows;
}

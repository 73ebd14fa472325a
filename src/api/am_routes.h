#pragma once
// The route map's four lists and the step that files a list under its prefix. The action and
// query lists come from their name lists (def_action_api, def_query_api, one route a line),
// the option list from the option catalogue's route column, the other list from the JSON
// routes of json_api.
#include <string>
#include <vector>

#include "api/am.h"

inline constexpr const char* am_option_prefix = "/api/v3/json/option";
inline constexpr const char* am_action_prefix = "/api/v3/json/action";
inline constexpr const char* am_query_prefix = "/api/v3/json/query";
inline constexpr const char* am_other_prefix = "/api/v3/json/other";

using api_route_list = std::vector<api_route_t>;

// Files every route of the list under the prefix followed by its name: a new key is inserted,
// a key already there is assigned over whole (a handler the later route lacks is gone).
void am_fill_route_map(const std::string& prefix, const api_route_list& list);

// The 128 option routes in the order of their lines: GET and POST.
api_route_list build_option_routes();
// The 82 action routes in list order: POST only.
api_route_list build_action_routes();
// The 62 query routes in list order: GET only.
api_route_list build_query_routes();
// The 19 other routes, each with the methods it serves.
api_route_list build_other_routes();

// A row of a name list: the route's name and the line it stands on (log records carry it).
struct api_list_row {
  std::string name;
  int line;
};
const std::vector<api_list_row>& def_action_api_rows();
const std::vector<api_list_row>& def_query_api_rows();

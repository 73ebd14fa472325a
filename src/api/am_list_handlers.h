#pragma once
// The route handlers made from the name lists, one per row: mg_post_<name>_action and
// mg_get_<name>_query. The option routes bind their catalogue rows (def_option_api.h).
#include "api/am.h"

#define ACTION(name, ...) void mg_post_##name##_action(am_response* res, am_request* req);
#include "api/def_action_api"
#undef ACTION

#define QUERY(name, ...) void mg_get_##name##_query(am_response* res, am_request* req);
#include "api/def_query_api"
#undef QUERY

#pragma once
// The route handlers made from the name lists and the option catalogue, one per row:
// mg_post_<name>_action, mg_get_<name>_query, and mg_get_<name>_option with
// mg_post_<name>_option for every option that has a text setter.
#include "api/am.h"

#define ACTION(name, ...) void mg_post_##name##_action(am_response* res, am_request* req);
#include "api/def_action_api"
#undef ACTION

#define QUERY(name, ...) void mg_get_##name##_query(am_response* res, am_request* req);
#include "api/def_query_api"
#undef QUERY

#define AM_LIST_IF_0(...)
#define AM_LIST_IF_1(...) __VA_ARGS__
#define OPT(name, type, scope, def, bounds, lo, hi, G, s, ...)           \
  AM_LIST_IF_##s(void mg_get_##name##_option(am_response* res, am_request* req); \
                 void mg_post_##name##_option(am_response* res, am_request* req);)
#include "options/options_catalogue.inc"
#undef OPT

#pragma once
// What the server's loop calls of the API module: the route wrappers over their own copies of a
// route, the fixed replies, and the settings the server starts with.
#include "api/am.h"

route_handler am_on_get(api_route_t route);
route_handler am_on_post(api_route_t route);
void am_hello(am_response* res, am_request* req);
void am_on_options(am_response* res, am_request* req);
void am_not_found(am_response* res, am_request* req);

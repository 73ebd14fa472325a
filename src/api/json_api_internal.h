#pragma once
// What the deferred JSON routes (the release and the body routes) share: their error reply,
// made where no route wrapper is left to catch.
#include <exception>
#include <map>
#include <string>

#include <json/value.h>

#include "api/am.h"

// The error JSON of what `failure` holds: botex_to_json of a botex, {"error":"error","info":
// message} of a standard exception, {"error":"error","info":unknown} of anything else.
Json::Value json_api_error_json(const std::exception_ptr& failure, const char* unknown = "WTF");

// Logs the request dump with the error's compact text at the level, replies it with status
// "501 Internal error." and publishes it on "broadcast".
void json_api_reply_failure(am_response* res, const std::map<std::string, std::string>& headers,
                            const Json::Value& error, int level);

#pragma once
// The option routes' handlers: one body each, taking the option's row of the catalogue, so every
// served option reads and writes the same way and differs only in its getter, its setter and
// its line in the option route list (which its debug records carry). None checks whether the
// machine is busy: options are read and written while a run goes on. None catches anything:
// the GET wrapper answers a getter's failure, the form collector a setter's.
#include <string>

#include <json/value.h>

#include "api/am.h"
#include "api/mg_utils.h"
#include "options/options_catalogue.h"

// The source the option handlers' debug records name, before the option's line.
inline constexpr const char* def_option_api_source = "def_option_api";

// {"ack": <ack>}, a JSON boolean.
Json::Value make_option_ack(bool ack);

// GET: {"value": <the getter's text>} as a JSON string, after the debug record of the request.
void mg_get_option(const option_desc& option, am_response* res, am_request* req);

// POST: hands the body to the form reader with a handler that holds only the response and the
// row; replies nothing itself.
void mg_post_option(const option_desc& option, am_response* res, am_request* req);

// The whole body is in: the form field "value" (an empty one too) goes to the option's text
// setter and the reply is {"ack":true}; without the field {"ack":false,"info":"value is not
// present."}. The debug record of the headers handed in and the reply precedes the reply.
void mg_post_option_on_body(const option_desc& option, am_response* res, const std::string& content_type,
                            const std::string& body, const mg_header_map_t& headers);

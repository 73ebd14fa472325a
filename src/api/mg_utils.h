#pragma once
// Multipart form bodies for the routes that take fields: the reader that accepts or refuses a
// body, the collector that runs the route's form-body handler once the whole body is in, and
// the lookup of one named field in a multipart body.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "api/am.h"

using mg_header_map_t = std::map<std::string, std::string>;

// Called once the whole body is in, with the content type, the body and the request header
// map; replies itself, or throws and the collector replies with the error.
using mg_form_body_handler = std::function<void(std::string content_type, std::string body, mg_header_map_t headers)>;

// One accepted request's body while it comes in; released with its response.
struct mg_form_collector {
  am_response* res;
  mg_header_map_t headers;
  std::string content_type;
  std::string body;
  mg_form_body_handler handler;
};

// Attaches the abort handler, then accepts the body (a content type beginning with
// "multipart/form-data;", or a content length of exactly "0") and attaches the collector, or
// refuses it at once: 501 with the plain text "multipart/form-data; only", nothing published,
// the handler never called. Returns before any body data is read.
void mg_read_form_body(am_response* res, am_request* req, mg_form_body_handler handler);

// The response's data handler: collects the pieces and, on the last one, runs the form-body
// handler once; what it throws becomes a 501 reply with the error JSON, logged and published.
void mg_on_form_data(mg_form_collector& state, std::string_view chunk, bool last);

// The response's abort handler: a request whose client went away gets no reply and runs
// nothing; its collector goes with the response.
void mg_on_aborted();

// The data of the first part of the multipart body whose content-disposition carries
// name=<field> (the name compared byte for byte); nothing when no part does or when the body
// cannot be read as multipart up to such a part. Writes into nothing; a found value is a copy.
std::optional<std::string> mg_form_field(std::string_view content_type, std::string_view body, std::string_view field);

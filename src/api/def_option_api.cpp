#include "api/def_option_api.h"

#include "core/debug.h"
#include "core/json_utils.h"

namespace {

// The debug record of one answered request, named by the option's line; written before the
// reply, and only when debug records pass (the caller asks).
void option_record(const option_desc& option, const mg_header_map_t& headers, const std::string& text) {
  klog::record(klog::debug, def_option_api_source, option.route).stream() << mg_request_dump(headers, text);
}

}  // namespace

Json::Value make_option_ack(bool ack) {
  Json::Value reply(Json::objectValue);
  reply["ack"] = ack;
  return reply;
}

void mg_get_option(const option_desc& option, am_response* res, am_request* req) {
  // The getter first: when it throws, nothing is logged or sent here.
  const std::string value = option.get_s();
  Json::Value reply(Json::objectValue);
  reply["value"] = value;
  const std::string text = json_compact(reply);
  if (klog::enabled(klog::debug)) option_record(option, mg_header_map(req), text);
  mg_reply_json(res, text);
}

void mg_post_option(const option_desc& option, am_response* res, am_request* req) {
  const option_desc* row = &option;
  mg_read_form_body(res, req, [res, row](std::string content_type, std::string body, mg_header_map_t headers) {
    mg_post_option_on_body(*row, res, content_type, body, headers);
  });
}

void mg_post_option_on_body(const option_desc& option, am_response* res, const std::string& content_type,
                            const std::string& body, const mg_header_map_t& headers) {
  Json::Value reply;
  if (const auto value = mg_form_field(content_type, body, "value")) {
    option.set_s(*value);
    reply = make_option_ack(true);
  } else {
    reply = make_option_ack(false);
    reply["info"] = "value is not present.";
  }
  const std::string text = json_compact(reply);
  if (klog::enabled(klog::debug)) option_record(option, headers, text);
  mg_reply_json(res, text);
}

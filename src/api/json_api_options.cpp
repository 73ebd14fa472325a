// The option snapshot routes: the snapshot, the selection, and the two writes of a whole
// object of option values, one with a reload of the machine. The body routes take a JSON body
// under the JSON content type only and act once it has come in full.
#include <functional>
#include <memory>
#include <stdexcept>

#include "api/am_reload.h"
#include "api/json_api.h"
#include "api/json_api_internal.h"
#include "api/parse_json_text.h"
#include "core/botex.h"
#include "core/debug.h"
#include "core/json_utils.h"
#include "core/machine_changed_signal.h"
#include "engine/bnw.h"
#include "options/options_json.h"

namespace {

constexpr std::string_view json_content_type = "application/json";

// Only a content type that begins with the JSON media type, byte for byte, is taken; a refusal
// is an error for the client but not for the machine: nothing is broadcast.
bool json_body_accepted(am_response* res, am_request* req) {
  const std::string_view type = req->header("content-type");
  if (!type.empty() && type.substr(0, json_content_type.size()) == json_content_type) return true;
  const std::string text = json_compact(Json::Value("I only accept: Content-Type: application/json"));
  BOT_LOG(debug) << mg_request_dump(mg_header_map(req), text);
  res->write_status("501 Internal error.");
  mg_reply_json(res, text);
  return false;
}

using data_handler = void (*)(json_api_collector&, std::string_view, bool);

void collect_body(am_response* res, am_request* req, data_handler on_data) {
  res->on_aborted(&json_api_on_aborted);
  auto state = std::make_shared<json_api_collector>(json_api_collector{res, mg_header_map(req), {}});
  res->on_data([state, on_data](std::string_view piece, bool last) { on_data(*state, piece, last); });
}

bool json_body_blank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

// The body of a write: a text that is not JSON is refused (nothing applied), but for the empty
// body, which applies nothing and goes on.
Json::Value write_body(const std::string& body) {
  bool parsed = false;
  std::string errors;
  Json::Value value = parse_options_body(body, parsed, errors);
  if (!parsed && !json_body_blank(body)) throw std::runtime_error("bad json: " + errors);
  return value;
}

// The last piece: parse, act, reply, or the error reply; the dump at the route's level.
void on_last_piece(json_api_collector& state, const std::function<Json::Value(const std::string&)>& act,
                   int reply_level, int failure_level) {
  try {
    const std::string body = state.body;
    const std::string text = json_compact(act(body));
    if (klog::enabled(reply_level))
      klog::record(reply_level, __FILE__, __LINE__).stream() << mg_request_dump(state.headers, text);
    mg_reply_json(state.res, text);
  } catch (...) {
    json_api_reply_failure(state.res, state.headers, json_api_error_json(std::current_exception()), failure_level);
  }
}

}  // namespace

Json::Value json_api_error_json(const std::exception_ptr& failure, const char* unknown) {
  Json::Value error(Json::objectValue);
  try {
    std::rethrow_exception(failure);
  } catch (const botex& e) {
    return botex_to_json(e);
  } catch (const std::exception& e) {
    error["error"] = "error";
    error["info"] = e.what();
  } catch (...) {
    error["error"] = "error";
    error["info"] = unknown;
  }
  return error;
}

void json_api_reply_failure(am_response* res, const std::map<std::string, std::string>& headers,
                            const Json::Value& error, int level) {
  const std::string text = json_compact(error);
  if (klog::enabled(level)) klog::record(level, __FILE__, __LINE__).stream() << mg_request_dump(headers, text);
  res->write_status("501 Internal error.");
  mg_reply_json(res, text);
  am_broadcast_jv(error);
}

void other_options_get(am_response* res, am_request* req) {
  const Json::Value snapshot = options_to_json();
  const auto headers = mg_header_map(req);
  const std::string text = json_compact(snapshot);
  BOT_LOG(debug) << mg_request_dump(headers, text);
  mg_reply_json(res, text);
}

void other_options_with(am_response* res, am_request* req) {
  if (!json_body_accepted(res, req)) return;
  collect_body(res, req, &on_options_with_data);
}

void other_options_post(am_response* res, am_request* req) {
  if (!json_body_accepted(res, req)) return;
  if (qubel_busy_p()) BNW_ENGINE_BUSY();
  collect_body(res, req, &on_options_data);
}

void other_options_s_post(am_response* res, am_request* req) {
  if (!json_body_accepted(res, req)) return;
  collect_body(res, req, &on_options_s_data);
}

void on_options_with_data(json_api_collector& state, std::string_view piece, bool last) {
  state.body.append(piece);
  if (!last) return;
  on_last_piece(
      state,
      [](const std::string& body) {
        bool parsed = false;
        std::string errors;
        Json::Value selected = options_with_json(parse_options_body(body, parsed, errors));
        // Nothing selected is the empty object, not null.
        return selected.isNull() ? Json::Value(Json::objectValue) : selected;
      },
      klog::debug, klog::debug);
}

void on_options_data(json_api_collector& state, std::string_view piece, bool last) {
  state.body.append(piece);
  if (!last) return;
  on_last_piece(
      state,
      [](const std::string& body) {
        const Json::Value values = write_body(body);
        {
          // No run starts while the options are applied and the machine is rebuilt, and none
          // that started since the headers came is torn down: the engine is held throughout.
          bnw_engine_claim claim;
          if (!claim) BNW_ENGINE_BUSY();
          options_from_json(values);
          am_reload_machine();
        }
        machine_changed_signal();
        return options_to_json();
      },
      klog::trace, klog::error);
}

void on_options_s_data(json_api_collector& state, std::string_view piece, bool last) {
  state.body.append(piece);
  if (!last) return;
  on_last_piece(
      state,
      [](const std::string& body) {
        options_from_json(write_body(body));
        return options_to_json();
      },
      klog::debug, klog::debug);
}

Json::Value parse_options_body(const std::string& text, bool& parsed, std::string& errors) {
  return parse_json_text(text, parsed, errors);
}

void json_api_on_aborted() {}

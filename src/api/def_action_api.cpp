// The entries made from the rows of the action list with their columns.
#include "api/def_action_api.h"

#include <string_view>

#include "api/act_device.h"
#include "api/act_fill.h"
#include "api/act_head.h"
#include "api/act_io.h"
#include "api/act_machine.h"
#include "api/act_operator.h"
#include "api/act_run.h"
#include "api/act_vision.h"
#include "core/json_utils.h"

// The pair comes by value and its payload is moved on into the envelope, so a result handed in as
// a temporary is not deep-copied here.
std::string make_ack_payload(std::pair<Json::Value, int> payload_ack) {
  Json::Value envelope;
  envelope["ack"] = payload_ack.second;
  envelope["payload"] = std::move(payload_ack.first);
  return json_compact(envelope);
}

std::string api_null_payload() { return make_ack_payload({Json::Value(), 0}); }

// The field names serve twice, as parameters and as arguments: a row x with fields a and b defines
// api_action_x(a, b), which wraps act_x(a, b) with ack 0.
#define DEF_ACTION_DEFINE_own(name, ...)                                  \
  std::string api_action_##name(DEF_ACTION_PARAMS_(__VA_ARGS__)) {        \
    return make_ack_payload({act_##name(__VA_ARGS__), 0});                \
  }
#define DEF_ACTION_DEFINE_null(name, ...)
// The hold is dropped here, since it matters to the route and not to the entry.
#define DEF_ACTION_DEFINE_(name, entry, hold, ...) DEF_ACTION_DEFINE_##entry(name __VA_OPT__(, ) __VA_ARGS__)
#define ACTION(name, ...) __VA_OPT__(DEF_ACTION_DEFINE_(name, __VA_ARGS__))
#include "api/def_action_api"
#undef ACTION

// The list is expanded inside the initializer on the first call, one element per row. A row with
// columns pastes X onto DEF_ACTION_ROW_BARE_, which yields nothing; a bare row gets the element
// with its flags false.
const std::vector<def_action_columns>& def_action_api_columns() {
  static const std::vector<def_action_columns> rows = {
#define DEF_ACTION_ROW_(name, entry, hold, ...) \
  {#name, true, std::string_view(#entry) == "null", DEF_ACTION_MOVES_##hold, {DEF_ACTION_NAMES_(__VA_ARGS__)}},
#define ACTION(name, ...) __VA_OPT__(DEF_ACTION_ROW_(name, __VA_ARGS__)) DEF_ACTION_ROW_BARE_##__VA_OPT__(X)(name)
#define DEF_ACTION_ROW_BARE_(name) {#name, false, false, false, {}},
#define DEF_ACTION_ROW_BARE_X(name)
#include "api/def_action_api"
#undef ACTION
  };
  return rows;
}

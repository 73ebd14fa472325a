#pragma once
// The route handlers made from the rows of an action list (src/api/def_action_api; tests have
// lists of their own), one per row that carries its columns:
//   no fields   mg_post_<name>_action: the row's hold, the entry, the reply;
//   fields      mg_post_<name>_action: refused at once when the engine is held, else the form
//               body is read;
//               mg_post_<name>_action_on_body: once the body is in, the row's hold, the row's
//               fields in the row's order, the entry, the reply.
// The hold of a row that moves is the engine's claim, held until the reply is made, so that no
// run starts and no other owner moves the machine while the action runs; a start action's run
// takes it over (bnw_engine_claim). A row that only reads or waits is refused while the engine
// is held, as every row is, and holds nothing: the machine's own tasks and the operator's may
// claim the machine while it runs.
// Expand DEF_ACTION_ROUTE at the row (ACTION(...) → DEF_ACTION_ROUTE(...) around the list's
// include) so that the busy refusal and the reply's record name the list and the row's line.
// The entries api_action_<name> must be declared where the list is expanded.
#include <functional>
#include <optional>
#include <string>

#include "api/am.h"
#include "api/def_action_api.h"
#include "api/mg_utils.h"
#include "engine/bnw.h"

// Refuses at once when the engine is held, so that no body is read for nothing. It decides
// nothing: the body handler's claim does.
void mg_action_refuse_early(const char* file, int line);
// The hold of a row, by its hold column: the claim a moving action's route holds for its whole
// length, or the busy refusal alone.
#define DEF_ACTION_HOLD_moves()                                              \
  const bnw_engine_claim claim(bnw_engine_claim::kind::yielding_to_start); \
  if (!claim) bnw_engine_busy(__FILE__, __LINE__);
#define DEF_ACTION_HOLD_reads() mg_action_refuse_early(__FILE__, __LINE__);
#define DEF_ACTION_HOLD_waits() DEF_ACTION_HOLD_reads()
// The debug record of the request dump at the given site, then the JSON reply.
void mg_action_reply(am_response* res, const mg_header_map_t& headers, const std::string& text, const char* file,
                     int line);

#define DEF_ACTION_LOOKUP_1(a) const std::optional<std::string> field_##a = mg_form_field(content_type, body, #a);
#define DEF_ACTION_LOOKUP_2(a, b) DEF_ACTION_LOOKUP_1(a) DEF_ACTION_LOOKUP_1(b)
#define DEF_ACTION_LOOKUP_3(a, b, c) DEF_ACTION_LOOKUP_2(a, b) DEF_ACTION_LOOKUP_1(c)
#define DEF_ACTION_LOOKUP_4(a, b, c, d) DEF_ACTION_LOOKUP_3(a, b, c) DEF_ACTION_LOOKUP_1(d)
#define DEF_ACTION_FIELDS_1(a) field_##a
#define DEF_ACTION_FIELDS_2(a, b) DEF_ACTION_FIELDS_1(a), DEF_ACTION_FIELDS_1(b)
#define DEF_ACTION_FIELDS_3(a, b, c) DEF_ACTION_FIELDS_2(a, b), DEF_ACTION_FIELDS_1(c)
#define DEF_ACTION_FIELDS_4(a, b, c, d) DEF_ACTION_FIELDS_3(a, b, c), DEF_ACTION_FIELDS_1(d)

// Shape A: no fields; any body is left to the server.
#define DEF_ACTION_SHAPE_A_(name, hold, call)                            \
  void mg_post_##name##_action(am_response* res, am_request* req) {      \
    DEF_ACTION_HOLD_##hold()                                             \
    const mg_header_map_t headers = mg_header_map(req);                  \
    const std::string text = call;                                       \
    mg_action_reply(res, headers, text, __FILE__, __LINE__);             \
  }

// Shape B: the form body, then the body handler. The collector's header map (the third
// argument) goes unused: the dump is written from the copy bound here.
#define DEF_ACTION_SHAPE_B_(name, hold, n, ...)                                                               \
  void mg_post_##name##_action_on_body(am_response* res, const mg_header_map_t& headers,                     \
                                       std::string content_type, std::string body, const mg_header_map_t&) { \
    DEF_ACTION_HOLD_##hold()                                                                                  \
    DEF_ACTION_CAT_(DEF_ACTION_LOOKUP_, n)(__VA_ARGS__)                                                       \
    const std::string text = api_action_##name(DEF_ACTION_CAT_(DEF_ACTION_FIELDS_, n)(__VA_ARGS__));         \
    mg_action_reply(res, headers, text, __FILE__, __LINE__);                                                  \
  }                                                                                                           \
  void mg_post_##name##_action(am_response* res, am_request* req) {                                           \
    mg_action_refuse_early(__FILE__, __LINE__);                                                               \
    using namespace std::placeholders;                                                                        \
    mg_read_form_body(res, req,                                                                               \
                      std::bind(&mg_post_##name##_action_on_body, res, mg_header_map(req), _1, _2, _3));      \
  }

#define DEF_ACTION_OWN_0(name, hold) DEF_ACTION_SHAPE_A_(name, hold, api_action_##name())
#define DEF_ACTION_OWN_1(name, hold, ...) DEF_ACTION_SHAPE_B_(name, hold, 1, __VA_ARGS__)
#define DEF_ACTION_OWN_2(name, hold, ...) DEF_ACTION_SHAPE_B_(name, hold, 2, __VA_ARGS__)
#define DEF_ACTION_OWN_3(name, hold, ...) DEF_ACTION_SHAPE_B_(name, hold, 3, __VA_ARGS__)
#define DEF_ACTION_OWN_4(name, hold, ...) DEF_ACTION_SHAPE_B_(name, hold, 4, __VA_ARGS__)
#define DEF_ACTION_ROUTE_own(name, hold, ...) \
  DEF_ACTION_CAT_(DEF_ACTION_OWN_, DEF_ACTION_NFIELDS_(__VA_ARGS__))(name, hold __VA_OPT__(, ) __VA_ARGS__)
#define DEF_ACTION_ROUTE_null(name, hold) DEF_ACTION_SHAPE_A_(name, hold, api_null_payload())
#define DEF_ACTION_ROUTE_(name, entry, hold, ...) DEF_ACTION_ROUTE_##entry(name, hold __VA_OPT__(, ) __VA_ARGS__)
// A row with its name alone makes nothing (its route's handler is then missing at the link).
#define DEF_ACTION_ROUTE(name, ...) __VA_OPT__(DEF_ACTION_ROUTE_(name, __VA_ARGS__))

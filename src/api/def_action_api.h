#pragma once
// The action entries, one per row of the action list (src/api/def_action_api) that carries its
// columns, and the reply envelope they all answer with. A row's columns:
//   ACTION(name, own, hold, field...)   api_action_<name>(field...) calls act_<name>(field...)
//   ACTION(name, null, hold)            the route answers api_null_payload()
// with the route's form fields in order, none to four. The hold says what the action does to
// the machine, and so whether its route holds it:
//   moves   it moves or switches the machine, or starts a run: the route holds the engine's
//           claim for the whole action;
//   reads   it only reads;
//   waits   it only waits (and ends at the quit);
// the last two take no claim, so that a host's poll never keeps the machine from its own tasks
// or the operator's. Every route is still refused while the machine is busy. A row without a
// hold does not build. A row with its name alone has no entry yet. An entry takes one optional
// text per field (absent: no such field; present: its raw text, maybe empty), hands them on
// unchanged, catches nothing, and wraps the value in the envelope {"ack":0,"payload":<value>}
// as compact text. Scripts call the same entries, without the route's claim of the engine.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

// The number of fields of a row (0 to 4), and the parameter list of its entry.
#define DEF_ACTION_NFIELDS_(...) DEF_ACTION_NFIELDS_I_(_ __VA_OPT__(, ) __VA_ARGS__, 4, 3, 2, 1, 0)
#define DEF_ACTION_NFIELDS_I_(_, a, b, c, d, n, ...) n
#define DEF_ACTION_CAT_(a, b) DEF_ACTION_CAT_I_(a, b)
#define DEF_ACTION_CAT_I_(a, b) a##b
#define DEF_ACTION_PARAMS_(...) DEF_ACTION_CAT_(DEF_ACTION_PARAMS_, DEF_ACTION_NFIELDS_(__VA_ARGS__))(__VA_ARGS__)
#define DEF_ACTION_PARAMS_0()
#define DEF_ACTION_PARAMS_1(a) const std::optional<std::string>& a
#define DEF_ACTION_PARAMS_2(a, b) DEF_ACTION_PARAMS_1(a), DEF_ACTION_PARAMS_1(b)
#define DEF_ACTION_PARAMS_3(a, b, c) DEF_ACTION_PARAMS_2(a, b), DEF_ACTION_PARAMS_1(c)
#define DEF_ACTION_PARAMS_4(a, b, c, d) DEF_ACTION_PARAMS_3(a, b, c), DEF_ACTION_PARAMS_1(d)
// The field names as texts, for the table of columns.
#define DEF_ACTION_NAMES_(...) DEF_ACTION_CAT_(DEF_ACTION_NAMES_, DEF_ACTION_NFIELDS_(__VA_ARGS__))(__VA_ARGS__)
#define DEF_ACTION_NAMES_0()
#define DEF_ACTION_NAMES_1(a) #a
#define DEF_ACTION_NAMES_2(a, b) #a, #b
#define DEF_ACTION_NAMES_3(a, b, c) #a, #b, #c
#define DEF_ACTION_NAMES_4(a, b, c, d) #a, #b, #c, #d

// The envelope of a payload and an ack: {"ack":<ack>,"payload":<payload>}, keys sorted, compact.
// The payload is moved in.
std::string make_ack_payload(std::pair<Json::Value, int> payload_ack);

// {"ack":0,"payload":null}: the routes without an implementation of their own.
std::string api_null_payload();

// Whether a row's hold takes the engine's claim; a hold of another name (a field where the hold
// belongs) is no such constant, and the row does not build.
#define DEF_ACTION_MOVES_moves true
#define DEF_ACTION_MOVES_reads false
#define DEF_ACTION_MOVES_waits false

// The entries of the rows with an own entry.
#define DEF_ACTION_DECLARE_own(name, ...) std::string api_action_##name(DEF_ACTION_PARAMS_(__VA_ARGS__));
#define DEF_ACTION_DECLARE_null(name, ...)
#define DEF_ACTION_DECLARE_(name, entry, hold, ...)                                      \
  static_assert(DEF_ACTION_MOVES_##hold || !DEF_ACTION_MOVES_##hold, #name ": no hold"); \
  DEF_ACTION_DECLARE_##entry(name __VA_OPT__(, ) __VA_ARGS__)
// The list's macro name is also the mocking library's: kept aside for the list and put back.
#pragma push_macro("ACTION")
#undef ACTION
#define ACTION(name, ...) __VA_OPT__(DEF_ACTION_DECLARE_(name, __VA_ARGS__))
#include "api/def_action_api"
#undef ACTION
#pragma pop_macro("ACTION")

// One row of the action list as its columns say.
struct def_action_columns {
  std::string name;
  bool has_columns = false;  // false: the row carries its name alone
  bool null_entry = false;   // answered by api_null_payload
  bool moves = false;        // its route holds the engine's claim
  std::vector<std::string> fields;
};
// Every row, in list order.
const std::vector<def_action_columns>& def_action_api_columns();

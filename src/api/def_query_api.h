#pragma once
// The query entries and route handlers, made from the query list (src/api/def_query_api). A
// row's columns:
//   QUERY(name, own, param...)   api_query_<name>(param...) calls qry_<name>(param...)
//   QUERY(name, same, other)     the route calls api_query_<other>()
//   QUERY(name, action)          the route calls api_action_<name>(), without the busy check
//   QUERY(name, null)            the route answers api_null_payload()
// with the route's URL parameters in the order they are read and passed on, none to three. An
// entry takes one optional text per parameter, hands them on unchanged, catches nothing and
// wraps the value in the envelope {"ack":0,"payload":<value>}. Scripts call the same entries.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/am.h"

// The number of parameters of a row (0 to 3), and the parameter list of its entry.
#define DEF_QUERY_NPARAMS_(...) DEF_QUERY_NPARAMS_I_(_ __VA_OPT__(, ) __VA_ARGS__, 3, 2, 1, 0)
#define DEF_QUERY_NPARAMS_I_(_, a, b, c, n, ...) n
#define DEF_QUERY_CAT_(a, b) DEF_QUERY_CAT_I_(a, b)
#define DEF_QUERY_CAT_I_(a, b) a##b
#define DEF_QUERY_PARAMS_(...) DEF_QUERY_CAT_(DEF_QUERY_PARAMS_, DEF_QUERY_NPARAMS_(__VA_ARGS__))(__VA_ARGS__)
#define DEF_QUERY_PARAMS_0()
#define DEF_QUERY_PARAMS_1(a) const std::optional<std::string>& a
#define DEF_QUERY_PARAMS_2(a, b) DEF_QUERY_PARAMS_1(a), DEF_QUERY_PARAMS_1(b)
#define DEF_QUERY_PARAMS_3(a, b, c) DEF_QUERY_PARAMS_2(a, b), DEF_QUERY_PARAMS_1(c)
// The parameter names as texts, for the table of columns.
#define DEF_QUERY_NAMES_(...) DEF_QUERY_CAT_(DEF_QUERY_NAMES_, DEF_QUERY_NPARAMS_(__VA_ARGS__))(__VA_ARGS__)
#define DEF_QUERY_NAMES_0()
#define DEF_QUERY_NAMES_1(a) #a
#define DEF_QUERY_NAMES_2(a, b) #a, #b
#define DEF_QUERY_NAMES_3(a, b, c) #a, #b, #c

// The entries of the rows with an own entry.
#define DEF_QUERY_DECLARE_own(name, ...) std::string api_query_##name(DEF_QUERY_PARAMS_(__VA_ARGS__));
#define DEF_QUERY_DECLARE_same(name, other)
#define DEF_QUERY_DECLARE_action(name)
#define DEF_QUERY_DECLARE_null(name)
#define DEF_QUERY_DECLARE_(name, entry, ...) DEF_QUERY_DECLARE_##entry(name __VA_OPT__(, ) __VA_ARGS__)
#define QUERY(name, ...) DEF_QUERY_DECLARE_(name, __VA_ARGS__)
#include "api/def_query_api"
#undef QUERY

// One row of the query list as its columns say.
struct def_query_columns {
  std::string name;
  std::string entry;  // "own", "same", "action" or "null"
  std::string other;  // the route whose entry a "same" row calls; empty otherwise
  std::vector<std::string> params;
  int line = 0;       // the row's line in the list, which the route's records carry
};
// Every row, in list order.
const std::vector<def_query_columns>& def_query_api_columns();

// The value of the URL parameter `name` in the raw query string, as the routes read it: the
// first pair whose key is exactly the name, its value with "+" as a blank and "%XY" as that
// byte, cut at a NUL byte. Absent when no pair has the name, when a pair without "=" that
// begins with the name's first character comes before it, when the value is empty (also once
// cut) and when an escape is not "%" and two hexadecimal digits.
std::optional<std::string> querys_url_param(std::string_view query, std::string_view name);

// What every query route does around its entry: times the entry alone (whole milliseconds,
// truncated), writes the route's debug record (request dump and "Server used <ms>", under
// the list's file name and the row's line) when debug records are written, and replies with
// the entry's text. An entry that throws leaves at once: no record, no reply.
template <typename Entry>
void querys_serve(am_response* res, am_request* req, int line, Entry&& entry);
void querys_serve_text(am_response* res, am_request* req, int line, const std::string& text, long long ms);
// The steady clock in microseconds.
long long querys_clock_us();

template <typename Entry>
void querys_serve(am_response* res, am_request* req, int line, Entry&& entry) {
  const long long begin = querys_clock_us();
  const std::string text = entry();
  querys_serve_text(res, req, line, text, (querys_clock_us() - begin) / 1000);
}

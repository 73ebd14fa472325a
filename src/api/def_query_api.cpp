// The query entries and route handlers made from the rows of the query list, the URL
// parameter lookup and the handlers' common step.
#include "api/def_query_api.h"

#include <chrono>

#include "api/am_list_handlers.h"
#include "api/def_action_api.h"
#include "api/querys_devices.h"
#include "api/querys_machine.h"
#include "api/querys_media.h"
#include "api/querys_statistics.h"
#include "core/debug.h"

namespace {

// Gives 0 to 15 for a digit of either case, so 'b' and 'B' are both 11, and -1 for any other
// character, which the decoder takes as a broken escape.
int querys_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value decoded; nothing for a broken escape.
std::optional<std::string> querys_decode(std::string_view raw) {
  std::string out;
  // Decoding never lengthens the text, so this one reservation is enough.
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '+') {
      c = ' ';
    } else if (c == '%') {
      // Both digits must lie inside the text: "%4" has size 2 and fails at i = 0, while "%41" has
      // size 3 and gives 4 * 16 + 1 = 65, an 'A'.
      if (i + 2 >= raw.size()) return std::nullopt;
      const int hi = querys_hex_digit(raw[i + 1]);
      const int lo = querys_hex_digit(raw[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      // Steps over the two digits; the loop's own increment passes the last of them. The decoded
      // byte is not looked at again, so "%2B" stays a plus sign.
      i += 2;
    }
    // Tested after decoding, so "%00" cuts as a raw NUL does: "ab%00cd" gives "ab". Whatever
    // follows the cut is not checked, not even for broken escapes.
    if (c == '\0') break;
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::optional<std::string> querys_url_param(std::string_view query, std::string_view name) {
  // The bare key test below reads name[0], which an empty name does not have.
  if (name.empty()) return std::nullopt;
  size_t pos = 0;
  // Equality is let in for an empty query or a trailing '&': the pair is then empty and matches
  // nothing, and the step past the end stops the loop.
  while (pos <= query.size()) {
    size_t end = query.find('&', pos);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(pos, end - pos);
    const size_t eq = pair.find('=');
    // For the name "id", "i&id=3" finds nothing because the bare "i" shares its first letter,
    // while "x&id=3" finds "3".
    if (eq == std::string_view::npos) {
      // A bare key that begins like the name ends the scan.
      if (!pair.empty() && pair[0] == name[0]) return std::nullopt;
    } else if (pair.substr(0, eq) == name) {
      // The first pair with the name decides, so "id=&id=3" is absent. Only the first '=' splits,
      // so "id=a=b" gives "a=b". The key itself is compared undecoded.
      auto value = querys_decode(pair.substr(eq + 1));
      if (!value || value->empty()) return std::nullopt;
      return value;
    }
    pos = end + 1;
  }
  return std::nullopt;
}

// A steady clock is not moved by changes of the system time; its readings mean something only as
// differences.
long long querys_clock_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The time is measured before this call, so the dump and the reply do not count in it. The header
// map is built only when the debug record will be written.
void querys_serve_text(am_response* res, am_request* req, int line, const std::string& text, long long ms) {
  if (klog::enabled(klog::debug))
    klog::record(klog::debug, "def_query_api", line).stream()
        << mg_request_dump(mg_header_map(req), text) << "Server used " << ms;
  mg_reply_json(res, text);
}

// The entries.
#define DEF_QUERY_DEFINE_own(name, ...)                                 \
  std::string api_query_##name(DEF_QUERY_PARAMS_(__VA_ARGS__)) {        \
    return make_ack_payload({qry_##name(__VA_ARGS__), 0});              \
  }
// These three kinds define no entry, because their handlers call one that exists elsewhere.
#define DEF_QUERY_DEFINE_same(name, other)
#define DEF_QUERY_DEFINE_action(name)
#define DEF_QUERY_DEFINE_null(name)
#define DEF_QUERY_DEFINE_(name, entry, ...) DEF_QUERY_DEFINE_##entry(name __VA_OPT__(, ) __VA_ARGS__)
#define QUERY(name, ...) DEF_QUERY_DEFINE_(name, __VA_ARGS__)
#include "api/def_query_api"
#undef QUERY

// The route handlers: each reads its parameters in the row's order, then serves its entry.
#define DEF_QUERY_READ_(...) DEF_QUERY_CAT_(DEF_QUERY_READ_, DEF_QUERY_NPARAMS_(__VA_ARGS__))(__VA_ARGS__)
// Each parameter becomes a local of its own name, so the handler can pass the same list on to the
// entry. A parameter therefore cannot be called req or res.
#define DEF_QUERY_READ_0()
#define DEF_QUERY_READ_1(a) const std::optional<std::string> a = querys_url_param(req->query(), #a);
#define DEF_QUERY_READ_2(a, b) DEF_QUERY_READ_1(a) DEF_QUERY_READ_1(b)
#define DEF_QUERY_READ_3(a, b, c) DEF_QUERY_READ_2(a, b) DEF_QUERY_READ_1(c)

// __LINE__ expands to the row's line in the included list. The lambda may capture the locals by
// reference because querys_serve runs it before returning.
#define DEF_QUERY_HANDLER_own(name, ...)                                                  \
  void mg_get_##name##_query(am_response* res, am_request* req) {                         \
    DEF_QUERY_READ_(__VA_ARGS__)                                                          \
    querys_serve(res, req, __LINE__, [&] { return api_query_##name(__VA_ARGS__); });      \
  }
// The other row's entry is called without arguments, so it must be an own row that has no
// parameters; otherwise this does not compile.
#define DEF_QUERY_HANDLER_same(name, other)                                               \
  void mg_get_##name##_query(am_response* res, am_request* req) {                         \
    querys_serve(res, req, __LINE__, [] { return api_query_##other(); });                 \
  }
// Needs an action row with an own entry and no fields, declared by the action header.
#define DEF_QUERY_HANDLER_action(name)                                                    \
  void mg_get_##name##_query(am_response* res, am_request* req) {                         \
    querys_serve(res, req, __LINE__, [] { return api_action_##name(); });                 \
  }
#define DEF_QUERY_HANDLER_null(name)                                                      \
  void mg_get_##name##_query(am_response* res, am_request* req) {                         \
    querys_serve(res, req, __LINE__, [] { return api_null_payload(); });                  \
  }
#define DEF_QUERY_HANDLER_(name, entry, ...) DEF_QUERY_HANDLER_##entry(name __VA_OPT__(, ) __VA_ARGS__)
#define QUERY(name, ...) DEF_QUERY_HANDLER_(name, __VA_ARGS__)
#include "api/def_query_api"
#undef QUERY

// Built once, on the first call, from a further expansion of the list. Each __LINE__ equals the
// one its handler passes on, so a record's line can be looked up here.
const std::vector<def_query_columns>& def_query_api_columns() {
  static const std::vector<def_query_columns> rows = {
#define DEF_QUERY_ROW_own(name, ...) {#name, "own", "", {DEF_QUERY_NAMES_(__VA_ARGS__)}, __LINE__},
#define DEF_QUERY_ROW_same(name, other) {#name, "same", #other, {}, __LINE__},
#define DEF_QUERY_ROW_action(name) {#name, "action", "", {}, __LINE__},
#define DEF_QUERY_ROW_null(name) {#name, "null", "", {}, __LINE__},
#define DEF_QUERY_ROW_(name, entry, ...) DEF_QUERY_ROW_##entry(name __VA_OPT__(, ) __VA_ARGS__)
#define QUERY(name, ...) DEF_QUERY_ROW_(name, __VA_ARGS__)
#include "api/def_query_api"
#undef QUERY
  };
  return rows;
}

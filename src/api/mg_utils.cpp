/*
 * Takes a form request from its headers to the route's handler, and finds one field's data in a
 * multipart body. The request is accepted or refused on its headers alone; after that a shared
 * collector gathers the pieces, and the last one runs the handler. The lookup cuts the body at its
 * delimiter, reads each part's headers and searches the tokens of its content-disposition. It
 * works on views into the caller's body and copies only the data it found.
 */
#include "api/mg_utils.h"

#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "api/json_api_internal.h"
#include "core/botex.h"
#include "core/debug.h"
#include "core/json_utils.h"

namespace {

constexpr std::string_view form_type_prefix = "multipart/form-data;";
constexpr std::string_view form_only = "multipart/form-data; only";

// --- the lookup ---------------------------------------------------------------------------

struct form_header {
  std::string_view name;
  std::string_view value;
};

// A part's headers read; `data_at` is where its data begins. False when the part cannot be
// read, which ends the whole lookup.
constexpr int form_header_room = 9;

// Each turn reads one line: a name, then a value up to CR LF. For "A: b", an empty line and "xy",
// the header is A with value b and data_at is 8. The views point into the body, which must outlive
// them.
bool form_read_headers(std::string_view part, std::vector<form_header>& headers, std::size_t& data_at) {
  headers.clear();
  std::size_t p = 0;
  for (;;) {
    const std::size_t name_at = p;
    while (p < part.size() && part[p] != ':' && static_cast<unsigned char>(part[p]) > 0x20) ++p;
    if (p >= part.size()) return false;
    if (part[p] == '\r') {
      // An empty line (or a lone word): the end of the header block.
      if (p + 1 >= part.size() || part[p + 1] != '\n') return false;
      data_at = p + 2;
      return true;
    }
    // Tested only once a further header has begun, so nine headers and the empty line pass, while
    // a tenth header fails the part.
    if (static_cast<int>(headers.size()) == form_header_room) return false;
    const std::string_view name = part.substr(name_at, p - name_at);
    ++p;
    while (p < part.size() && part[p] != '\r' && (part[p] == ':' || static_cast<unsigned char>(part[p]) < 0x21)) ++p;
    // The skip above stops at CR, so a header without a value gives an empty view and does not run
    // into the next line.
    const std::size_t value_at = p;
    const std::size_t cr = part.find('\r', p);
    if (cr == std::string_view::npos || cr + 1 >= part.size() || part[cr + 1] != '\n') return false;
    headers.push_back({name, part.substr(value_at, cr - value_at)});
    p = cr + 2;
  }
}

// Header names ignore case; only ASCII letters are folded, so the locale has no influence.
bool form_same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool form_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The tokens of a header value: ";" and "=" alone, a quoted run without its quotes (no
// escapes; unclosed: empty, the rest used up), else a run up to ";", "=" or white space.
class form_tokens {
 public:
  explicit form_tokens(std::string_view text) : text_(text) {}
  std::string_view next() {
    while (at_ < text_.size() && form_blank(text_[at_])) ++at_;
    if (at_ >= text_.size()) return {};
    const char c = text_[at_];
    if (c == ';' || c == '=') return text_.substr(at_++, 1);
    if (c == '"') {
      const std::size_t close = text_.find('"', at_ + 1);
      if (close == std::string_view::npos) {
        at_ = text_.size();
        return {};
      }
      // Separators inside quotes are plain text here: "a;b" comes back as the one token a;b.
      const std::string_view token = text_.substr(at_ + 1, close - at_ - 1);
      at_ = close + 1;
      return token;
    }
    const std::size_t from = at_;
    while (at_ < text_.size() && text_[at_] != ';' && text_[at_] != '=' && !form_blank(text_[at_])) ++at_;
    return text_.substr(from, at_ - from);
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// Each turn reads a key and what follows it. With form-data; name="f" the first turn takes
// form-data and the semicolon, the second takes name, the equals sign and f, and matches field f.
// An empty key ends the search.
bool form_disposition_names(std::string_view value, std::string_view field) {
  form_tokens tokens(value);
  for (;;) {
    const std::string_view key = tokens.next();
    if (key.empty()) return false;
    const std::string_view op = tokens.next();
    std::string_view pair_value;
    if (!op.empty() && op != ";") {
      pair_value = tokens.next();
      // Uses up the semicolon after the value, so that the next turn starts at a key.
      tokens.next();
    }
    if (key == "name" && pair_value == field) return true;
  }
}

}  // namespace

std::optional<std::string> mg_form_field(std::string_view content_type, std::string_view body, std::string_view field) {
  constexpr std::string_view multipart = "multipart/";
  if (content_type.size() <= multipart.size() || content_type.substr(0, multipart.size()) != multipart) return std::nullopt;
  const std::size_t equals = content_type.find('=', multipart.size());
  if (equals == std::string_view::npos) return std::nullopt;
  const std::string_view boundary = content_type.substr(equals + 1);
  if (boundary.empty() || boundary.size() > 70) return std::nullopt;
  std::string delimiter = "--";
  delimiter.append(boundary);
  // A boundary in double quotes gives the delimiter of the bare one.
  if (const auto quote = delimiter.find('"'); quote != std::string::npos) {
    // For a quoted boundary ab, the opening quote goes here and the closing one on the next line,
    // leaving --ab.
    delimiter.erase(quote, 1);
    delimiter.pop_back();
  }
  if (delimiter.empty()) return std::nullopt;

  const std::size_t first = body.find(delimiter);
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view rest = body.substr(first + delimiter.size());
  std::vector<form_header> headers;
  for (;;) {
    if (rest.size() < delimiter.size()) return std::nullopt;
    // A part counts only when another delimiter follows it. After the closing delimiter none is
    // found, and the lookup ends with nothing.
    const std::size_t next = rest.find(delimiter);
    if (next == std::string_view::npos) return std::nullopt;
    std::string_view part = rest.substr(0, next);
    rest = rest.substr(next + delimiter.size());
    // The cut below takes two bytes from each end; with fewer than four, the unsigned size would
    // wrap around.
    if (part.size() < 4) return std::nullopt;
    // The CR LF after the delimiter line and the one before the next delimiter, whatever they hold.
    part = part.substr(2, part.size() - 4);
    std::size_t data_at = 0;
    if (!form_read_headers(part, headers, data_at)) return std::nullopt;
    for (const auto& h : headers)
      if (form_same_name(h.name, "content-disposition") && form_disposition_names(h.value, field))
        return std::string(part.substr(data_at));
  }
}

void mg_read_form_body(am_response* res, am_request* req, mg_form_body_handler handler) {
  mg_header_map_t headers = mg_header_map(req);
  res->on_aborted(&mg_on_aborted);
  std::string content_type(req->header("content-type"));
  const std::string content_length(req->header("content-length"));
  // The prefix includes the semicolon, so a bare multipart/form-data is refused unless the content
  // length is "0".
  const bool accepted = content_type.compare(0, form_type_prefix.size(), form_type_prefix) == 0 || content_length == "0";
  if (!accepted) {
    if (klog::enabled(klog::debug))
      klog::record(klog::debug, __FILE__, __LINE__).stream() << mg_request_dump(headers, form_only);
    res->write_status("501 Internal error.");
    mg_reply_json(res, form_only);
    return;
  }
  // The data callback holds this pointer, which keeps the collector alive between pieces after
  // this function has returned.
  auto state = std::make_shared<mg_form_collector>(
      mg_form_collector{res, std::move(headers), std::move(content_type), {}, std::move(handler)});
  res->on_data([state](std::string_view chunk, bool last) { mg_on_form_data(*state, chunk, last); });
}

void mg_on_form_data(mg_form_collector& state, std::string_view chunk, bool last) {
  state.body.append(chunk.data(), chunk.size());
  if (!last) return;
  try {
    // The handler takes its arguments by value, so state.headers is still whole for the dump in
    // the catch block.
    state.handler(state.content_type, state.body, state.headers);
  } catch (...) {
    const Json::Value error = json_api_error_json(std::current_exception(), "some error happened.");
    const std::string text = json_compact(error);
    if (klog::enabled(klog::error))
      klog::record(klog::error, __FILE__, __LINE__).stream() << mg_request_dump(state.headers, text);
    state.res->write_status("501 Internal error.");
    mg_reply_json(state.res, text);
    am_broadcast_jv(error);
  }
}

// Empty because the handler runs only on the last piece: until then the body has merely been
// collected.
void mg_on_aborted() {}

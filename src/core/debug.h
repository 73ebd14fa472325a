#pragma once
// The one log statement and the scope tracers built on it. The header stays light:
// records are composed in a string stream and handed to the logging core in debug.cpp.
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

namespace klog {

enum severity_level : int { trace = 0, debug = 1, info = 2, warning = 3, error = 4, fatal = 5 };

// True when a record of this severity would pass the core's filter; when false the
// log statement forms nothing and its streamed expressions are not evaluated.
bool enabled(int level) noexcept;

// Makes the logging core and its logger now if not yet made. Statics are destroyed in the
// reverse order of their making, so whatever is registered for exit after this call still
// finds them there; a record made after they are gone is dropped.
void open_core();

// The bare file name of a source path, as it appears in records and in error records.
std::string bare_file_name(const char* path);
// The bare file name written as the file-system library writes a path to a stream:
// in double quotes, with '"' and '&' preceded by '&'.
std::string quoted_file_name(const char* path);

// Text that came from outside (a request's body, a peer's reply, a file's content) as a record
// quotes it: its line breaks and other control characters but tab written escaped ("\r", "\n",
// "\xHH"), so it never reads as a record of its own, and at most quote_limit bytes of it so
// written, cut before a UTF-8 sequence rather than inside one; a cut text ends with "..." and
// its whole length in bytes, a text that fits is written whole. It keeps a view only, and the
// log statement streams it only when the record is written. With `keep_lines` the quote keeps
// the line breaks and counts them as one byte each: for a text the program laid out itself whose
// outside parts are escaped already (a JSON writer's, a dump of escaped lines); the record then
// writes them escaped, as it writes every line break of its message. Streamed straight into a
// log statement, a quote writes its bytes as they are, counted as the record escapes them (a
// backslash as two): the record escapes them once with the rest of its message, so that outside
// text reads back there too. Anywhere else (log_quote_text, a stream of its own) its escapes
// are its text, and a record that takes that text escapes their backslashes in turn.
struct quoted {
  std::string_view text;
  bool keep_lines = false;
};
inline constexpr std::size_t quote_limit = 1024;
std::ostream& operator<<(std::ostream& os, const quoted& q);

// A message as a record holds it, so that every record is one line in every log: its line
// breaks, a final one too, and its other control characters but tab written escaped as a quote
// writes them, and each backslash written "\\", so that the record reads back as the message
// (a backslash and "n" in it differ from a line break). Not bounded: outside text in it is
// bounded by its quote.
std::string one_line(std::string_view message);

class record {
 public:
  record(int level, const char* file, int line);
  ~record();
  record(const record&) = delete;
  record& operator=(const record&) = delete;
  std::ostream& stream() { return os_; }

 private:
  int level_;
  std::ostringstream os_;
};

}  // namespace klog

inline klog::quoted log_quote(std::string_view text) { return klog::quoted{text}; }
// The program's own lines (pretty-printed JSON, a dump of quoted lines), bounded the same way;
// their line breaks are escaped by the record, not by the quote.
inline klog::quoted log_quote_lines(std::string_view text) { return klog::quoted{text, true}; }
// The quote as a text of its own, for an error text that embeds outside text: the log, a host's
// reply, the broadcast and a message box all stay small whatever a peer sent.
std::string log_quote_text(std::string_view text);

// A loop of at most one pass rather than if/else, so the statement can stand as the
// body of an unbraced if without capturing its else.
#define BOT_LOG(sev)                                                                  \
  for (bool klog_pass_ = ::klog::enabled(::klog::sev); klog_pass_; klog_pass_ = false) \
  ::klog::record(::klog::sev, __FILE__, __LINE__).stream()

// Frames a scope with "Entered into:<name>" and "Exited from:<name>" trace records.
class scope_tracer {
 public:
  explicit scope_tracer(const char* name);
  ~scope_tracer();
  scope_tracer(const scope_tracer&) = delete;
  scope_tracer& operator=(const scope_tracer&) = delete;

 private:
  const char* name_;
};

// Like scope_tracer, and reports the time spent in whole milliseconds.
class scope_stopwatch {
 public:
  explicit scope_stopwatch(const char* name);
  explicit scope_stopwatch(const std::string& name);
  ~scope_stopwatch();
  scope_stopwatch(const scope_stopwatch&) = delete;
  scope_stopwatch& operator=(const scope_stopwatch&) = delete;

  int64_t elapsed_ns() const { return elapsed_; }

 private:
  void enter();
  int64_t start_ = 0;
  int64_t end_ = 0;
  int64_t elapsed_ = 0;
  std::string name_;
};

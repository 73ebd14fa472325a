#include "core/debug.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ios>

#include <boost/log/core.hpp>
#include <boost/log/trivial.hpp>

#include "core/logging_internal.h"

namespace klog {

std::atomic<int> g_min_level{trace};

namespace {

// Never destroyed itself, so it can be read to the very end of the process.
std::atomic<bool> g_core_gone{false};

// Made right after the core and its logger, so it goes just before them at exit.
struct core_watch {
  ~core_watch() { g_core_gone.store(true, std::memory_order_release); }
};

}  // namespace

void open_core() {
  static const core_watch watch = [] {
    boost::log::core::get();
    boost::log::trivial::logger::get();
    return core_watch{};
  }();
}

bool enabled(int level) noexcept {
  if (level < g_min_level.load(std::memory_order_relaxed)) return false;
  // A part's destructor run at exit by a static may log after the core is gone.
  open_core();
  if (g_core_gone.load(std::memory_order_acquire)) return false;
  return boost::log::core::get()->get_logging_enabled();
}

std::string bare_file_name(const char* path) {
  std::string s = path ? path : "";
  auto pos = s.find_last_of("/\\");
  return pos == std::string::npos ? s : s.substr(pos + 1);
}

std::string quoted_file_name(const char* path) {
  std::string name = bare_file_name(path);
  std::string out = "\"";
  for (char c : name) {
    if (c == '"' || c == '&') out += '&';
    out += c;
  }
  out += '"';
  return out;
}

namespace {

// What a writer does beside escaping the control characters: a quote of the program's own lines
// keeps their line breaks, and a record escapes the backslash too, so that a record reads back
// as the one message it was given (a written "\n" and a line break then differ).
struct escaping {
  bool keep_lines = false;
  bool backslash = false;
};

// How many bytes a byte takes once written: itself, or its escape.
std::size_t written_size(char c, escaping e) {
  const auto b = static_cast<unsigned char>(c);
  if (b == '\t' || (b == '\n' && e.keep_lines)) return 1;
  if (b == '\r' || b == '\n' || (b == '\\' && e.backslash)) return 2;
  if (b < 0x20 || b == 0x7f) return 4;
  return 1;
}

void write_escaped(std::ostream& os, std::string_view text, escaping e) {
  static const char digits[] = "0123456789abcdef";
  std::size_t plain = 0;  // the start of the run of bytes written as they are
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (written_size(text[at], e) == 1) continue;
    os.write(text.data() + plain, static_cast<std::streamsize>(at - plain));
    plain = at + 1;
    const auto b = static_cast<unsigned char>(text[at]);
    if (b == '\r') {
      os << "\\r";
    } else if (b == '\n') {
      os << "\\n";
    } else if (b == '\\') {
      os << "\\\\";
    } else {
      const char escape[4] = {'\\', 'x', digits[b >> 4], digits[b & 0xF]};
      os.write(escape, 4);
    }
  }
  os.write(text.data() + plain, static_cast<std::streamsize>(text.size() - plain));
}

const escaping k_record_escaping{false, true};

// Marks a record's own stream: a quote written to it leaves the escaping to the record, so that
// its text is escaped once, as the record escapes the rest of the message.
int record_stream_index() {
  static const int index = std::ios_base::xalloc();
  return index;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const quoted& q) {
  const bool in_record = os.iword(record_stream_index()) != 0;
  const escaping counted{q.keep_lines, in_record};
  std::size_t kept = 0;
  for (std::size_t written = 0; kept < q.text.size(); ++kept) {
    written += written_size(q.text[kept], counted);
    if (written > quote_limit) break;
  }
  if (kept < q.text.size()) {
    const std::size_t cut = kept;
    // Back to the first byte of the sequence the cut falls in; only as far as a sequence
    // reaches, so bytes that are no UTF-8 are cut where they are.
    auto continuation = [&](std::size_t at) { return (static_cast<unsigned char>(q.text[at]) & 0xC0) == 0x80; };
    for (int step = 0; step < 3 && kept > 0 && continuation(kept); ++step) --kept;
    if (continuation(kept)) kept = cut;
  }
  if (in_record)
    os.write(q.text.data(), static_cast<std::streamsize>(kept));
  else
    write_escaped(os, q.text.substr(0, kept), escaping{q.keep_lines, false});
  if (kept < q.text.size()) os << "... (" << q.text.size() << " bytes)";
  return os;
}

std::string one_line(std::string_view message) {
  const bool plain = std::all_of(message.begin(), message.end(), [](char c) { return written_size(c, k_record_escaping) == 1; });
  if (plain) return std::string(message);
  std::ostringstream os;
  write_escaped(os, message, k_record_escaping);
  return os.str();
}

record::record(int level, const char* file, int line) : level_(level) {
  os_.iword(record_stream_index()) = 1;
  os_ << quoted_file_name(file) << ':' << line << " - ";
}

record::~record() {
  try {
    submit(level_, os_.str());
  } catch (...) {
    // A log record must never take the program down.
  }
}

void submit(int level, const std::string& message) {
  using boost::log::trivial::severity_level;
  auto& lg = boost::log::trivial::logger::get();
  if (auto rec = lg.open_record(boost::log::keywords::severity = static_cast<severity_level>(level))) {
    boost::log::record_ostream strm(rec);
    strm << one_line(message);
    strm.flush();
    lg.push_record(std::move(rec));
  }
}

}  // namespace klog

std::string log_quote_text(std::string_view text) {
  std::ostringstream os;
  os << log_quote(text);
  return os.str();
}

namespace {
int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

scope_tracer::scope_tracer(const char* name) : name_(name) {
  BOT_LOG(trace) << "Entered into:" << name_;
}

scope_tracer::~scope_tracer() {
  try {
    BOT_LOG(trace) << "Exited from:" << name_;
  } catch (...) {
  }
}

scope_stopwatch::scope_stopwatch(const char* name) : name_(name ? name : "") { enter(); }
scope_stopwatch::scope_stopwatch(const std::string& name) : name_(name) { enter(); }

void scope_stopwatch::enter() {
  BOT_LOG(trace) << "Entered into: " << name_;
  start_ = now_ns();
}

scope_stopwatch::~scope_stopwatch() {
  end_ = now_ns();
  elapsed_ = end_ - start_;
  try {
    BOT_LOG(trace) << "Exited from: " << name_ << " cost: " << (elapsed_ / 1000000) << "[ms]";
  } catch (...) {
  }
}

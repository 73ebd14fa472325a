#include "core/debug.h"

#include <atomic>
#include <chrono>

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

std::ostream& operator<<(std::ostream& os, const quoted& q) {
  std::size_t kept = q.text.size();
  if (kept > quote_limit) {
    kept = quote_limit;
    // Back to the first byte of the sequence the cut falls in; only as far as a sequence
    // reaches, so bytes that are no UTF-8 are cut where they are.
    auto continuation = [&](std::size_t at) { return (static_cast<unsigned char>(q.text[at]) & 0xC0) == 0x80; };
    for (int step = 0; step < 3 && kept > 0 && continuation(kept); ++step) --kept;
    if (continuation(kept)) kept = quote_limit;
  }
  os.write(q.text.data(), static_cast<std::streamsize>(kept));
  if (kept < q.text.size()) os << "...";
  return os << " (" << q.text.size() << " bytes)";
}

record::record(int level, const char* file, int line) : level_(level) {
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
    strm << message;
    strm.flush();
    lg.push_record(std::move(rec));
  }
}

}  // namespace klog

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

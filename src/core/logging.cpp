#include "core/logging.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/trivial.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/log/utility/setup/formatter_parser.hpp>

#include "core/debug.h"
#include "core/logging_internal.h"
#include "core/paths.h"

namespace logging = boost::log;
namespace sinks = boost::log::sinks;
namespace expr = boost::log::expressions;
namespace fs = boost::filesystem;

namespace {

// The name a file took: its second and its number within that second (0: no suffix).
struct log_file_taken {
  std::string stamp;
  int number = -1;
};

// A file is named for the second it begins; another file begun within the same second (a
// second start, or the next file of this run) gets the next numbered suffix instead of
// truncating the first one's file, and never the number of one removed since. The name is
// reserved by creating the file, so neither a later log_init nor another process can pick it.
// The descriptor writes at its end; -1 when no file could be made (the folder is made first).
int log_file_open(const fs::path& dir, log_file_taken& last, fs::path& name) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "file_%Y%m%d_%H%M%S", &tm);
  boost::system::error_code ec;
  fs::create_directories(dir, ec);
  for (int n = last.stamp == stamp ? last.number + 1 : 0;; ++n) {
    const fs::path p = dir / (std::string(stamp) + (n == 0 ? std::string() : "_" + std::to_string(n)) + ".log");
    const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd >= 0) {
      last = {stamp, n};
      name = p;
    }
    return fd;
  }
}

// Where a log file's name places it among the others, in the order they were begun: its
// second, then its number. Nothing for a file of another name, which the limits leave alone.
// Read by hand: the sink may turn files while the program exits, when no static is left.
std::optional<std::pair<std::string, int>> log_file_order(const std::string& name) {
  const auto digits = [&](std::size_t at, std::size_t count) {
    if (at + count > name.size()) return false;
    for (std::size_t i = at; i < at + count; ++i) {
      if (name[i] < '0' || name[i] > '9') return false;
    }
    return true;
  };
  // "file_" YYYYMMDD "_" HHMMSS, then ".log" or "_" N ".log".
  constexpr std::size_t stamp_size = 20;
  if (name.rfind("file_", 0) != 0 || !digits(5, 8) || name.size() < stamp_size || name[13] != '_' ||
      !digits(14, 6)) {
    return std::nullopt;
  }
  const std::string tail = name.substr(stamp_size);
  if (tail == ".log") return std::make_pair(name.substr(0, stamp_size), 0);
  const std::size_t n_size = tail.size() > 5 ? tail.size() - 5 : 0;
  if (n_size == 0 || n_size > 9 || tail[0] != '_' || tail.substr(1 + n_size) != ".log" ||
      !digits(stamp_size + 1, n_size)) {
    return std::nullopt;
  }
  return std::make_pair(name.substr(0, stamp_size), std::stoi(tail.substr(1, n_size)));
}

// Removes the oldest log files of the folder but `current`, just begun, until the folder and
// its disk leave room for `current` to grow to its rotation size within both limits. The
// folder's size may take any of them; the disk's free space only files of earlier starts, not
// those in `own`, which this start has written: a disk that another program fills costs this
// start none of the records it has written. Files removed leave `own`.
void log_folder_make_room(const fs::path& dir, const fs::path& current, const log_file_limits& limits,
                          std::vector<fs::path>& own) {
  struct file {
    std::pair<std::string, int> order;
    fs::path path;
    std::uintmax_t size;
  };
  std::vector<file> files;
  std::uintmax_t total = 0;
  boost::system::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    const auto order = log_file_order(p.filename().string());
    if (!order || p == current || !fs::is_regular_file(it->status(ec))) continue;
    const std::uintmax_t size = fs::file_size(p, ec);
    if (ec) {
      ec.clear();
      continue;
    }
    files.push_back({*order, p, size});
    total += size;
  }
  std::sort(files.begin(), files.end(), [](const file& a, const file& b) { return a.order < b.order; });
  const std::uintmax_t grow = limits.rotation_size;
  const auto disk_short = [&] {
    if (limits.free_space == 0) return false;
    const fs::space_info space = fs::space(dir, ec);
    return !ec && space.available < limits.free_space + grow;
  };
  for (const file& f : files) {
    const bool folder_full = total + grow > limits.folder_size;
    if (!folder_full && !disk_short()) break;
    const auto mine = std::find(own.begin(), own.end(), f.path);
    if (!folder_full && mine != own.end()) continue;
    if (fs::remove(f.path, ec) || !fs::exists(f.path, ec)) {
      total -= f.size;
      if (mine != own.end()) own.erase(mine);
    }
  }
}

// A record of the file backend's own, in the sink's format, at the time of the record it
// comes before.
std::string log_own_record(const boost::log::record_view& before, const char* severity, int line,
                           const std::string& text) {
  const auto stamp = boost::log::extract<boost::posix_time::ptime>("TimeStamp", before);
  return klog::stamp_text(stamp ? *stamp : boost::posix_time::microsec_clock::local_time()) +
         ": <" + severity + "> - " + klog::quoted_file_name(__FILE__) + ":" + std::to_string(line) + " - " + text +
         "\n";
}

// The file backend: each record is one write at the end of the file, which turns to the next
// name of the pattern once it has reached its size. The folder's limits are applied at each
// new file, the first one included, so the files earlier starts left count from the start.
//
// A write that fails (the disk full, the file size limit, an I/O error) erases nothing: what
// it left of its record is cut off again, and the record goes to the next file; a file that
// holds nothing yet is kept for the records after. On a full disk the new file's room is
// made from earlier starts' files only, so the file the write failed in keeps its records. A
// record that finds no room is counted, and the first one written after says how many were
// lost. The sink's lock serialises consume, so the backend needs none of its own.
class rotating_file_backend
    : public sinks::basic_formatted_sink_backend<
          char, sinks::combine_requirements<sinks::synchronized_feeding, sinks::flushing>::type> {
 public:
  rotating_file_backend(fs::path dir, const log_file_limits& limits) : dir_(std::move(dir)), limits_(limits) {
    next_file();
  }
  ~rotating_file_backend() { close_file(); }

  void consume(const boost::log::record_view& rec, const string_type& message) {
    std::string text;
    if (lost_ > 0) {
      text = log_own_record(rec, "error", __LINE__,
                            std::to_string(lost_) + (lost_ == 1 ? " record" : " records") +
                                " could not be written to the log before this one");
    }
    text += message;
    if (text.empty() || text.back() != '\n') text += '\n';
    if (fd_ >= 0 && written_ > 0 && written_ + text.size() > limits_.rotation_size) next_file();
    if (append(text)) return;
    if (written_ > 0) {
      // This file takes no more: the next one gets the record and those after it.
      next_file();
      if (append(text)) return;
    }
    ++lost_;
  }

  // Each record is written at once: nothing waits.
  void flush() {}

 private:
  void close_file() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void next_file() {
    close_file();
    written_ = 0;
    fd_ = log_file_open(dir_, taken_, name_);
    if (fd_ < 0) return;
    log_folder_make_room(dir_, name_, limits_, own_);
    own_.push_back(name_);
  }

  // The whole text at the end of the file, or nothing of it.
  bool append(const std::string& text) {
    if (fd_ < 0) next_file();
    if (fd_ < 0) return false;
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        // A part of a record would read as a record cut short: it goes.
        if (done > 0 && ::ftruncate(fd_, static_cast<off_t>(written_)) != 0) written_ += done;
        return false;
      }
    }
    written_ += text.size();
    lost_ = 0;
    return true;
  }

  fs::path dir_;
  log_file_limits limits_;
  log_file_taken taken_;
  fs::path name_;
  // The files this start has begun, the one in use included, while they are there.
  std::vector<fs::path> own_;
  int fd_ = -1;
  std::uintmax_t written_ = 0;
  std::uint64_t lost_ = 0;
};

}  // namespace

std::string klog::stamp_text(const boost::posix_time::ptime& t) {
  if (t.is_special()) return boost::posix_time::to_simple_string(t);
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto ymd = t.date().year_month_day();
  const auto tod = t.time_of_day();
  char text[64];
  int n = std::snprintf(text, sizeof text, "%04d-%s-%02d %02lld:%02lld:%02lld", static_cast<int>(ymd.year),
                        kMonths[ymd.month.as_number() - 1], static_cast<int>(ymd.day),
                        static_cast<long long>(tod.hours()), static_cast<long long>(tod.minutes()),
                        static_cast<long long>(tod.seconds()));
  if (const long long fraction = tod.fractional_seconds(); fraction != 0 && n > 0)
    std::snprintf(text + n, sizeof text - n, ".%0*lld",
                  static_cast<int>(boost::posix_time::time_duration::num_fractional_digits()), fraction);
  return text;
}

void log_init() { log_init(log_file_limits{}); }

void log_init(const log_file_limits& limits) {
  auto core = logging::core::get();
  core->remove_all_sinks();
  logging::register_simple_formatter_factory<logging::trivial::severity_level, char>("Severity");

  auto backend = boost::make_shared<rotating_file_backend>(path_output() / "logs", limits);

  using sink_t = sinks::synchronous_sink<rotating_file_backend>;
  auto sink = boost::make_shared<sink_t>(backend);
  // "<time>: <severity> - <message>". The time is written by stamp_text: the date library's
  // stream output parses its format and builds the text through its facet for every record, a
  // dozen times slower under the address sanitizer (40 us against 3 us a record).
  sink->set_formatter([](const logging::record_view& rec, logging::formatting_ostream& out) {
    if (const auto stamp = logging::extract<boost::posix_time::ptime>("TimeStamp", rec))
      out << klog::stamp_text(*stamp);
    out << ": <" << rec[logging::trivial::severity] << "> - " << rec[expr::smessage];
  });
  core->add_sink(sink);
  logging::add_common_attributes();
  core->set_logging_enabled(true);
}

void log_set_filter(int level) {
  klog::g_min_level.store(level);
  logging::core::get()->set_filter(logging::trivial::severity >=
                                   static_cast<logging::trivial::severity_level>(level));
}

void log_uninit() {
  auto core = logging::core::get();
  core->flush();
  core->remove_all_sinks();
}

void log_off() { logging::core::get()->set_logging_enabled(false); }

bool log_on() { return logging::core::get()->get_logging_enabled(); }

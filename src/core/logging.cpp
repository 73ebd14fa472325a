#include "core/logging.h"

#include <cerrno>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/support/date_time.hpp>
#include <boost/log/trivial.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/log/utility/setup/formatter_parser.hpp>

#include "core/logging_internal.h"
#include "core/paths.h"

namespace logging = boost::log;
namespace sinks = boost::log::sinks;
namespace expr = boost::log::expressions;
namespace keywords = boost::log::keywords;

namespace {

// The name a file took: its second and its number within that second (0: no suffix).
struct log_file_taken {
  std::string stamp;
  int number = -1;
};

// A file is named for the second it begins; another file begun within the same second (a
// second start, or the next file of this run) gets the next numbered suffix instead of
// truncating the first one's file, and never the number of one removed since. The name is
// reserved by creating the file at once (the sink opens it only at the first record), so
// neither a later log_init nor another process can pick it meanwhile.
boost::filesystem::path log_file_name(const boost::filesystem::path& dir, log_file_taken& last) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "file_%Y%m%d_%H%M%S", &tm);
  for (int n = last.stamp == stamp ? last.number + 1 : 0;; ++n) {
    const boost::filesystem::path p =
        dir / (std::string(stamp) + (n == 0 ? std::string() : "_" + std::to_string(n)) + ".log");
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
    // Anything but a taken name (a missing folder, no rights) is left to the sink.
    if (fd >= 0 || errno != EEXIST) {
      last = {stamp, n};
      return p;
    }
  }
}

// The file backend, turned to a new file once the one it writes has reached its size. The
// backend's own rotation would reopen the same name (and truncate it); here each new file gets
// the next name of the pattern, reserved as the first one is. The sink's lock serialises
// consume, so the count needs none of its own.
class rotating_file_backend
    : public sinks::basic_formatted_sink_backend<
          char, sinks::combine_requirements<sinks::synchronized_feeding, sinks::flushing>::type> {
 public:
  rotating_file_backend(boost::filesystem::path dir, std::uintmax_t rotation_size,
                        boost::shared_ptr<sinks::file::collector> collector)
      : dir_(std::move(dir)), rotation_size_(rotation_size) {
    file_ = boost::make_shared<sinks::text_file_backend>(
        keywords::file_name = log_file_name(dir_, taken_).string(),
        keywords::open_mode = std::ios_base::out | std::ios_base::trunc, keywords::auto_flush = true);
    file_->set_auto_newline_mode(sinks::auto_newline_mode::insert_if_missing);
    file_->set_file_collector(std::move(collector));
  }

  void consume(const boost::log::record_view& rec, const string_type& message) {
    if (written_ > 0 && written_ + message.size() >= rotation_size_) {
      // The file goes to the collector, which removes the oldest ones as the limits ask.
      file_->rotate_file();
      file_->set_file_name_pattern(log_file_name(dir_, taken_));
      written_ = 0;
    }
    file_->consume(rec, message);
    written_ += message.size() + 1;
  }

  void flush() { file_->flush(); }

 private:
  boost::filesystem::path dir_;
  log_file_taken taken_;
  std::uintmax_t rotation_size_;
  boost::shared_ptr<sinks::text_file_backend> file_;
  std::uintmax_t written_ = 0;
};

}  // namespace

void log_init() { log_init(log_file_limits{}); }

void log_init(const log_file_limits& limits) {
  auto core = logging::core::get();
  core->remove_all_sinks();
  logging::register_simple_formatter_factory<logging::trivial::severity_level, char>("Severity");

  const boost::filesystem::path logs = path_output() / "logs";
  // The collector counts only the files it has been handed; the file being written can still
  // grow by a whole rotation's size after that, so that much is kept in reserve on both limits.
  const std::uintmax_t reserve = limits.rotation_size;
  auto collector = sinks::file::make_collector(
      keywords::target = logs.string(),
      keywords::max_size = limits.folder_size > reserve ? limits.folder_size - reserve : 0,
      keywords::min_free_space = limits.free_space > 0 ? limits.free_space + reserve : 0);
  // The files of earlier starts count against the limits too.
  try {
    collector->scan_for_files(sinks::file::scan_all);
  } catch (const std::exception&) {
    // A folder that cannot be read is left to the sink, which reports as it writes.
  }
  auto backend = boost::make_shared<rotating_file_backend>(logs, limits.rotation_size, collector);

  using sink_t = sinks::synchronous_sink<rotating_file_backend>;
  auto sink = boost::make_shared<sink_t>(backend);
  sink->set_formatter(expr::format("%1%: <%2%> - %3%") %
                      expr::attr<boost::posix_time::ptime>("TimeStamp") % logging::trivial::severity %
                      expr::smessage);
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

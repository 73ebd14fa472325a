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

// The file is named for the second the program starts; a second start within the same
// second gets a numbered suffix instead of truncating the first one's file. The name is
// reserved by creating the file at once (the sink opens it only at the first record),
// so neither a later log_init nor another process can pick it meanwhile.
boost::filesystem::path log_file_name(const boost::filesystem::path& dir) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "file_%Y%m%d_%H%M%S", &tm);
  boost::filesystem::path p = dir / (std::string(stamp) + ".log");
  for (int n = 1;; ++n) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return p;
    }
    // Anything but a taken name (a missing folder, no rights) is left to the sink.
    if (errno != EEXIST) return p;
    p = dir / (std::string(stamp) + "_" + std::to_string(n) + ".log");
  }
}

}  // namespace

void log_init() {
  auto core = logging::core::get();
  core->remove_all_sinks();
  logging::register_simple_formatter_factory<logging::trivial::severity_level, char>("Severity");

  const boost::filesystem::path logs = path_output() / "logs";
  auto backend = boost::make_shared<sinks::text_file_backend>(
      keywords::file_name = log_file_name(logs).string(),
      keywords::open_mode = std::ios_base::out | std::ios_base::trunc,
      keywords::auto_flush = true);
  backend->set_auto_newline_mode(sinks::auto_newline_mode::insert_if_missing);
  backend->set_file_collector(sinks::file::make_collector(
      keywords::target = logs.string(), keywords::max_size = 134217728ull,
      keywords::min_free_space = 1073741824ull));

  using sink_t = sinks::synchronous_sink<sinks::text_file_backend>;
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

#include "support/log_capture.h"

#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/trivial.hpp>

namespace logging = boost::log;
namespace sinks = boost::log::sinks;

namespace {

struct memory_backend : sinks::basic_sink_backend<sinks::synchronized_feeding> {
  std::mutex mutex;
  std::vector<captured_record> records;

  void consume(const logging::record_view& rec) {
    auto sev = rec[logging::trivial::severity];
    auto msg = rec[logging::expressions::smessage];
    std::lock_guard<std::mutex> lock(mutex);
    records.push_back({sev ? static_cast<int>(*sev) : -1, msg ? std::string(*msg) : std::string()});
  }
};

}  // namespace

struct log_capture::impl {
  boost::shared_ptr<memory_backend> backend = boost::make_shared<memory_backend>();
  boost::shared_ptr<sinks::synchronous_sink<memory_backend>> sink =
      boost::make_shared<sinks::synchronous_sink<memory_backend>>(backend);
};

log_capture::log_capture() : impl_(new impl) { logging::core::get()->add_sink(impl_->sink); }

log_capture::~log_capture() {
  logging::core::get()->remove_sink(impl_->sink);
  // A thread that picked the sink before the removal may still be inside it; the logging
  // library's own count of its users is out of the thread sanitizer's sight. So a removed
  // sink lives on until the process ends and is never destroyed under such a thread.
  static std::mutex retired_mutex;
  static auto* retired = new std::vector<boost::shared_ptr<sinks::synchronous_sink<memory_backend>>>;
  std::lock_guard<std::mutex> lock(retired_mutex);
  retired->push_back(impl_->sink);
}

std::vector<captured_record> log_capture::records() const {
  std::lock_guard<std::mutex> lock(impl_->backend->mutex);
  return impl_->backend->records;
}

std::vector<std::string> log_capture::messages() const {
  std::vector<std::string> out;
  for (const auto& r : records()) out.push_back(r.message);
  return out;
}

int log_capture::count(const std::string& text) const {
  int n = 0;
  for (const auto& r : records())
    if (r.message.find(text) != std::string::npos) ++n;
  return n;
}

void log_capture::clear() {
  std::lock_guard<std::mutex> lock(impl_->backend->mutex);
  impl_->backend->records.clear();
}

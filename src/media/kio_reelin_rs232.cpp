/*
 * Steps a remote feeder by sending it a request over the network. Step posts run_step, which
 * builds the address from the configured base and calls reelin_remote_query; a failure there is
 * kept in step_failed_ and raised by the next Step. One mutex guards the curl handle and lets only
 * one query run at a time.
 */
#include "media/kio_reelin_rs232.h"

#include <exception>

#include <fmt/format.h>
#include <json/value.h>

#include "config/config.h"
#include "core/botex.h"
#include "core/debug.h"
#include "core/remote_query.h"

std::mutex& reelin_query_mutex() {
  static std::mutex m;
  return m;
}

std::string remote_url(const std::string& base, const std::string& path) {
  std::string url = base;
  if (!base.empty()) {
    const char last = base.back();
    // Adds a slash only where the base does not already end in a separator. Base "feeder\a" with
    // path "g?step=1" gives "feeder/a/g?step=1", as the loop below also turns backslashes round.
    // An empty base leaves the path alone.
    if (last != '/' && last != '\\' && last != ':') url += '/';
  }
  url += path;
  for (char& c : url)
    if (c == '\\') c = '/';
  return url;
}

CTapeIn_rs232::CTapeIn_rs232(const std::string& name, const std::string& tag) : CTapeIn(name, tag) {}

CTapeIn_rs232::~CTapeIn_rs232() = default;

void CTapeIn_rs232::drop_curl_handle_for_test() {
  // Keeps the handle from being released while a query is using it.
  std::lock_guard<std::mutex> lock(reelin_query_mutex());
  curl_.reset();
}

void CTapeIn_rs232::wait_step_jobs() { steps_.wait_posted(); }

int CTapeIn_rs232::Step() {
  // The exchange reads and clears the flag in one step, so a failure is reported once. The Step
  // that reports it posts nothing; the one after it goes ahead.
  if (step_failed_.exchange(0) != 0)
    BOTEX_THROW(BE_GENERIC, botex_info_json(tag_ + " / " + "Found a stepping in error!"));
  auto self = std::static_pointer_cast<CTapeIn_rs232>(shared_from_this());
  queue_step(steps_, [self] { self->run_step(); });
  return 0;
}

feeder_steps* CTapeIn_rs232::step_queue() { return &steps_; }

void CTapeIn_rs232::run_step() {
  const std::string url = remote_url(conf_reelin_rs232_uri(), fmt::format("g?step={}", 1));
  try {
    reelin_remote_query(url);
  } catch (...) {
    BOT_LOG(error) << "query failed!" << url;
    step_failed_ = 1;
  }
}

int CTapeIn_rs232::Stop() { return 0; }

// Returns at once, so a pick does not wait for the remote step.
void CTapeIn_rs232::Wait() {}

namespace {

// A macro, so that __FILE__ and __LINE__ name the place that failed.
#define QUERY_FAIL(info) remote_raise_network(__FILE__, __LINE__, (info), conf_reelin_rs232_uri())

const char* const kCurlFailed = "curl != CURLE_OK ";

}  // namespace

std::pair<int, std::string> CTapeIn_rs232::reelin_remote_query(const std::string& url) {
  std::lock_guard<std::mutex> lock(reelin_query_mutex());
  if (curl_.get() != nullptr) BOT_LOG(debug) << "query: " << url;
  const remote_reply reply = remote_get(curl_.get(), remote_feeder_request(url, 4L), [&](const remote_failure& f) {
    if (f.stage == remote_stage::no_handle) {
      BOT_LOG(fatal) << "curl == null.";
      QUERY_FAIL(kCurlFailed);
    }
    if (f.stage == remote_stage::perform) {
      BOT_LOG(fatal) << "failed to curl_easy_perform [" << f.code << "]/" << url << " -> " << remote_curl_text(f.code);
      QUERY_FAIL("\nHTTP said Error;\nPlease check if the remote application is running.\n");
    }
    BOT_LOG(error) << remote_curl_text(f.code);
    BOT_LOG(fatal) << (f.stage == remote_stage::status ? "failed to get " : "failed to set ") << f.what << " ["
                   << f.code << "]/" << url;
    QUERY_FAIL(kCurlFailed);
  });
  BOT_LOG(debug) << "raw buffer: " << log_quote(reply.body);
  if (reply.status == 200) return {0, reply.body};

  remote_log_bad_status(url, reply);
  // Only status 200 returns a value, with 0 as its first part. This path relies on
  // remote_raise_network not returning.
  QUERY_FAIL("\nReelIn Server responsed with error message: " + remote_reply_text(reply) + "\n");
}

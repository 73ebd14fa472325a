#pragma once
// The machine's client of the remote matching service. For one vision job it posts the
// template, the capture (both JPEG) and the job's id to "<cv_uri>/scenarios/<scenario>" and
// hands the reply body back. The vision work queue owns the only instance and calls it from its
// one worker; every failure comes back as a message text, never as an exception.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/core/noncopyable.hpp>

#include "core/remote_query.h"

// Every request of the process holds it from its start until it returns or throws.
extern std::mutex cv_post_mutex;

// The configured `cv_uri` followed by "/scenarios".
std::string cv_ng_scenarios_uri();

// The most bytes the reply's header and its body may each take; a larger reply aborts the
// transfer (a write failure): a reply that large is no matching result.
constexpr std::size_t cv_ng_collect_limit = 1024 * 1024;

class CV_ng : private boost::noncopyable {
 public:
  CV_ng();
  virtual ~CV_ng();

  // The reply body and true; or, when the request failed, the translated message of its
  // error and false. Throws nothing but what is no botex.
  std::pair<std::string, bool> query(const std::vector<unsigned char>& capture,
                                     const std::vector<unsigned char>& templ, const std::string& module,
                                     const std::string& unique);

  // One request; returns the body bytes of a 200 reply, otherwise throws botex (BE_NETWORK
  // without a handle or for a status other than 200, BE_VISION for an option or transfer
  // failure).
  std::vector<char> post(const std::string& url, const std::vector<unsigned char>& capture,
                         const std::vector<unsigned char>& templ, const std::string& unique);

  // Test hooks, never used by the program: a whole-transfer limit shorter than the 6 seconds,
  // and a client without a transfer handle.
  void set_timeout_for_test(long seconds) { timeout_seconds_ = seconds; }
  void drop_handle_for_test();

 private:
  remote_handle curl_;  // reused for every request
  long timeout_seconds_ = 6;
};

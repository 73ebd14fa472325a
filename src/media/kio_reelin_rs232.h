#pragma once
// The tape input whose feeder is run by a remote feeder controller, a separate application
// reached over HTTP at the configured base address `reelin_rs232_uri`. Each step is one GET
// "g?step=1" sent from a job on the pool for jobs that wait, through the feeder's own strand
// (its steps go out one at a time, in order), so Step returns at once; a failed step is
// remembered and reported by the next Step. The controller gives no readiness
// feedback: Wait returns at once and Stop does nothing. The machine assembly creates one
// such medium ("TapeIn1/rs232", tag "TapeIn1") and holds it through a shared pointer.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "core/remote_query.h"
#include "media/feeder_steps.h"
#include "media/kio_reelin.h"

// Held for a whole exchange of the remote tape input, so that its requests go out one at a
// time also beside a step job; taken only on the pool for jobs that wait or the caller's thread.
std::mutex& reelin_query_mutex();

// The base address joined with a request path: a "/" goes between them unless the base is
// empty or ends with "/", "\" or ":"; then every backslash becomes "/".
std::string remote_url(const std::string& base, const std::string& path);

class CTapeIn_rs232 : public CTapeIn {
 public:
  CTapeIn_rs232(const std::string& name, const std::string& tag);
  ~CTapeIn_rs232() override;

  // Raises a remembered failure (BE_GENERIC "<tag> / Found a stepping in error!", sending
  // nothing), else posts one step job and returns 0.
  int Step() override;
  int Stop() override;
  void Wait() override;

  // One GET to the controller; returns (0, body) for a 200 and raises BE_NETWORK with
  // "info" and "peer" (the base address) for anything else.
  std::pair<int, std::string> reelin_remote_query(const std::string& url);

  // Test hook: drops the libcurl handle, as when libcurl could make none.
  void drop_curl_handle_for_test();
  // Returns once every step job posted before the call has ended (a failed one has marked its
  // failure for the next Step by then).
  void wait_step_jobs();

 protected:
  feeder_steps* step_queue() override;

 private:
  void run_step();

  std::atomic<int32_t> step_failed_{0};
  remote_handle curl_;  // used only under reelin_query_mutex
  feeder_steps steps_;
};

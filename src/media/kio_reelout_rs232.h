#pragma once
// The tape output whose take-up feeder is run by a remote feeder controller reached over HTTP
// at the configured base address `reelout_rs232_uri`: "good" asks whether it is ready ("yes"),
// "go?step=<n>" advances the tape by n pockets. An advance is sent from a job on the pool for
// jobs that wait, through the medium's own strand (one at a time, in order), so Step returns at
// once; the job keeps a failure for Last_Error, and Wait blocks until the jobs have ended. The pockets an advance moves leave the open area, so every job
// empties the cells in the model. Created by the machine assembly as "TapeOut1/rs232".
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "core/remote_query.h"
#include "media/kio_reelout.h"

// Held for a whole exchange, so that the controller's requests go out one at a time: a step
// job's and IoReady's on the caller's thread. Taken only on the pool for jobs that wait or the
// caller's thread.
std::mutex& reelout_query_mutex();

class CTapeOut_rs232 : public CTapeOut {
 public:
  CTapeOut_rs232(const std::string& name, const std::string& tag);
  ~CTapeOut_rs232() override;

  int Open() override;   // clears the failure flag
  // Ends the advances asked for (CTapeOut::end_step_jobs), then clears the failure flag; the
  // text stays.
  void Close() override;
  // 1 when the controller answers exactly "yes" to "good"; a failed exchange raises.
  int IoReady() override;
  // Raises "<tag> / Found a stepping out error!" while a failure is held; n <= 0 sends nothing.
  void Step(int n) override;
  std::pair<bool, std::string> Last_Error() override;
  bool Wait() override;

  // One GET to the controller: (0, body) for a 200; a 500 with nine status characters raises
  // BE_GENERIC naming the conditions; anything else BE_NETWORK with "info" and "peer".
  std::pair<int, std::string> reelout_remote_query(const std::string& url);

  // Test hook: drops the libcurl handle, as when libcurl could make none.
  void drop_curl_handle_for_test();

 private:
  void run_step(int n);

  std::atomic<int32_t> step_failed_{0};
  // Written by a job and handed out by Last_Error: a lock of its own, held for a copy only.
  std::mutex text_mutex_;
  std::string last_error_text_;
  remote_handle curl_;  // used only under reelout_query_mutex
};

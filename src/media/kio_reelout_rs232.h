#pragma once
// The tape output whose take-up feeder is run by a remote feeder controller reached over HTTP
// at the configured base address `reelout_rs232_uri`: "good" asks whether it is ready ("yes"),
// "go?step=<n>" advances the tape by n pockets. An advance is sent from a job on the shared I/O
// service, so Step returns at once; the job keeps a failure for Last_Error, and Wait blocks
// until the jobs have ended. The pockets an advance moves leave the open area, so every job
// empties the cells in the model. Created by the machine assembly as "TapeOut1/rs232".
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "media/kio_reelout.h"

// Process-wide locks, taken in this order: waiters queue on the wait lock, a step job holds the
// step lock for its whole run, an exchange holds the query lock.
std::mutex& reelout_wait_mutex();
std::mutex& reelout_step_mutex();
std::mutex& reelout_query_mutex();

class CTapeOut_rs232 : public CTapeOut {
 public:
  CTapeOut_rs232(const std::string& name, const std::string& tag);
  ~CTapeOut_rs232() override;

  int Open() override;   // clears the failure flag
  void Close() override;  // clears the failure flag; the text stays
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
  std::string last_error_text_;  // written under the step lock, read under both locks
  void* curl_handle_ = nullptr;  // CURL*, used only under reelout_query_mutex
};

#pragma once
// The checks that a device's sockets are really empty before chips go into them again.
//
// The camera check: a used, empty socket whose hunger (programming starts since its last
// passed check) has grown past skip_ready_check is shot with the carried camera twice, once
// as "identity" (is a chip there?) and once as "socket_cell" (does the empty socket look as it
// should?). The two vision jobs go with the socket to the pool for jobs that wait as one
// socket_job, whose evaluation waits for both, judges them against cv_identity_threshold and
// cv_socket_threshold and writes a failure into the device's vision-ready map; a pass sets
// the socket's hunger to 0. The shots run on the engine thread; the evaluations, which wait,
// run on the pool for jobs that wait (core/blocking_service.h), a few at a time through its
// lane, and never raise.
//
// The device check: every used device runs its own ready work (its sockets' empty checks);
// the first that does not get ready ends the run.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

class CKaDevice;
class CSocket;
struct vision_job;

namespace brave {

// One socket looked into: the socket, its identity job and its socket-cell job. Either job
// may be empty when the vision made none; it is then judged as a failed job.
struct socket_job {
  socket_job(std::shared_ptr<CSocket> socket, std::shared_ptr<vision_job> identity,
             std::shared_ptr<vision_job> socket_cell);

  std::shared_ptr<CSocket> socket;
  std::shared_ptr<vision_job> identity;
  std::shared_ptr<vision_job> socket_cell;

  // Signalled once the evaluation has ended, on every way out of it.
  void finish() noexcept;
  bool finished() const;
  // True once finished; false when the time passed first.
  bool wait_finished(std::chrono::milliseconds limit) const;

 private:
  std::promise<void> done_;
  std::shared_future<void> finished_;
  std::atomic<bool> signalled_{false};
};

// Waits for both jobs, judges them and writes the socket's verdict. Runs on the pool for jobs
// that wait; nothing leaves it, whatever the jobs hold or the socket's device has become.
void socket_job_evaluate(const std::shared_ptr<socket_job>& job);

// "x, y, angle, quality, result, error, text" of the job, read under the vision queue's lock;
// "empty job" for none.
std::string vision_job_summary(const std::shared_ptr<vision_job>& job);

}  // namespace brave

// The device's sockets to look into, in socket order: used, empty and hunger >= skip_ready_check.
std::vector<std::shared_ptr<CSocket>> sockets_to_visual_check(const std::shared_ptr<CKaDevice>& device);
// Shoots each listed socket whose hunger is above skip_ready_check and posts its evaluation;
// returns the jobs posted, in order. Without a carried camera it raises the missing-part
// error before anything moves, and BE_GENERIC "the blocking pool is not running." when that
// pool was never started. Move and vision errors propagate.
std::vector<std::shared_ptr<brave::socket_job>> socket_visual_check_shots(
    const std::vector<std::shared_ptr<CSocket>>& sockets);

// Every used device's ready work started, then awaited in list order; BE_DEVICE for the first
// that did not get ready. Every socket's hunger is reset first.
void brave_device_empty_check();

// The two verdicts of one device, each BE_DEVICE {"device": tag, "info": "We failed to do empty
// socket check: " (translated) + detail}. Ready: unless the device's ready flag is up (after
// its worker), the detail "<socket>:[pass]; " or "<socket>:[fail]; " per ready-map entry, or
// the device's description for an empty map. Camera: the vision-ready map read (which empties
// it) and traced entry by entry; when some entry holds a text, the detail "<socket>:[pass]"
// per empty entry and "<socket>:[fail: [<text>]]; " per other.
void raise_unless_device_ready(const std::shared_ptr<CKaDevice>& device);
void raise_unless_vision_ready(const std::shared_ptr<CKaDevice>& device);

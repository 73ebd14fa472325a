#pragma once
// A tape output: programmed chips go into the empty pockets of a carrier tape that a take-up
// feeder advances onto a reel. The pockets open under the head are the medium's cells (one to
// four); the head fills them in cell order, and the tape moves on by the pockets filled at the
// end of a placing pass, or by one pocket mid-pass when every open pocket is full. The machine
// assembly creates one tape output (the I/O-stepped or the remote feeder, tag "TapeOut1") and
// holds it through a shared pointer; how the feeder steps is each feeder's own.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "media/feeder_steps.h"
#include "media/kio.h"

// The run's count of nozzles still holding a chip, asked after each placement. The engine
// installs it at start-up; unset, no nozzle counts as holding one.
void reelout_set_used_nozzles(std::function<int()> count);

class CTapeOut : public CKio {
 public:
  CTapeOut(const std::string& name, const std::string& tag);
  ~CTapeOut() override;

  // The option io_reelout_cell_number (1..4; a stored value outside raises "bad arguments.").
  int GetCellNo() override;
  // Describes the empty output reel: {"capacity": n}, {"reels": [{"qty": n}, ...]}, an
  // optional "use_capacity" (boolean, or an integer alone). Always ends with the counter event
  // when the text was parsed or was not JSON.
  void post(const std::string& js) override;
  int Open() override;
  void Close() override = 0;
  // Drops an outcome left from earlier advances, then requires the feeder to be ready.
  void Begin() override;
  void End() override;
  void eXchng() override;  // always BE_GENERIC asking to replace the reel
  // The cell at index pending_steps.
  std::shared_ptr<CSlot> Place_Current() override;
  void Place_Next(const std::shared_ptr<CSlot>& slot) override;
  int BeginPick() override;
  int BeginCellPick(int nozzle, const std::string& slot_name) override;
  int EndCellPick(int nozzle, const std::string& slot_name) override;
  int AfterCellPick(int nozzle, const std::string& slot_name) override;
  int EndPick() override;
  void Pick_Skip(const std::shared_ptr<CSlot>& slot) override;
  void Place_Skip(const std::shared_ptr<CSlot>& slot) override;
  // Moves out pockets left filled by a pass that ended early, with a warning.
  int BeginPlace() override;
  // Waits for the feeder and raises the failure of its last advance.
  int BeginCellPlace(int nozzle, const std::string& slot_name) override;
  // Advances one pocket when every cell is full and chips remain on the nozzles.
  int EndCellPlace(int nozzle, const std::string& slot_name) override;
  int AfterCellPlace(int nozzle, const std::string& slot_name) override;
  // Advances by pending_steps (also 0) and clears it.
  int EndPlace() override;

  // Non-zero when the feeder can take commands.
  virtual int IoReady() = 0;
  // Advances the tape by n pockets; may return before the tape has moved. n <= 0 moves nothing.
  virtual void Step(int n) = 0;
  // The outcome of the advances since the last call, cleared by reading: (true, "") when none
  // failed. Returns only once every advance asked for before the call has ended.
  virtual std::pair<bool, std::string> Last_Error() = 0;
  // Returns once every advance asked for before the call has ended; true when it could wait.
  virtual bool Wait() = 0;

  int pending_steps() const { return pending_steps_.load(); }
  void pending_steps_set(int n) { pending_steps_.store(n); }

 protected:
  // Step jobs, on the pool for jobs that wait through this medium's own strand: one at a time,
  // in the order asked. The job keeps the medium alive and lets nothing escape onto the pool's
  // worker (`on_failure` gets the text of anything `body` raises).
  void post_step_job(std::function<void()> body, std::function<void(const std::string&)> on_failure);
  // Returns once every step job posted before the call has ended (also one queued and not yet
  // running). Never waits for queued jobs once the pool has stopped (they would never run).
  void wait_step_jobs();
  // For a close, before the feeder is switched off: waits for the step jobs posted before it
  // (at most close_step_bound, past which it logs), so the chips placed move on with the tape,
  // then drops any job still queued, so that no advance switches the feeder after the close.
  void end_step_jobs();
  // Longer than an advance that fails on its ready wait, or on the remote feeder's request.
  static constexpr std::chrono::seconds close_step_bound{15};

 private:
  std::atomic<int32_t> pending_steps_{0};
  // A job runs only if no close came between its post and its start.
  feeder_closes closes_;
  feeder_steps steps_;
};

// The human-readable text of a caught failure: a botex's message, a standard exception's own
// message, nothing for anything else; `known` tells which.
std::string reelout_failure_text(std::exception_ptr e, bool* known = nullptr);

#pragma once
// The tape output whose take-up feeder is driven through the motion card's digital I/O: one
// output pulses it forward by one pocket, one input says it is ready again, one output powers
// it. Each advance runs as a job on the pool for jobs that wait, through the medium's own
// strand (one at a time, in order); the job makes the pulses, waits for the ready input,
// optionally has each pocket checked by the reel-out check service, moves the chips recorded
// in the pockets along with the tape, and keeps a failure for Last_Error.
// Created by the machine assembly as "TapeOut1/io".
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "media/kio_reelout.h"

// The reel-out check service's pair, asked after each step when `reelout_check_enabled`: wait
// for its next answer, then whether that answer is the expected one.
struct reelout_check_pair {
  std::function<std::string()> wait;
  std::function<bool()> match;
};

// Installs the pair the steps ask. The engine installs its own at start-up; unset, the wait is
// skipped and the match is false.
void reelout_io_set_check(std::function<std::string()> wait, std::function<bool()> match);

class CTapeOut_io : public CTapeOut {
 public:
  CTapeOut_io(const std::string& name, const std::string& tag);
  ~CTapeOut_io() override;

  // Powers the feeder on when it is off and clears a held failure.
  int Open() override;
  // Ends the advances asked for (CTapeOut::end_step_jobs), clears a held failure and powers the
  // feeder off when `reelout_poweroff` is "auto".
  void Close() override;
  int IoReady() override;  // the ready input
  // Throws "<tag> / Found a stepping error!" and the held text while a failure is held;
  // otherwise queues a job of n steps (none for n <= 0).
  void Step(int n) override;
  std::pair<bool, std::string> Last_Error() override;
  bool Wait() override;

  // Moves the pocket records one pocket on: the first cell's chip leaves, each following chip
  // moves into the cell before it, up to the first empty cell. Returns the parcel id that
  // left, or -1.
  virtual int64_t move_pocket_records();

 private:
  void run_steps(int n);
  void hold_failure(int code, const std::string& text);

  // Read by Step without a lock, written by the job with the text; atomic so that the unlocked
  // read is defined.
  std::atomic<int32_t> step_error_{0};
  // The failure's text, and the code with it, are written by a job while Step or Last_Error
  // may read them: a lock of their own, held for a copy only.
  mutable std::mutex text_mutex_;
  std::string step_error_text_;
};

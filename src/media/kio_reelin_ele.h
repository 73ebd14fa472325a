#pragma once
// The tape inputs whose feeder hangs on one digital output of the motion card: the air
// feeder (a pneumatic cylinder pulled back by switching the output off, pushed forward by
// switching it on) and the electric feeder (the output driven by the configured sequence
// of on, off and pauses in `reelin_steps`). The output is chosen by the tag: "TapeIn1" or
// "TapeIn2". The machine assembly creates two of one kind; a step runs on the pool for jobs
// that wait (core/blocking_service.h), so Step returns at once and Wait is where the pick
// waits for the tape.
//
// All feeders of one kind post their steps through one strand, so tape inputs 1 and 2 of a
// kind never step at once and each feeder's steps run in the order asked. Wait also waits for
// steps of its kind posted before it and not yet started: the run picks right after Wait, and
// a step still queued must not be overtaken. Once the pool has stopped, queued steps never run
// and Wait no longer waits for them.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "media/kio_reelin.h"

class CTapeIn_air : public CTapeIn {
 public:
  CTapeIn_air(const std::string& name, const std::string& tag);
  ~CTapeIn_air() override;

  // Posts one step (output off, pull time, on, push time) and returns 0.
  int Step() override;
  int Stop() override;    // output off
  void Wait() override;   // returns once the air steps posted before it have ended

  virtual void StepOn();
  virtual void StepOff();
  // The output's state read back: 1 on, 0 off.
  virtual int StepIsOn();

 protected:
  feeder_steps* step_queue() override;

 private:
  std::optional<int> output() const;
};

class CTapeIn_ele : public CTapeIn {
 public:
  CTapeIn_ele(const std::string& name, const std::string& tag);
  ~CTapeIn_ele() override;

  // Posts one run of the step sequence and returns 0.
  int Step() override;
  int Stop() override;  // changes nothing
  // Waits until the electric steps posted before it have ended, then until
  // `reelin_ele_wait_time` has passed since this feeder's last Step.
  void Wait() override;

  virtual void StepOn();
  virtual void StepOff();
  virtual bool StepIsOn();

 protected:
  feeder_steps* step_queue() override;

 private:
  std::optional<int> output() const;
  void run_sequence();

  // Written by Step and read by Wait, both on the caller's thread; steady, so a change of
  // the wall clock cannot stretch a Wait.
  std::chrono::steady_clock::time_point last_step_;
};

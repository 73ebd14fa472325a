#pragma once
// A tape input: chips arrive in the pockets of a carrier tape from a reel, and a feeder holds
// one pocket, the single cell "Cell1", at the pick position. The medium ties the feeder into
// the pick protocol: it waits for the feeder before the nozzles pick, steps it one pocket on
// for every chip taken and stops it when the medium is closed. The machine assembly creates
// the tape inputs (air, electric or remote feeder) and holds them through shared pointers;
// how a feeder steps, stops and waits is each feeder's own.
//
// A feeder's steps run on the pool for jobs that wait, after the pick that asked for them. The
// close ends them first, so that none switches the feeder or calls the card once the machine
// is released: the steps not yet started are dropped, the one in flight is waited for.
#include <chrono>
#include <functional>
#include <string>

#include "media/feeder_steps.h"
#include "media/kio.h"

class CTapeIn : public CKio {
 public:
  CTapeIn(const std::string& name, const std::string& tag);
  ~CTapeIn() override;

  // The option io_reelin_cell_number, which admits only 1 (any other stored value raises
  // its "bad arguments." error).
  int GetCellNo() override;
  // Describes the loaded reel: {"capacity": n} and/or {"reels": [{"qty": n}, ...]}, with an
  // optional boolean "use_capacity". Text that is not JSON is logged and changes nothing.
  void post(const std::string& js) override;
  int Open() override;
  // Drops this feeder's steps not yet started, waits for the steps posted on its strand before
  // the call (at most close_step_bound; a step still running then is logged), then stops the
  // feeder. Steps asked for after the close run again.
  void Close() override;
  void Begin() override;  // rewinds the pick cursor
  void End() override;
  // A tape input has no exchanger: always BE_GENERIC asking to replace the reel.
  void eXchng() override;
  int BeginCellPick(int nozzle, const std::string& slot_name) override;  // waits for the feeder
  int AfterCellPick(int nozzle, const std::string& slot_name) override;  // steps the feeder

  // Advances the tape by one pocket; a failure raises botex.
  virtual int Step() = 0;
  virtual int Stop() = 0;
  // Returns once the feeder is ready for the next pick.
  virtual void Wait() = 0;

  // How long a close waits for the steps in flight: longer than an air or electric step's
  // pauses and the remote feeder's request bound.
  static constexpr std::chrono::seconds close_step_bound{10};

 protected:
  // Posts one step of this feeder on `steps`; a close after the post drops it unless it has
  // started. The step must let nothing escape.
  void queue_step(feeder_steps& steps, std::function<void()> step);
  // The strand this feeder's steps go through, which Close waits for; none by default.
  virtual feeder_steps* step_queue();

 private:
  // A step runs only if no close came between its post and its start.
  feeder_closes closes_;
};

#pragma once
// A nozzle: one vacuum pick-up of the head. A pneumatic cylinder lowers and raises its tip, a
// suction valve and a blow-off (puff) valve work the air, a vacuum sensor tells whether the
// tip is closed by a chip and a home sensor whether the cylinder is up; on most models a
// rotation axis of the motion card turns the picked chip. The machine assembly makes the
// nozzles and their rotation axes and keeps them in the part registry; the head, the pick
// validation, the run and the actions drive them. A nozzle is also a positioned slot without a
// medium: it holds at most one chip, keeps its place on the head under "<name>.ord" and carries
// a second slot, "<name>_offset", for its offset from the head's reference point.
//
// Every digital channel is read from the configuration at each call. A simulated card
// ("fake") skips the extra waits and answers the vacuum queries with random draws.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/core/noncopyable.hpp>

#include "head/ka_head_clock.h"
#include "media/ka_slot.h"

// One rotation axis of the motion card, shared by the nozzles it turns. A rotation is a job
// run on the shared I/O service, so that the head's sideways travel and the turn overlap; the
// jobs of one axis run one at a time in the order they were asked for. A job whose axis is
// still moving polls it on a timer, holding no worker, and gives up (logged) once the axis has
// not come to rest within the rest bound. Always held by a shared pointer: a queued job keeps
// its axis alive.
class CRotateAxis : private boost::noncopyable, public std::enable_shared_from_this<CRotateAxis> {
 public:
  CRotateAxis(int axis, int ppt);
  virtual ~CRotateAxis();

  int axis() const { return axis_; }
  // Pulses for 360 degrees.
  int ppt() const { return ppt_; }

  // Asks for an absolute turn (degrees, 0 at the counter origin) and returns 0 at once; an
  // angle beyond ±180 degrees is logged and still turned to.
  int move_to(double angle);
  // The command counter in degrees; BE_COMIZOA when the card refuses.
  double angle();
  // Until the card reports the axis idle, at most the rest bound; BE_COMIZOA when the card
  // refuses, BE_GENERIC naming the axis when it does not come to rest.
  void wait();
  // Until no job of this axis is queued or running (the shared I/O service runs from boot to
  // shutdown). Returns at once once the service has stopped, since work queued then never runs.
  // BE_GENERIC naming the axis when no job has ended within the rest bound and a little more.
  void wait_jobs();
  // "rotation axis <n>", as the errors name it.
  std::string name() const;

  // How long a turn waits for its axis to come to rest: a turn takes well under a second.
  static constexpr std::chrono::milliseconds rest_bound{5000};

 private:
  struct jobs_t;
  // The job at the head of the queue, on the axis's strand.
  void pump();

  const int axis_;
  const int ppt_;
  std::shared_ptr<jobs_t> jobs_;
};

// One try of a rotation job, on an I/O worker: starts the move when the axis is idle and
// returns true, or returns false at once while it still moves. Card errors are logged, never
// thrown (a refused query counts as a moving axis).
bool _move_to_(int axis, double pulses);

// Serialises the axis shared by the two nozzles of machine code 23 (opening, the start of every
// rotation, each look at the axis while waiting for it); unused on other models. Taken after a
// nozzle's own lock, never across a wait.
extern std::mutex ka_nozzle_mutex;

class CKaNozzle : public CSlot_p {
 public:
  // name: "Nozzle1" to "Nozzle4" (any other name makes every I/O operation fail); axis may be
  // empty, then every rotation operation does nothing.
  CKaNozzle(const std::string& name, std::shared_ptr<CRotateAxis> axis);
  ~CKaNozzle() override;

  // The holder operations, then event SS_NONE on the nozzle's own signal; no medium to tell.
  void Load(int64_t id) override;
  int64_t Unload() override;
  // The nozzle's name, so its position key is "<name>.ord".
  std::string node_name() override;

  // Hooks for the model variant's nozzle; nothing here.
  virtual void conf_load();
  virtual int clamp_off(bool on);
  virtual int clamp_on(bool on);
  virtual bool clamp_released();

  // Drives the cylinder up (output 0) or down (output 1). With auto_delay, a drive that
  // follows a minute or more without one waits 500 ms more (held under the nozzle lock) so
  // the idle cylinder can move before the caller goes on.
  virtual int cylinder_up(bool up, bool auto_delay);
  virtual int cylinder_down(bool down, bool auto_delay);
  // The cylinder output reads back exactly 1 (driven down).
  virtual bool cylinder_output();
  // The home sensor is on (cylinder up, in position).
  virtual bool cylinder_sensor();

  // The turns; each does nothing without a rotation axis. rotate_home takes no lock and
  // rotate_by sets no speed.
  virtual void rotate_home();
  virtual int rotate_by(double delta);
  virtual int rotate_to(double angle);
  virtual int rotate_zero();
  // Until every turn asked for so far has been made and the axis is idle.
  virtual int rotate_wait();
  // Degrees; 0.0 without a rotation axis.
  virtual double angle();

  virtual bool is_sucked();
  virtual bool is_not_sucked();
  virtual bool is_suck_on();
  virtual bool is_puff_on();
  // Suction on and puff off; puff on and suction off; both off. The puff output is written
  // first.
  virtual int suck();
  virtual int puff();
  virtual int shut();

  // 0 to 3 for "Nozzle1" to "Nozzle4", -1 for any other name.
  int index() const;
  const std::string& name() const { return nozzle_name_; }
  CSlot_p& offset_slot() { return offset_; }
  const std::shared_ptr<CRotateAxis>& rotate_axis() const { return axis_; }
  // Switches the air off on a nozzle that holds no chip but has suction or puff on.
  void shut_if_empty();

 protected:
  // The nozzle lock: serialises the operations that drive this nozzle's outputs.
  std::mutex nozzle_mutex_;

 private:
  struct channels_t {
    int32_t suck, puff, cylinder, cylinder_sensor, air_sensor;
  };
  // This nozzle's channels from the configuration; BE_GENERIC "abnormal nozzle name." for a
  // name other than the four.
  channels_t channels() const;
  // The vacuum sensor, or a random draw on a simulated card.
  bool vacuum();
  void set_rotation_speed();
  // Under the nozzle lock: the rotation speed, then the turn.
  void turn_to(double angle);

  std::shared_ptr<CRotateAxis> axis_;
  std::string nozzle_name_;
  CSlot_p offset_;
  head_utc_time last_delayed_drive_;
};

// Opening a nozzle (the machine's Open, for every nozzle): loads its position and its offset,
// zeroes the rotation axis's command and feedback counters (so the present angle becomes 0)
// and sets the rotation speed. Returns 0; BE_COMIZOA when the card refuses.
int ka_nozzle_open(CKaNozzle& nozzle);

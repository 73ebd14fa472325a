#pragma once
// The pick-and-place head: the machine's one carriage on three linear axes (X, Y, Z, each a
// `CLinearAxis`) that carries the head camera and up to four vacuum nozzles. Every movement of
// the head, every pick and place, the homing of its axes and the height probe are operations of
// `CKaHead`. The machine assembly makes the nozzles, then the one head (shared, reached through
// ka_head()) with the machine's nozzle list, configures it (`Conf_Load`) and opens it (`Open`).
// The head is also a positioned slot without a medium, "Ref": its stored point is the head's
// reference point, kept under "Ref.ord". The model variant's head derives from it and replaces
// some of its virtual operations; everything else reaches the head through this interface.
//
// Z grows downward: 0 is the top of the travel.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/core/noncopyable.hpp>
#include <boost/function.hpp>
#include <boost/signals2/signal.hpp>

#include "core/ka_point.h"
#include "core/shared_slot.h"
#include "core/utils.h"
#include "head/ka_nozzle.h"
#include "media/ka_slot.h"
#include "motion/ka_motion.h"

// One linear axis of the head: its card axis number and the motor's pulses per turn and
// millimetres of travel per turn.
class CLinearAxis : private boost::noncopyable {
 public:
  CLinearAxis(int axis, int ppt, double pitch);
  virtual ~CLinearAxis();

  int axis() const { return axis_; }
  int ppt() const { return ppt_; }
  double pitch() const { return pitch_; }

  // Pulses × pitch ÷ ppt.
  double to_mm(double pulses) const;
  // trunc(ppt × mm ÷ pitch), handed to the card as a double. A result that is not finite or
  // lies outside the 32-bit int range (a NaN target, a pitch of 0) is refused with
  // BE_GENERIC "bad arguments." before anything is commanded.
  double to_pulses(double mm) const;

 private:
  const int axis_;
  const int ppt_;
  const double pitch_;
};

// The machine's nozzles in creation order; a nozzle's number is its index.
using ka_nozzle_list = std::vector<std::shared_ptr<CKaNozzle>>;
// A pick or place hook: (z, nozzle set, result list, the card's wait flag).
using ka_pp_hook = boost::function<void(double, const std::vector<int>&, std::vector<int>&, int)>;

// The head lock: a plain mutex that knows its owner, so that a second lock on the same thread
// fails with the resource-deadlock error instead of hanging.
class ka_head_mutex {
 public:
  void lock();
  void unlock();

 private:
  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};
};

// The head's position signals (millimetres, degrees), raised after its moves, the height
// probe and homing.
extern boost::signals2::signal<void(double)> sig_head_x;
extern boost::signals2::signal<void(double)> sig_head_y;
extern boost::signals2::signal<void(double)> sig_head_z;
extern boost::signals2::signal<void(double)> sig_head_r1;
extern boost::signals2::signal<void(double)> sig_head_r2;
extern boost::signals2::signal<void(double)> sig_head_r3;
extern boost::signals2::signal<void(double)> sig_head_r4;

class CKaHead : public CSlot_p, public std::enable_shared_from_this<CKaHead> {
 public:
  // Keeps its own copy of the machine's nozzle list, which stays as it is for the head's life.
  // Touches no hardware and no store.
  explicit CKaHead(ka_nozzle_list nozzles);
  ~CKaHead() override;

  // The positioned slot's operations come first and are kept; then, in this order:
  // Reloads the reference point "Ref.ord"; returns 0.
  virtual int Open();
  virtual int spare1();
  // The head's share of the run's enter and leave hooks; they never move the head.
  virtual void Begin();
  virtual void End();
  // Raises all nozzles and waits until every cylinder is home: 0, or -1 after the time-out.
  virtual int PrepareXYMove(std::chrono::milliseconds timeout);
  // The named positions, parsed from the configuration at every call (a new point each time).
  virtual ka_point_p dock_position();
  virtual ka_point_p zero_position();
  virtual ka_point_p maintenance_position();
  // The head's travel limit; its Z is the deepest reachable Z.
  virtual ka_point_p physical_limit();
  // The hook wrappers and the sequences behind them.
  virtual void pick_from_slot(double z, const std::vector<int>& nozzle_set, std::vector<int>& result, int wait);
  virtual void place_to_slot(double z, const std::vector<int>& nozzle_set, std::vector<int>& result, int wait);
  virtual void pick_from_socket(double z, const std::vector<int>& nozzle_set, std::vector<int>& result, int wait);
  virtual void place_to_socket(double z, const std::vector<int>& nozzle_set, std::vector<int>& result, int wait);
  virtual void real_pick_from_slot(double z, const std::vector<int>& nozzle_set, std::vector<int>& result,
                                   int wait);
  virtual void real_place_to_slot(double z, const std::vector<int>& nozzle_set, std::vector<int>& result,
                                  int wait);
  virtual void real_pick_from_socket(double z, const std::vector<int>& nozzle_set, std::vector<int>& result,
                                     int wait);
  virtual void real_place_to_socket(double z, const std::vector<int>& nozzle_set, std::vector<int>& result,
                                    int wait);
  // The height probe under one nozzle; target is not used by this head.
  virtual int auto_height(const ka_point_p& target, double z_limit, double& height, int nozzle);
  virtual int Pick(const std::shared_ptr<CSlot>& slot, const std::vector<int>& nozzle_set, std::vector<int>& result,
                   int wait);
  virtual int Place(const std::shared_ptr<CSlot>& slot, const std::vector<int>& nozzle_set,
                    std::vector<int>& result, int wait);
  // Lowers nozzle n without the auto delay; no head lock.
  virtual int nozzle_down(int nozzle);
  // The readiness guards; they never move anything.
  virtual bool servo_ready();
  virtual bool z_in_safe_zone();
  virtual bool nozzle_ready();
  // Makes the axes X, Y, Z from the configuration, then sets their speed patterns. A reader
  // on another thread keeps the axis it took until it is done with it.
  virtual void Conf_Load();

  // Positioning and jogs. Each holds the head lock for its whole run, the card's wait
  // included; a profile multiplies the move's speed pattern (speed, acceleration,
  // deceleration). Nothing is commanded while the machine is not safe.
  // Raises Z to zero_z, then puts the camera over p.
  int CameraTo(const ka_point_p& p, int wait, const triplet_t& profile);
  // Turns nozzle n for p's medium (zero for a plain point), then puts the nozzle over p moved by
  // offset; Z stays where it is.
  int NozzleTo(const ka_point_p& p, int n, const ka_point_t& offset, double angle_offset, const triplet_t& profile,
               int wait);
  // Raises Z to zero_z, then puts nozzle n over (xy[0], xy[1]) without turning it.
  void NozzleXYTo(const double xy[2], int n, const triplet_t& profile, int wait);
  // Z to z with the relative-move speed of Z.
  int ZTo(double& z);
  // Relative moves of one axis by d millimetres: no limit, no guard, no odometer. No lock:
  // reached from locked operations only.
  int move_x_by(double d);
  int move_y_by(double d);
  int move_z_by(double d);
  // The operator's jogs: steps longer than 1 mm run the readiness guards first.
  int do_x(double d);
  int do_y(double d);
  int do_x_reversed(double d);
  // Steps longer than 1 mm check servo, air and door only.
  int do_z(double d);

  // Homing: proves the machine may move, homes the rotation axis (on the models that home it
  // here), Z, then X and Y, logs the axis counters, sets the travel limits again and zeroes the
  // counters of X, Y and Z. 0, or botex; holds the head lock for the whole sequence.
  int HomeProbe();
  // Picks with or places from the nozzle set at the working height z (before the nozzles' Z
  // correction); result receives the nozzles that came up empty after a pick and is empty
  // after a place. All but PlaceToSlot run the readiness guards first.
  void PickFromSlot(double z, const std::vector<int>& nozzle_set, std::vector<int>& result);
  void PickFromSocket(double z, const std::vector<int>& nozzle_set, std::vector<int>& result);
  void PlaceToSlot(double z, const std::vector<int>& nozzle_set, std::vector<int>& result);
  void PlaceToSocket(double z, const std::vector<int>& nozzle_set, std::vector<int>& result);

  // Runs fn under the head lock; the lock is released also when fn throws. An empty fn throws
  // std::bad_function_call, a nested call on the same thread the resource-deadlock error.
  void with_lock(std::function<void()> fn);
  const ka_nozzle_list& nozzles() const { return nozzles_; }
  // Nozzle number n (0 to 3) of the list; BE_GENERIC "abnormal nozzle number." for a number
  // the head does not have.
  std::shared_ptr<CKaNozzle> nozzle_at(int n) const;

  // Readers take no lock and see the card's command counters at that instant.
  // Each non-null pointer receives its axis's position in millimetres; returns 0.
  int current_xyz(double* x, double* y, double* z);
  double get_x();
  double get_y();
  double get_z();
  // The angle of nozzle 1 to 4, or 0.0 when the head has no such nozzle.
  double get_r1();
  double get_r2();
  double get_r3();
  double get_r4();

 protected:
  // Which texts of the readiness guards go through the message catalogue.
  enum class guard_texts { all_translated, servo_translated };
  // Servo, door, air, Z safe zone, nozzle cylinders: the first that fails throws BE_GENERIC.
  // The caller holds the head lock.
  void readiness_guards(guard_texts texts);
  // The same checks in the same order, answering instead of raising: the sequences that report
  // a machine not ready by their result (-1) ask this.
  bool machine_ready();
  // One round of the height probe's checks while Z descends: Z at the limit (a limit that is not
  // a number counts as reached), door, air, servo; the untranslated text of the first that
  // fails, or nullptr.
  const char* probe_round_failure(double z_limit);
  // The height probe's failure: BE_GENERIC with the translated text.
  [[noreturn]] static void probe_failed(const char* text);
  // The absolute moves every positioning ends in; reached only with the head lock held.
  void _xy_to(const double xy[2], const triplet_t& profile, int wait);
  void _z_to(double z, int wait);
  // The seven position signals with the positions read now.
  void emit_positions();
  // The homing moves of HomeProbe, each followed until the card reports it done; the caller
  // holds the head lock.
  void probe_r();
  void probe_z();
  void probe_xy();
  // The axis as it is now, never null, kept alive for as long as the caller holds it; BE_GENERIC
  // when Conf_Load has not made the axes yet.
  std::shared_ptr<const CLinearAxis> axis_of(const shared_slot<const CLinearAxis>& axis) const;

  ka_head_mutex head_lock_;
  // Conf_Load replaces the axes while the position readers, which take no lock, convert with
  // them on other threads.
  shared_slot<const CLinearAxis> axis_x_;
  shared_slot<const CLinearAxis> axis_y_;
  shared_slot<const CLinearAxis> axis_z_;
  // Never changed after construction, so every thread reads it without a lock.
  const ka_nozzle_list nozzles_;
  ka_pp_hook pick_from_slot_hook;
  ka_pp_hook place_to_slot_hook;
  ka_pp_hook pick_from_socket_hook;
  ka_pp_hook place_to_socket_hook;

 private:
  double nozzle_angle(std::size_t n) const;
  // Servo, door, air and nozzle cylinders for homing: the first that fails throws its text.
  void homing_checks();
  // Starts a homing move and polls it until done, the readiness checks failing or the time-out.
  void run_probe(const std::function<int()>& start, const std::function<bool()>& done,
                 const std::vector<int>& axes, const char* timeout_text);
  // Binds both hooks of one direction from automatic_pick_place_mode.
  void bind_pick_hooks();
  void bind_place_hooks();
  // BE_GENERIC "abnormal nozzle number." for a number the head does not have.
  void check_nozzle_set(const std::vector<int>& nozzle_set) const;
  // The pick and place sequences of both kinds; the caller holds the head lock.
  void pick_sequence(const char* name, bool socket, double z, const std::vector<int>& nozzle_set,
                     std::vector<int>& result, int wait);
  void place_sequence(const char* name, bool socket, double z, const std::vector<int>& nozzle_set,
                      std::vector<int>& result, int wait);
  int move_by(const shared_slot<const CLinearAxis>& axis, speed_cfg_t speed, const triplet_t& profile, double d,
              boost::signals2::signal<void(double)>& signal);
};

// The Z correction of a nozzle set: the mean of its nozzles' entries of the option
// nozzle_z_offsets (a nozzle listed twice counts twice), 0 for an empty set. BE_GENERIC
// "unexpected position conf" when the option does not hold four numbers.
double ka_nozzles_z_offset(const std::vector<int>& nozzle_set);

// The command position of a card axis in pulses; BE_COMIZOA with the card's last error when
// the card refuses.
double ka_axis_position(int axis);

// How many of the axes in [first, last) have finished homing; BE_COMIZOA (after the card
// library has shown its last error) when the card refuses.
int64_t ka_homing_done_count(const int* first, const int* last);

// Throwing checks: true, or BE_GENERIC with the translated reason.
bool ka_ensure_servo();
bool ka_ensure_air();
bool ka_ensure_door();

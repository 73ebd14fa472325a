#pragma once
// The head and nozzle of the one-nozzle models. Their nozzle has no lift cylinder but a clamp,
// driven by one card output and watched by one input; their head lowers and raises the whole Z
// axis instead, and runs pick, place and height-probe sequences of its own, chosen by the machine
// code at every call (two sets, see variant_sequences_of). The model variant's machine build makes
// them and keeps them in the part registry; the base head's entry points (PickFromSlot …
// PlaceToSocket, the XY moves, the probes) reach the sequences and guards through the virtual
// operations replaced here.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "head/ka_head.h"
#include "head/ka_head_clock.h"
#include "head/ka_nozzle.h"

// The clamp nozzle. Every such nozzle reads the same two clamp keys (nozzle1_clamp_o,
// nozzle1_clamp_sensor_i), whatever its name; the cylinder operations are fixed answers, so that
// the base head's cylinder waits and guards pass at once.
class CKaNozzle_brellund : public CKaNozzle {
 public:
  // axis may be empty (no rotation).
  CKaNozzle_brellund(const std::string& name, std::shared_ptr<CRotateAxis> axis);
  ~CKaNozzle_brellund() override;

  // clamp_on(!on): clamp_off(true) switches the clamp output off.
  int clamp_off(bool on) override;
  // Writes on (1 or 0) to the clamp output under the nozzle lock; the card's answer is not
  // examined. Returns 0.
  int clamp_on(bool on) override;
  // The clamp sensor reads 1 and the clamp output does not read back 1; takes no lock.
  bool clamp_released() override;

  // No cylinder: nothing is written.
  int cylinder_up(bool up, bool auto_delay) override;
  int cylinder_down(bool down, bool auto_delay) override;
  bool cylinder_output() override;
  bool cylinder_sensor() override;
};

// The variant's waits, apart from the head module's own.
namespace tq02 {

// The head module's f_wait_for_bool on a copy of the conditions: polls every 10 ms until every
// condition yields `expected`, at most timeout_ms on the UTC wall clock; a time-out is only
// logged. On the simulated card it returns at once and calls nothing. Every condition is called
// in every round; an empty entry throws boost::bad_function_call.
void f_wait_for_bool(ka_conditions conditions, int timeout_ms, bool expected);
// f_wait_for_bool with expected true.
void wait_all_true(const ka_conditions& conditions, int timeout_ms);

}  // namespace tq02

class CKaHead_brellund : public CKaHead {
 public:
  explicit CKaHead_brellund(ka_nozzle_list nozzles);
  ~CKaHead_brellund() override;

  // The hooks run the machine code's sequence, or nothing on a code the variant does not build.
  // The socket hooks of the second set run the safe form for the layouts named in tq02_safe_pp.
  void real_pick_from_slot(double z, const std::vector<int>& nozzle_set, std::vector<int>& result,
                           int wait) override;
  void real_place_to_slot(double z, const std::vector<int>& nozzle_set, std::vector<int>& result,
                          int wait) override;
  void real_pick_from_socket(double z, const std::vector<int>& nozzle_set, std::vector<int>& result,
                             int wait) override;
  void real_place_to_socket(double z, const std::vector<int>& nozzle_set, std::vector<int>& result,
                            int wait) override;
  // The height probe of the code's set: 0 and out_z, -1 when the machine is not ready (nothing
  // moved), botex otherwise. 0 without doing anything on other codes. Takes the head lock.
  int auto_height(const ka_point_p& target, double z_limit, double& out_z, int nozzle) override;
  // Z to norm_z under the head lock; the index is not used. Returns 0.
  int nozzle_down(int nozzle) override;
  // Z no deeper than safe_z; only Z is read.
  bool z_in_safe_zone() override;
  // Every nozzle's clamp in position; the first that is not is logged.
  bool nozzle_ready() override;

  // Switches every clamp off, then waits until every clamp is in position: 0, or -1 after the
  // time-out (logged). No lock of its own.
  virtual int wait_nozzles_in_position(std::chrono::microseconds timeout);

 private:
  using nozzle_refs = std::vector<std::shared_ptr<CKaNozzle>>;

  // True when the layout label is one of tq02_safe_pp's words.
  bool safe_mode();

  void pick_from_slot_110(double z, const std::vector<int>& nozzles, std::vector<int>& failed, int wait);
  void pick_from_socket_110(double z, const std::vector<int>& nozzles, std::vector<int>& failed, int wait);
  void place_to_slot_110(double z, const std::vector<int>& nozzles, std::vector<int>& failed, int wait);
  void place_to_socket_110(double z, const std::vector<int>& nozzles, std::vector<int>& failed, int wait);
  void pick_from_slot_111(double z, const std::vector<int>& nozzles, std::vector<int>& failed, int wait);
  void pick_from_socket_111(double z, const std::vector<int>& nozzles, std::vector<int>& failed, int wait);
  void pick_from_socket_111_safe(double z, const std::vector<int>& nozzles, std::vector<int>& failed, int wait);
  void place_to_slot_111(double z, const std::vector<int>& nozzles, std::vector<int>& failed, int wait);
  void place_to_socket_111(double z, const std::vector<int>& nozzles, std::vector<int>& failed, int wait);
  void place_to_socket_111_safe(double z, const std::vector<int>& nozzles, std::vector<int>& failed, int wait);
  // Both forms of the second set's place into a socket: the safe one raises Z before the clamp
  // pre-check, the other after switching the clamps off.
  void place_to_socket_111_steps(double z, const std::vector<int>& nozzles, int wait, bool raise_first);

  // Building blocks of the sequences; the caller holds the head lock.
  nozzle_refs refs(const std::vector<int>& nozzles) const;
  void lower(double z, int wait);
  void lower_quiet(double z, int wait);
  void raise(int wait);
  void vacuum_check(const nozzle_refs& list, const std::vector<int>& nozzles, std::vector<int>& failed);

  int auto_height_110(const ka_point_p& target, double z_limit, double& out_z, int nozzle);
  int auto_height_111(const ka_point_p& target, double z_limit, double& out_z, int nozzle);
  int probe(bool first_set, const ka_point_p& target, double z_limit, double& out_z, int nozzle);
  void probe_retract_110(CKaNozzle& nozzle);
  void probe_retract_111(CKaNozzle& nozzle);
};

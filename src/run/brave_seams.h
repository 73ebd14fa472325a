#pragma once
// The operations the automatic run's body and cycle call but that are built elsewhere in the
// run module: the sixteen stop checks in the cycle's order, the device check, the production
// step, the socket overlap check, the start-up clean-up pair, the camera empty-socket check,
// the two operations the output road hands on: the placing of a nozzle's chip into the
// medium its result goes to, and the camera check of a device's emptied sockets, the
// placing of a carried chip into its destination socket, and the step's wait while every
// device is busy with its input and output stages.
// One process-wide table holds them; the body and the cycle reach each of them only through
// it, so the order of the checks lives once, as data. Its defaults are the named functions
// below. Tests put recording or raising stand-ins in and restore the table with
// brave_seams_scope; change it only while no run is on.
#include <array>
#include <functional>
#include <memory>
#include <string>

class CKaDevice;
class CKaNozzle;

struct brave_check_t {
  std::string name;
  std::function<void()> run;
};

struct brave_seams_t {
  // The stop checks, in the order every pass runs them.
  std::array<brave_check_t, 16> checks;
  std::function<void(const std::shared_ptr<CKaDevice>&)> check_device;
  std::function<void()> swing;
  std::function<void()> socket_overlap_check;
  std::function<void()> finish_pending_op;
  std::function<void()> mrproper;
  std::function<void()> camera_empty_check;
  std::function<void(const std::shared_ptr<CKaNozzle>&)> output_placeto_slot;
  std::function<void(const std::shared_ptr<CKaDevice>&)> f_socket_visual_check;
  std::function<void(const std::shared_ptr<CKaNozzle>&)> f_place_to_socket;
  // The production step's wait and its two stages.
  std::function<void()> wait_if_all_devices_busy;
  std::function<void()> from_input_to_device;
  std::function<void()> from_device_to_output;
};

// The table the run reads.
brave_seams_t& brave_seams();
// The table with every entry at its named function.
brave_seams_t brave_seams_defaults();

// Keeps a copy of the table and puts it back when it ends.
class brave_seams_scope {
 public:
  brave_seams_scope() : saved_(brave_seams()) {}
  ~brave_seams_scope() { brave_seams() = saved_; }
  brave_seams_scope(const brave_seams_scope&) = delete;
  brave_seams_scope& operator=(const brave_seams_scope&) = delete;

 private:
  brave_seams_t saved_;
};

// The stop checks. Each returns to let the cycle go on or raises to end the run.
void brave_check_user_stop();
void brave_check_job_done();
void brave_check_cleanup();
void brave_check_source_exchange();
void brave_check_ancillary_exchange();
void brave_check_sink_exchange();
void brave_check_ng_full();
void brave_check_autotray_exchange();
void brave_check_devices_disabled();
void brave_check_project_done();
void brave_check_session_done();
void brave_check_valid_sn();
void brave_check_inputs_disabled();
void brave_check_input_pickable();
void brave_check_nozzles_disabled();
void brave_check_ancillary_empty();

// BE_DEVICE {"device": tag, "info": description} for a device in use whose status is 0 (bad).
void brave_check_device(const std::shared_ptr<CKaDevice>& device);
// One production step.
void brave_swing();
// Raises when two sockets overlap or a socket sits badly.
void brave_socket_overlap_check();
// The camera's look into the empty sockets at a run start.
void brave_camera_empty_check();
// The name the vision side gives the same check.
inline void brave_vision_empty_check() { brave_camera_empty_check(); }
// Places the chip the nozzle carries into the medium its result code goes to (the output
// stage's file holds it). A nozzle without a chip is logged at error level and left alone.
void output_placeto_slot(const std::shared_ptr<CKaNozzle>& nozzle);
// The carried camera's look into the device's empty sockets that have gone hungry.
void f_socket_visual_check(const std::shared_ptr<CKaDevice>& device);

namespace brave {
// Places the nozzle's chip into its destination socket.
void f_place_to_socket(const std::shared_ptr<CKaNozzle>& nozzle);
// Chips left on the nozzles by the previous run delivered or forgotten.
void f_finish_pending_op();
// Devices still programming resumed, every other device set idle.
void f_mrproper();
}  // namespace brave

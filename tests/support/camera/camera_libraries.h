#pragma once
// Talks to the camera library stand-ins (libhvdailt.so, libgxiapi.so) that the bindings loaded:
// set-up, faults, delivery modes, state and journal. The control call is reached through the
// binding's own library handle, so the tests never hold a second reference to the library.
#include <chrono>
#include <optional>
#include <string>

#include <json/value.h>

// How long a GX grab waits for its frame in the tests: as long as a frame may take on a loaded
// machine, so that only a frame that never comes times a grab out.
std::chrono::milliseconds gx_frame_wait_long();

// While it lives, a GX grab waits the driver's own second: for a grab that is meant to time out.
struct gx_frame_wait_short {
  gx_frame_wait_short();
  ~gx_frame_wait_short();
  gx_frame_wait_short(const gx_frame_wait_short&) = delete;
  gx_frame_wait_short& operator=(const gx_frame_wait_short&) = delete;
};

// The same for an HV grab's wait for its snapshot: long in every test program that drives the
// stand-ins, the driver's own second while this lives (for a camera made silent).
struct hv_snap_wait_short {
  hv_snap_wait_short();
  ~hv_snap_wait_short();
  hv_snap_wait_short(const hv_snap_wait_short&) = delete;
  hv_snap_wait_short& operator=(const hv_snap_wait_short&) = delete;
};

// A folder of the stand-ins' fault files (sim/faults/fault_switch.h), named by
// KESTRANE_SIM_FAULTS while it lives (the earlier value back after it): set() makes or removes
// the file of a fault.
class fault_files {
 public:
  explicit fault_files(std::string folder);
  ~fault_files();
  fault_files(const fault_files&) = delete;
  fault_files& operator=(const fault_files&) = delete;
  void set(const std::string& name, bool on);

 private:
  std::string folder_;
  std::optional<std::string> saved_;
};

// Parses a JSON text; fails the test on bad JSON.
Json::Value camera_json(const std::string& text);

// Sends one control request; fails the test when the library refuses it (unless allowed).
Json::Value hv_control(const std::string& request_json, bool may_fail = false);
Json::Value gx_control(const std::string& request_json, bool may_fail = false);

// Loads the library through the binding and resets it with this set-up ("{}": the defaults).
// The GX library is also initialised (GXInitLib).
void hv_start(const std::string& config_json = "{}");
void gx_start(const std::string& config_json = "{}");

// The journal's records of one function ("" for all), in call order.
Json::Value hv_journal(const std::string& fn = "");
Json::Value gx_journal(const std::string& fn = "");

// Clears every cam:: binding the back-end choice made, so that no later test sees it.
void camera_unbind();

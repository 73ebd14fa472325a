#pragma once
// Talks to the camera library stand-ins (libhvdailt.so, libgxiapi.so) that the bindings loaded:
// set-up, faults, delivery modes, state and journal. The control call is reached through the
// binding's own library handle, so the tests never hold a second reference to the library.
#include <chrono>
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

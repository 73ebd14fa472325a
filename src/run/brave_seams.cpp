/*
 * Builds the table through which the run reaches its checks, stages and placing routines.
 * brave_seams_defaults fills a fresh table on each call and leaves the live one alone; brave_seams
 * hands out the single live one, which starts as such a copy.
 */
#include "run/brave_seams.h"

#include "run/brave_input_stage.h"
#include "run/brave_output_stage.h"
#include "run/brave_step_devices.h"

brave_seams_t brave_seams_defaults() {
  brave_seams_t t;
  // Row order is run order. The array has exactly 16 places: a seventeenth row does not compile,
  // while a missing one leaves an empty function at the end that throws when called.
  t.checks = {{
      {"brave_check_user_stop", &brave_check_user_stop},
      {"brave_check_job_done", &brave_check_job_done},
      {"brave_check_cleanup", &brave_check_cleanup},
      {"brave_check_source_exchange", &brave_check_source_exchange},
      {"brave_check_ancillary_exchange", &brave_check_ancillary_exchange},
      {"brave_check_sink_exchange", &brave_check_sink_exchange},
      {"brave_check_ng_full", &brave_check_ng_full},
      {"brave_check_autotray_exchange", &brave_check_autotray_exchange},
      {"brave_check_devices_disabled", &brave_check_devices_disabled},
      {"brave_check_project_done", &brave_check_project_done},
      {"brave_check_session_done", &brave_check_session_done},
      {"brave_check_valid_sn", &brave_check_valid_sn},
      {"brave_check_inputs_disabled", &brave_check_inputs_disabled},
      {"brave_check_input_pickable", &brave_check_input_pickable},
      {"brave_check_nozzles_disabled", &brave_check_nozzles_disabled},
      {"brave_check_ancillary_empty", &brave_check_ancillary_empty},
  }};
  t.check_device = &brave_check_device;
  t.swing = &brave_swing;
  t.socket_overlap_check = &brave_socket_overlap_check;
  t.finish_pending_op = &brave::f_finish_pending_op;
  t.mrproper = &brave::f_mrproper;
  t.camera_empty_check = &brave_camera_empty_check;
  t.output_placeto_slot = &output_placeto_slot;
  t.f_socket_visual_check = &f_socket_visual_check;
  t.f_place_to_socket = &brave::f_place_to_socket;
  t.wait_if_all_devices_busy = &wait_if_all_devices_busy;
  t.from_input_to_device = &from_input_to_device;
  t.from_device_to_output = &from_device_to_output;
  return t;
}

brave_seams_t& brave_seams() {
  // Built once, on the first call. Callers get a reference, so a replaced entry is seen by later
  // readers.
  static brave_seams_t table = brave_seams_defaults();
  return table;
}

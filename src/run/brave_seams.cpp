#include "run/brave_seams.h"

#include "config/config.h"
#include "core/botex.h"
#include "core/locale.h"
#include "device/ka_device.h"
#include "engine/bnw_counts.h"
#include "engine/bnw_engine.h"

brave_seams_t brave_seams_defaults() {
  brave_seams_t t;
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
  return t;
}

brave_seams_t& brave_seams() {
  static brave_seams_t table = brave_seams_defaults();
  return table;
}

// Interim bodies, until the stop checks and the production step are built: the first three
// checks raise only the end they give the run (the real ones also close the device tops and
// park the head first), the device check is whole, everything else returns at once.

void brave_check_user_stop() {
  if (bnw::bnw_semaphore.load() == BNW_PAUSE)
    BOTEX_THROW(BE_NONERROR, botex_info_json(translate("User requested a stop")));
}

void brave_check_job_done() {
  if (conf_automatic_use_job_check() && f_job_done() && f_devices_remnant() == 0)
    BOTEX_THROW(BE_NONERROR, botex_info_json(translate("Job done.")));
}

void brave_check_cleanup() {
  if (bnw::bnw_semaphore.load() == BNW_STOP && f_devices_remnant() == 0)
    BOTEX_THROW(BE_NONERROR, botex_info_json(translate("User requested a cleanup, and no ic inside devices.")));
}

void brave_check_source_exchange() {}
void brave_check_ancillary_exchange() {}
void brave_check_sink_exchange() {}
void brave_check_ng_full() {}
void brave_check_autotray_exchange() {}
void brave_check_devices_disabled() {}
void brave_check_project_done() {}
void brave_check_session_done() {}
void brave_check_valid_sn() {}
void brave_check_inputs_disabled() {}
void brave_check_input_pickable() {}
void brave_check_nozzles_disabled() {}
void brave_check_ancillary_empty() {}

void brave_check_device(const std::shared_ptr<CKaDevice>& device) {
  if (!device || !device->IsUsed() || device->GetDeviceStatus() != 0) return;
  Json::Value payload(Json::objectValue);
  payload["device"] = device->KioTag();
  payload["info"] = device->GetDeviceDescription();
  BOTEX_THROW(BE_DEVICE, payload);
}

void brave_swing() {}

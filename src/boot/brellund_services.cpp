#include <atomic>
#include <memory>

#include <boost/filesystem/operations.hpp>
#include <curl/curl.h>

#include "boot/brellund.h"
#include "boot/lifecycle_lock.h"
#include "boot/marker.h"
#include "config/settings_db.h"
#include "core/debug.h"
#include "core/machine_id.h"
#include "core/machine_models.h"
#include "core/paths.h"
#include "engine/bnw_timer.h"
#include "engine/kip.h"
#include "lua/scriptify.h"
#include "machine/ka_avatar.h"
#include "motion/api_comizoa.h"
#include "motion/fp0r.h"
#include "motion/fp0r_service.h"
#include "motion/ka_motion.h"
#include "motion/ka_motion_init.h"
#include "motion/mileage.h"
#include "records/botex_log.h"
#include "records/db_cv.h"
#include "records/db_s.h"
#include "records/job.h"
#include "records/parcel.h"
#include "records/project.h"
#include "records/session.h"
#include "vision/camera_back_end.h"
#include "vision/ka_vp.h"

namespace {

std::atomic<bool> services_up{false};
// Set when the bring-up starts the camera library for a "usb" camera; the shutdown releases it
// once.
std::atomic<bool> camera_library_started{false};

// The PLC a model has, by the kind of its clamps: the text PLC is served by a thread, the relay
// PLC is a link object, the others have none.
clamp_kind plc_kind() {
  const model_row* model = model_row_of(machine_code());
  return model ? model->clamps : clamp_kind::none;
}

}  // namespace

bool brellund_services_up() { return services_up.load(); }

void brellund_bootstrap() {
  std::lock_guard<std::recursive_mutex> lifecycle(brellund_lifecycle_mutex());
  scope_tracer tracer("brellund_bootstrap");
  if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) throw "curl_global_init() failure.";

  // The checkpoint timings of the previous run; a folder of that name fails here.
  const boost::filesystem::path perform = path_output() / "perform.csv";
  if (boost::filesystem::exists(boost::filesystem::symlink_status(perform))) boost::filesystem::remove(perform);

  comizoa_init();
  // Marked before the start: a library that loaded but refused to initialise is released too.
  if (camera_usb_mounted()) camera_library_started.store(true);
  camera_back_end_start();
  db_settings_init();
  kip_boot();
  db_s_init();
  // Before anything can make a parcel: a chip must never take the id of a stored one.
  parcel_init_next_id();
  db_cv_init();
  lua_init();
  job_open();
  project_open();
  session_open();
  BNW_EXCEPTION_LAST();
  motion_init();
  start_machine_safe_update();
  auto_probe_init();
  mileage::mileage_init();
  camera_back_end_probe();

  auto queue = std::make_shared<CProcQueue>(1, 100);
  ka_procqueue_set(queue);
  queue->start();

  switch (plc_kind()) {
    case clamp_kind::plc_text:
      fp0r_start_srv_for_tq05();
      break;
    case clamp_kind::plc_relay:
      fp0r_create_for_tq03();
      break;
    default:
      break;
  }

  marker_load();
  marker_init();
  services_up.store(true);
}

void brellund_shutdown() {
  std::lock_guard<std::recursive_mutex> lifecycle(brellund_lifecycle_mutex());
  scope_tracer tracer("brellund_shutdown");
  // From here on a reload finds no services to rebuild on.
  services_up.store(false);
  marker_uninit();

  switch (plc_kind()) {
    case clamp_kind::plc_text:
      fp0r_stop_srv_for_tq05();
      break;
    case clamp_kind::plc_relay:
      fp0r_destroy_for_tq03();
      break;
    default:
      break;
  }

  BOT_LOG(debug) << "releasing vision proc queue";
  if (auto queue = ka_procqueue()) {
    queue->stop();
    ka_procqueue_set(nullptr);
  }

  stop_machine_safe_update();
  motion_uninit();
  comizoa_uninit();
  lua_uninit();
  db_cv_uninit();
  db_s_uninit();
  db_settings_close();
  if (camera_library_started.exchange(false)) camera_back_end_stop();
}

/*
 * Builds the one-nozzle machine by putting its parts into the registry. The catalogue row of the
 * machine code decides the number of devices, the rotation axis and the fixed camera, while the
 * configuration decides on the fixer and the gate guard. The lists of nozzles, trays and devices
 * are fetched, extended and stored back, so a second run without a release in between would append
 * another nozzle and tray.
 */
#include "machine/ka_avatar_tq02.h"

#include <memory>
#include <string>
#include <utility>

#include "config/config.h"
#include "core/machine_id.h"
#include "core/machine_models.h"
#include "machine/ka_avatar_build.h"
#include "machine/ka_device_tq02.h"
#include "machine/ka_head_tq02.h"
#include "media/ka_stations.h"
#include "media/kio_trash_tray.h"
#include "motion/ka_alarm.h"
#include "head/ka_nozzle.h"
#include "vision/ka_carried_camera.h"
#include "vision/ka_fixed_camera.h"
#include "vision/ka_vision.h"

CKaAvatar_brellund::~CKaAvatar_brellund() = default;

int CKaAvatar_brellund::Create() {
  // A code without a catalogue row still builds: one device, a nozzle without rotation and no
  // fixed camera.
  const model_row* model = model_row_of(machine_code());
  const int device_count = model ? model->programmer_devices : 1;

  ka_alarm_set(std::make_shared<CBotAlarm>());
  std::shared_ptr<CRotateAxis> axis;
  if (model && model->nozzle_axes[0] >= 0)
    axis = std::make_shared<CRotateAxis>(model->nozzle_axes[0], conf_head_axis_r_ppt());
  auto nozzles = ka_nozzles();
  nozzles.push_back(std::make_shared<CKaNozzle_brellund>("Nozzle1", axis));
  ka_nozzles_set(nozzles);
  // The head keeps the nozzle list as it is now, so the nozzle comes first.
  ka_head_set(std::make_shared<CKaHead_brellund>(std::move(nozzles)));
  if (conf_fixer_used()) ka_fixer_set(std::make_shared<CKaFixer>());
  if (conf_gateguard_used()) ka_gateguard_set(std::make_shared<CKaGateguard>());
  auto trays = ka_trashtrays();
  trays.push_back(std::make_shared<CTrashTray>("NG1", "NG1"));
  ka_trashtrays_set(std::move(trays));
  ka_avatar_make_media(false, false);
  const auto sites = ka_sites();
  auto devices = ka_devices();
  // The smaller number wins: programmer_devices 4 with 2 sites makes 2 devices.
  for (int i = 0; i < device_count && i < static_cast<int>(sites.size()); ++i) {
    const std::string site = sites[i];
    devices.emplace(site, std::make_shared<CKaDevice_brellund>(site));
  }
  ka_devices_set(std::move(devices));
  if (model && model->fixed_camera) ka_fixed_camera_set(std::make_shared<CKaFixedCamera>());
  ka_carried_camera_set(std::make_shared<CKaCarriedCamera>());
  ka_vision_set(std::make_shared<CKaVision>());
  return 0;
}

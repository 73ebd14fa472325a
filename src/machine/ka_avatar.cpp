#include "machine/ka_avatar.h"

#include "core/machine_models.h"
#include "head/ka_head.h"
#include "head/ka_nozzle.h"
#include "media/ka_stations.h"
#include "media/kio_manual_tray.h"
#include "motion/ka_clamp.h"
#include "motion/ka_clamp_03.h"
#include "motion/ka_clamp_05.h"
#include "motion/ka_clamp_05e.h"
#include "options/kio_mode.h"
#include "options/options.h"

std::shared_ptr<CKaHead>& ka_head() {
  static std::shared_ptr<CKaHead> entry;
  return entry;
}

std::vector<std::shared_ptr<CKaNozzle>>& ka_nozzles() {
  static std::vector<std::shared_ptr<CKaNozzle>> entry;
  return entry;
}

std::shared_ptr<CKaVision>& ka_vision() {
  static std::shared_ptr<CKaVision> entry;
  return entry;
}

std::shared_ptr<CManualTray>& ka_tray() {
  static std::shared_ptr<CManualTray> entry;
  return entry;
}

uint32_t ka_machine_io_mode() { return kio_mode_parse(options_get_machine_io()); }

std::shared_ptr<CKaCamera>& ka_carried_camera() {
  static std::shared_ptr<CKaCamera> entry;
  return entry;
}

std::shared_ptr<CKaCamera>& ka_fixed_camera() {
  static std::shared_ptr<CKaCamera> entry;
  return entry;
}

std::shared_ptr<CKaFixer>& ka_fixer() {
  static std::shared_ptr<CKaFixer> entry;
  return entry;
}

std::shared_ptr<CKaGateguard>& ka_gateguard() {
  static std::shared_ptr<CKaGateguard> entry;
  return entry;
}

std::map<std::string, std::shared_ptr<CKaClamp>>& ka_clamps() {
  static std::map<std::string, std::shared_ptr<CKaClamp>> entry;
  return entry;
}

std::map<std::string, std::shared_ptr<CKaClamp>> ka_clamps_make(int machine_code) {
  static const char* const sites[] = {"A1", "A2", "B1", "B2", "C1", "C2", "D1", "D2"};
  std::map<std::string, std::shared_ptr<CKaClamp>> clamps;
  auto add = [&](int count, auto make) {
    for (int i = 0; i < count; ++i) clamps[sites[i]] = make(std::string("Clamp_") + sites[i]);
  };
  const model_row* model = model_row_of(machine_code);
  if (!model) return clamps;
  switch (model->clamps) {
    case clamp_kind::plc_text:
      add(model->sites, [](const std::string& n) { return std::make_shared<CKaClamp_05>(n); });
      break;
    case clamp_kind::plc_relay:
      add(model->sites, [](const std::string& n) { return std::make_shared<CKaClamp_03>(n); });
      break;
    case clamp_kind::card_output:
      add(model->sites, [](const std::string& n) { return std::make_shared<CKaClamp_05e>(n); });
      break;
    case clamp_kind::none:
      break;
  }
  return clamps;
}

#include "machine/ka_avatar.h"

#include "head/ka_head.h"
#include "head/ka_nozzle.h"
#include "motion/fp0r.h"
#include "motion/ka_clamp.h"
#include "motion/ka_clamp_03.h"
#include "motion/ka_clamp_05.h"
#include "motion/ka_clamp_05e.h"

std::shared_ptr<CKaHead>& ka_head() {
  static std::shared_ptr<CKaHead> entry;
  return entry;
}

std::vector<std::shared_ptr<CKaNozzle>>& ka_nozzles() {
  static std::vector<std::shared_ptr<CKaNozzle>> entry;
  return entry;
}

std::shared_ptr<CFP0R>& ka_fp0r() {
  static std::shared_ptr<CFP0R> entry;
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
  switch (machine_code) {
    case 22:
    case 30:
    case 31:
      add(8, [](const std::string& n) { return std::make_shared<CKaClamp_05>(n); });
      break;
    case 25:
      add(6, [](const std::string& n) { return std::make_shared<CKaClamp_05>(n); });
      break;
    case 6:
      add(8, [](const std::string& n) { return std::make_shared<CKaClamp_03>(n); });
      break;
    case 23:
    case 24:
      add(4, [](const std::string& n) { return std::make_shared<CKaClamp_05e>(n); });
      break;
    default:
      break;
  }
  return clamps;
}

#include "vision/ka_vision.h"

#include <array>

#include "core/botex.h"

boost::signals2::signal<void(CKaVision::SCENARIO)> vision_scenario_sig;

namespace {

constexpr std::array<const char*, 11> kNames = {"none",        "ng_corner",  "rally_point", "identity",
                                                "footprint",   "socket_cell", "input_cell",  "output_cell",
                                                "ref_point",   "bare_nozzle", "cpk_mark"};

bool valid(int scenario) { return scenario >= 0 && scenario < static_cast<int>(kNames.size()); }

}  // namespace

std::string scenario_name(int scenario) { return valid(scenario) ? kNames[scenario] : ""; }

CKaVision::CKaVision() = default;

CKaVision::~CKaVision() = default;

int CKaVision::Activate(int scenario) {
  std::lock_guard<std::mutex> lock(op_mutex);
  Reset();
  UseScenario(scenario);
  return 0;
}

int CKaVision::Mute() {
  std::lock_guard<std::mutex> lock(op_mutex);
  UseScenario(none);
  Reset();
  return 0;
}

std::string CKaVision::scenario_text_now() {
  std::lock_guard<std::mutex> lock(op_mutex);
  return scenario_text;
}

void CKaVision::UseScenario(int scenario) {
  if (!valid(scenario)) BOTEX_THROW(BE_GENERIC, botex_info_json("no such scenario"));
  scenario_text = kNames[scenario];
  vision_scenario_sig(static_cast<SCENARIO>(scenario));
}

void CKaVision::Reset() { scenario_text = "N/A"; }

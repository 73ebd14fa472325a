#include "motion/ka_clamp_05e.h"

#include <map>

#include "config/config.h"
#include "motion/api_comizoa.h"

namespace {

// The configuration key of each wired clamp's output channel.
const std::map<std::string, int32_t (*)()>& clamp_outputs() {
  static const std::map<std::string, int32_t (*)()> outputs = {
      {"Clamp_A1", conf_clamp_a1_clamp_o},
      {"Clamp_A2", conf_clamp_a2_clamp_o},
      {"Clamp_B1", conf_clamp_b1_clamp_o},
      {"Clamp_B2", conf_clamp_b2_clamp_o},
  };
  return outputs;
}

}  // namespace

CKaClamp_05e::CKaClamp_05e(const std::string& name) : CKaClamp(name) {
  auto it = clamp_outputs().find(name);
  if (it == clamp_outputs().end()) return;
  const int32_t channel = it->second();
  // The entry points are read at each call: a copy taken here would outlive the card's release.
  put_ = [channel](int32_t value) { return _cmmDoPutOne(channel, value); };
  get_ = [channel](int32_t* value) { return _cmmDoGetOne(channel, value); };
}

int CKaClamp_05e::Connect() { return 0; }
int CKaClamp_05e::Disconnect() { return 0; }

void CKaClamp_05e::Switch(bool on) {
  int32_t value = 0;
  get_(&value);
  if (on == (value == 1)) return;
  put_(on ? 1 : 0);
  Settle(on);
}

bool CKaClamp_05e::State() {
  Wait();
  int32_t value = 0;
  get_(&value);
  return value == 1;
}

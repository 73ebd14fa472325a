#include "motion/ka_clamp.h"

#include <atomic>

CKaClamp::~CKaClamp() = default;

int CKaClamp::Connect() { return 0; }

std::map<std::string, int>& ka_clamp_index() {
  static std::map<std::string, int> index = {
      {"Clamp_A1", 1}, {"Clamp_B1", 2}, {"Clamp_C1", 3}, {"Clamp_D1", 4},
      {"Clamp_A2", 5}, {"Clamp_B2", 6}, {"Clamp_C2", 7}, {"Clamp_D2", 8},
  };
  return index;
}

namespace {
std::atomic<int64_t> on_wait{2000};
std::atomic<int64_t> off_wait{2000};
}  // namespace

int64_t ka_clamp_on_wait() { return on_wait; }
int64_t ka_clamp_off_wait() { return off_wait; }

void ka_clamp_set_waits(int64_t on_ms, int64_t off_ms) {
  on_wait = on_ms < 0 ? 0 : on_ms;
  off_wait = off_ms < 0 ? 0 : off_ms;
}

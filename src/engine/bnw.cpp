#include "engine/bnw.h"

#include <cstdint>

#include "head/ka_nozzle.h"
#include "machine/ka_avatar.h"
#include "options/kio_mode.h"

bool is_tray_as_trash() {
  const uint32_t mode = ka_machine_io_mode();
  const uint32_t input = mode & 0xffffu;
  const uint32_t output = mode & 0xffff0000u;
  return input != KIO_IN_TRAY && output != KIO_OUT_TRAY && ka_tray() != nullptr;
}

int f_count_used_nozzles() {
  int used = 0;
  for (const auto& nozzle : ka_nozzles())
    if (nozzle && nozzle->Payload()) ++used;
  return used;
}

bnw_engine_lock_t& bnw_engine_lock() {
  static bnw_engine_lock_t lock;
  return lock;
}

bool qubel_busy_p() { return bnw_engine_lock().held(); }

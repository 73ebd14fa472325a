#include "engine/bnw.h"

#include <cstdint>

#include "machine/ka_avatar.h"
#include "options/kio_mode.h"

bool is_tray_as_trash() {
  const uint32_t mode = ka_machine_io_mode();
  const uint32_t input = mode & 0xffffu;
  const uint32_t output = mode & 0xffff0000u;
  return input != KIO_IN_TRAY && output != KIO_OUT_TRAY && ka_tray() != nullptr;
}

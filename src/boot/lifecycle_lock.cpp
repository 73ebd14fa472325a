/*
 * Hands out one process-wide mutex, built on the first call.
 */
#include "boot/lifecycle_lock.h"

std::recursive_mutex& brellund_lifecycle_mutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

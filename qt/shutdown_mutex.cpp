/*
 * Built on first use; not recursive, so relocking it deadlocks its holder.
 */
#include "shutdown_mutex.h"

#include <QMutex>

QMutex& shutdown_mutex() {
  static QMutex mutex;
  return mutex;
}

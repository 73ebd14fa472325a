#include "qml_objects.h"

#include <QMutex>
#include <QMutexLocker>

#include "boot/boot.h"
#include "boot/qubel.h"
#include "core/debug.h"
#include "shutdown_mutex.h"

// The machine object, the proxy and the other objects of the pages come with the pages; until
// then the interface has only the properties the main program sets.
void qml_objects_create_machine() {}

void qml_objects_create() {}

void qml_objects_register(QQmlApplicationEngine&) {}

void qml_machine_uninit() {
  QMutexLocker lock(&shutdown_mutex());
  // The interface's own release may have run already; the pair then finds nothing left. What
  // fails here is logged and the program goes on to its end.
  if (auto failure = run_safely(qubel_uninit_pair)) BOT_LOG(error) << *failure;
}

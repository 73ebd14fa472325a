#include "qml_objects.h"

#include <QMutex>
#include <QMutexLocker>

#include "shutdown_mutex.h"

// The machine object, the proxy and the other objects of the pages come with the pages; until
// then the interface has only the properties the main program sets.
void qml_objects_create_machine() {}

void qml_objects_create() {}

void qml_objects_register(QQmlApplicationEngine&) {}

void qml_machine_uninit() {
  QMutexLocker lock(&shutdown_mutex());
  // The release pair of the machine goes here; taken under the mutex all the same, so a pool
  // task releasing the machine is waited for.
}

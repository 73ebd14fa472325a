#pragma once
// The objects the user interface reaches, registered with the QML engine in three places of the
// start-up: the machine object right after the boot, the others once the Qt log is up (with the
// proxy pointer and the connections of the end of the initialisation), and their context
// properties and image providers once the engine exists.
#include <array>

class QQmlApplicationEngine;
class QkDevice;

void qml_objects_create_machine();
void qml_objects_create();
// The context properties the main program does not set itself, and the image providers.
void qml_objects_register(QQmlApplicationEngine& engine);
// The eight device sites, "A1" to "D2", once created.
std::array<QkDevice*, 8> qml_objects_devices();
// The machine's uninitialisation pair, run under the shutdown mutex.
void qml_machine_uninit();

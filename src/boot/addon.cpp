#include "boot/addon.h"

#include <stdexcept>

// Placeholder bodies until the add-on's start and stop are written.
void qubel_start_addon() { throw std::logic_error("add-on start not built yet"); }
void qubel_stop_addon() {}

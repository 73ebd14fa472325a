#pragma once
// The service probe: early in the bootstrap the machine asks the operating system's service
// manager for the status of its companion service "kip". Only a manager that refuses the
// connection fails the bootstrap; the service's status is not used. Linux has no such manager:
// the stand-in connects always, and tests install one that refuses.
#include <functional>

// Raises botex BE_GENERIC "NULL == schSCManager" when the service manager cannot be opened.
void kip_boot();

// Replaces the opening of the service manager (true: opened); empty brings back the stand-in
// that always opens.
void kip_set_manager_open(std::function<bool()> open);

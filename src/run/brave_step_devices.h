#pragma once
// The production step's device side: whether an idle device starts its programming run now,
// the table of when each device run was started, and the engine's wait while every device is
// busy. Engine thread only.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

class CKaDevice;

// When the run decision started a device's run. The decision writes flag 0 only; the readers of
// the table give other values their meaning.
struct brave_device_run_start_t {
  uint8_t flag = 0;
  std::chrono::steady_clock::time_point start;
};

// Device name (KioName) -> its last run start.
extern std::map<std::string, brave_device_run_start_t> brave_device_run_start;

// Starts the device's run when one is due. A running device is left alone; a device in any
// status but idle or finished ends the run with BE_DEVICE {"device": tag, "info": description}.
// Each reason that decides is logged at debug level after the device's tag.
void f_run_if_available(const std::shared_ptr<CKaDevice>& device);

// While no device of io_devices can take or give chips, parks the engine at the run's hand-over
// point until the next device status write, so device-side work may use the head meanwhile.
// Returns at once when some device can take or give chips. A pause or stop request ends the
// wait too; the program's quit (quit_stop) ends it as a pause request, which it then is for the
// run. After a pause the engine does not park; a stop parks, for its devices to empty.
void wait_if_all_devices_busy();

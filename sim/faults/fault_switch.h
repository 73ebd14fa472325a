#pragma once
// Faults that a test switches on and off from outside a stand-in's process, while the program
// runs on it: the fault `name` is on while the file `name` exists in the folder that
// KESTRANE_SIM_FAULTS names (no variable: every fault is off). The launcher and the program pass
// the variable on to every stand-in, so one test can make several peers misbehave at once, at the
// moment it chooses, with no control channel of their own. A stand-in looks at the file at each
// exchange (a stat, cheap next to the exchange itself).
//
// The names the stand-ins know:
//   plc-silent        the PLC stand-in reads every command and answers none
//   plc-deaf          the PLC stand-in stops reading its line, so the program's writes stall
//   plc-stray         the PLC stand-in sends stray bytes at random moments, between and during
//                     its answers
//   camera-silent     every grab of both camera stand-ins waits, never answering, until the file
//                     goes (camera-<sn>-silent: only the device with that serial number)
//   vision-silent     the matching service takes each request and never answers it
//   device-silent     the device application takes each request and never answers it
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

namespace simfault {

inline constexpr const char* folder_variable = "KESTRANE_SIM_FAULTS";

// Whether the fault is on now.
inline bool on(std::string_view name) {
  const char* folder = std::getenv(folder_variable);
  if (folder == nullptr || *folder == '\0') return false;
  std::string path(folder);
  path += '/';
  path += name;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Waits while the fault is on, looking every 10 ms, or until stop() holds; says whether the
// fault had been on at all. A stand-in that goes silent this way starts answering again when
// the file goes, and its own shut-down (stop) never waits on the test.
template <class Stop>
bool wait_while_on(std::string_view name, Stop stop) {
  bool was_on = false;
  while (on(name) && !stop()) {
    was_on = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return was_on;
}

}  // namespace simfault

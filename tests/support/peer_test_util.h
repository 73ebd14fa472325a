#pragma once
// Small helpers of the tests that run the peers' stand-in in-process: a scripted answer of raw
// bytes, and the fault switches a test turns on and off from outside a stand-in.
#include <cstdio>
#include <fstream>
#include <string>

#include <boost/filesystem.hpp>

#include "fault_switch.h"
#include "peer_sim.h"
#include "support/test_env.h"

namespace peer_test {

// An answer that sends exactly these bytes.
inline peersim::answer reply(const std::string& bytes) {
  peersim::answer a;
  a.body = bytes;
  return a;
}

// The fault switches' folder for the test's time: a folder of its own named by
// KESTRANE_SIM_FAULTS, where on() and off() make and remove a fault's file.
class fault_switches {
 public:
  explicit fault_switches(const boost::filesystem::path& folder) : folder_(folder) {
    boost::filesystem::create_directories(folder_);
    env_.set(simfault::folder_variable, folder_.string());
  }
  void on(const std::string& name) const { std::ofstream(file(name)) << name << "\n"; }
  void off(const std::string& name) const { std::remove(file(name).c_str()); }

 private:
  std::string file(const std::string& name) const { return (folder_ / name).string(); }
  boost::filesystem::path folder_;
  scoped_env env_;
};

}  // namespace peer_test

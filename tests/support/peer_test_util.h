#pragma once
// Small helpers of the tests that run the peers' stand-in in-process: a scripted answer of raw
// bytes.
#include <string>

#include "peer_sim.h"

namespace peer_test {

// An answer that sends exactly these bytes.
inline peersim::answer reply(const std::string& bytes) {
  peersim::answer a;
  a.body = bytes;
  return a;
}

}  // namespace peer_test

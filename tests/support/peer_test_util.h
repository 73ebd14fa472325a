#pragma once
// Small helpers of the tests that run the peers' stand-in in-process: a scripted answer of raw
// bytes, and a JSON text read for a script or a control request.
#include <string>

#include <gtest/gtest.h>
#include <json/value.h>

#include "core/json_utils.h"
#include "peer_sim.h"

namespace peer_test {

// An answer that sends exactly these bytes.
inline peersim::answer reply(const std::string& bytes) {
  peersim::answer a;
  a.body = bytes;
  return a;
}

// The JSON value of a text the test wrote itself: a text that does not parse fails the test.
inline Json::Value parse(const std::string& text) {
  Json::Value v;
  EXPECT_TRUE(json_parse(text, v)) << text;
  return v;
}

}  // namespace peer_test

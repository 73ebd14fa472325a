#pragma once
// Shared by the query tests: parameters as a script passes them and the payload of an envelope.
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <json/value.h>

#include "core/json_utils.h"

namespace querys_test {

using param = std::optional<std::string>;
inline const param none;

// The payload of an envelope, after checking its "ack".
inline Json::Value payload_of(const std::string& envelope) {
  Json::Value v;
  EXPECT_TRUE(json_parse(envelope, v)) << envelope;
  EXPECT_EQ(v["ack"], 0) << envelope;
  return v["payload"];
}

}  // namespace querys_test

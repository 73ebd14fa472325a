#pragma once
// The JSON value of a text the test wrote itself.
#include <string>

#include <gtest/gtest.h>
#include <json/value.h>

#include "core/json_utils.h"

// A text that does not parse fails the test (and gives a null value).
inline Json::Value parse_json(const std::string& text) {
  Json::Value v;
  EXPECT_TRUE(json_parse(text, v)) << text;
  return v;
}

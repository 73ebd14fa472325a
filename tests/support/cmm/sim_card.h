#pragma once
// Talks to the card library stand-in that the binding loaded: set-up, faults, journal.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

// Sends one control request; fails the test when the card refuses it (unless allowed).
Json::Value card_control(const Json::Value& request, bool may_fail = false);
Json::Value card_control_text(const std::string& request_json, bool may_fail = false);

// Loads the stand-in through the program's binding, resets it with this set-up and opens
// the device. A failure when the card refuses the set-up or does not open: callers assert on
// it (ASSERT_TRUE(card_start(...))), so a test never goes on without its card.
[[nodiscard]] testing::AssertionResult card_start(const std::string& config_json);

// The journal's records of one entry point, in call order (the card keeps each entry point's
// last calls apart, so the polls of a wait never push out the commands a test looks for).
Json::Value card_journal(const std::string& entry);

// One output switch the card journalled: channel, new state, microseconds since the card loaded.
struct put_t {
  int channel;
  int state;
  int64_t t_us;
};
// Every cmmDoPutOne call, in call order.
std::vector<put_t> card_puts();

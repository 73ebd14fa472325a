#pragma once
// The event journal: production events appended to table `event`, never read back.
#include <cstdint>
#include <string>

#include <json/value.h>

// when: seconds since 1970 UTC. Raises BE_SQLITE when the row is refused.
void log_event(const std::string& event, const std::string& type, int64_t when, const std::string& from,
               const Json::Value& info, const Json::Value& environment);

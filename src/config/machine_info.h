#pragma once
// Who made the machine and which model it is, as one small JSON object.
#include <string>
#include <json/value.h>

// The configured manufacturer text (configuration key vendor).
std::string machine_vendor();
// {"by","date","distributor","manufacturer","model"}; fails like machine_model() when the
// machine code has no model.
Json::Value machine_info_json();
std::string machine_info_s();

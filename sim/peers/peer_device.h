#pragma once
// The device application module of the peers' stand-in (kind "device"): what tests and the
// stand-in program use of it beyond the core's scripts.
#include <cstdint>

#include <json/value.h>

namespace peersim {

// Sends the device module on 127.0.0.1:<port> its settings (POST "/sim/device"; the members
// are listed at the module's `configure`): socket keys, sequences and default replies per
// site. Throws std::invalid_argument when the module refuses them, a Boost system error when
// it cannot be reached.
void device_configure(uint16_t port, const Json::Value& settings);

}  // namespace peersim

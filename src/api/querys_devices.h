#pragma once
// What the programmer devices and the device application client already hold: a site's
// status, use, sockets and adapter usage, and the timing tables of the client's exchanges.
// None of them sends a request or changes anything. The device_ queries refuse with
// BE_GENERIC "need device." without a name and "wrong device." for a name that is no site.
#include <json/value.h>

#include <optional>
#include <string>

// Null for every known device.
Json::Value qry_device_conf(const std::optional<std::string>& name);
Json::Value qry_device_info(const std::optional<std::string>& name);
// The adapter usage the device last read, null before it read any.
Json::Value qry_device_hwinfo(const std::optional<std::string>& name);
// The stored status (2 when none was stored).
Json::Value qry_device_status(const std::optional<std::string>& name);
// The device's in-use flag.
Json::Value qry_device_used(const std::optional<std::string>& name);
// Per socket {"active", "used", "last_result"} and, holding a chip, "payload" {"id", "code"};
// null for a device without sockets.
Json::Value qry_device_opinfo(const std::optional<std::string>& name);

// {"site_status", "site_info", "site_run", "site_ready", "site_ready_to_run"}: each site's
// exchanges oldest first as [began, sent, answered] in ms since the epoch; a table without
// sites, or a site without exchanges, is null.
Json::Value qry_profiler_info();

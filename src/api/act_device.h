#pragma once
// Working the programmer devices by hand, apart from the production run: the machine's own
// device objects by site name (device_*), and one request each straight to the device
// application through a client of the action's own (ngd_*). Every refusal of the fields comes
// before anything is changed or sent.
#include <json/value.h>

#include <memory>
#include <optional>
#include <string>

class CKaDevice;

// The device of a site name, held for the caller, from a copy of the registry: BE_GENERIC
// "need device." without a name, "wrong device." for a name that is no key exactly (an empty
// one and any name before the machine exists included).
std::shared_ptr<CKaDevice> api_device_named(const std::optional<std::string>& name);

// Without a name, every device's hardware information in site name order (each device skips
// itself while it runs or its worker is busy); with one, that device's. True.
Json::Value act_device_hwinfo(const std::optional<std::string>& name);
// Starts the device's ready worker or a run (no options); true without waiting for it.
Json::Value act_device_ready(const std::optional<std::string>& name);
Json::Value act_device_run(const std::optional<std::string>& name);
// The stored device status.
Json::Value act_device_status(const std::optional<std::string>& name);
// The device's termination, which stops nothing; true.
Json::Value act_device_term(const std::optional<std::string>& name);
// A worker that waits for a run already going, when the device is marked running and holds
// none; true.
Json::Value act_device_wait(const std::optional<std::string>& name);

// The device application's answers. "name" is required ("need device.") except by ngd_hwinfo,
// where its absence asks the application as a whole; ngd_conf, ngd_info and ngd_valid never
// send it. "op" and "mask" are read as C reads an int ("need op.", "need mask." when absent);
// a number outside 32 bits is refused with "wrong op." / "wrong mask." before the request. A
// site name (all but ngd_conf, ngd_info and ngd_valid) that is not one of the model's sites is
// refused with "wrong device.", after the checks for absent fields.
Json::Value act_ngd_conf(const std::optional<std::string>& name);
Json::Value act_ngd_hwinfo(const std::optional<std::string>& name);
Json::Value act_ngd_info(const std::optional<std::string>& name);
Json::Value act_ngd_opinfo(const std::optional<std::string>& name);
Json::Value act_ngd_ready(const std::optional<std::string>& name, const std::optional<std::string>& mask);
// The parsed "option" goes to the client, which does not send it.
Json::Value act_ngd_run(const std::optional<std::string>& name, const std::optional<std::string>& op,
                        const std::optional<std::string>& mask, const std::optional<std::string>& option);
Json::Value act_ngd_status(const std::optional<std::string>& name);
Json::Value act_ngd_term(const std::optional<std::string>& name);
Json::Value act_ngd_valid(const std::optional<std::string>& name);

/*
 * Answers questions about the devices from what their objects already hold. Each device_ query
 * resolves its name through api_device_named, which ends the query for a missing or unknown name,
 * and then reads from the device it got. The profiler query names no device and works on a copy of
 * the timing tables.
 */
#include "api/querys_devices.h"

#include <cstdint>

#include "api/act_device.h"
#include "device/idevice.h"
#include "device/ka_device.h"
#include "media/ka_socket.h"
#include "records/parcel.h"

// The device found is dropped; the call stays for its refusal, without which an unknown name would
// answer null like a known one.
Json::Value qry_device_conf(const std::optional<std::string>& name) {
  api_device_named(name);
  return Json::Value();
}

Json::Value qry_device_info(const std::optional<std::string>& name) {
  api_device_named(name);
  return Json::Value();
}

Json::Value qry_device_hwinfo(const std::optional<std::string>& name) {
  return device_usage_json(api_device_named(name));
}

Json::Value qry_device_status(const std::optional<std::string>& name) {
  return api_device_named(name)->GetDeviceStatus();
}

Json::Value qry_device_used(const std::optional<std::string>& name) { return api_device_named(name)->Used(); }

Json::Value qry_device_opinfo(const std::optional<std::string>& name) {
  const auto device = api_device_named(name);
  // Starts as null and becomes an object at the first keyed write, which is how a device without
  // sockets answers null.
  Json::Value out;
  for (const auto& socket : device->sockets()) {
    Json::Value s(Json::objectValue);
    // Taken once, so the active flag, id and code all describe the same parcel even if the socket
    // changes meanwhile.
    const auto parcel = socket->Payload();
    s["active"] = parcel != nullptr;
    s["used"] = socket->Used();
    s["last_result"] = socket->last_result();
    if (parcel) {
      s["payload"]["id"] = static_cast<int32_t>(parcel->id());
      s["payload"]["code"] = parcel->status_code();
    }
    out[socket->GetSlotName()] = std::move(s);
  }
  return out;
}

Json::Value qry_profiler_info() {
  // Copies taken under the tables' lock: the device workers append while this reads.
  const auto tables = idevice_site_timings().copy_all();
  Json::Value out(Json::objectValue);
  // Walks the fixed labels rather than the tables found, so a label without a table still gets its
  // key, with null.
  for (const auto& label : idevice_timings::labels()) {
    Json::Value table;
    const auto found = tables.find(label);
    if (found != tables.end()) {
      for (const auto& [site, samples] : found->second) {
        Json::Value list;
        for (const auto& sample : samples) {
          Json::Value times(Json::arrayValue);
          // Stored as {done, locked, entered}; written in the order they happened.
          times.append(Json::Int64(sample.entered));
          times.append(Json::Int64(sample.locked));
          times.append(Json::Int64(sample.done));
          list.append(std::move(times));
        }
        table[site] = std::move(list);
      }
    }
    out[label] = std::move(table);
  }
  return out;
}

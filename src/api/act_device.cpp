/*
 * Carries out hand-operated actions on the programmer devices along two separate paths. The
 * act_device functions look a device object up by its exact name with api_device_named and call
 * one method on it. The act_ngd functions check their text fields first and then pass a lambda to
 * ngd_exchange, which runs it on a fresh client and turns a non-zero status into a network error.
 * Refusals and failures leave as exceptions, so a returned value means that the call went through.
 * Because the checks come before the exchange, a refused field never opens a client.
 */
#include "api/act_device.h"

#include <algorithm>
#include <map>
#include <utility>

#include "api/parse_json_text.h"
#include "core/botex.h"
#include "core/convert.h"
#include "core/locale.h"
#include "core/machine_id.h"
#include "core/machine_models.h"
#include "device/idevice.h"
#include "device/ka_device.h"
#include "machine/ka_avatar.h"

namespace {

[[noreturn]] void device_refuse(const char* info) { BOTEX_THROW(BE_GENERIC, botex_info_json(info)); }

// Only absence is refused: an empty string is present and passes. The result refers into the
// caller's optional, so it is valid only as long as that optional lives.
const std::string& ngd_required(const std::optional<std::string>& field, const char* refusal) {
  if (!field) device_refuse(refusal);
  return *field;
}

// A site the machine's model has ("A1", "A2", ... as many as it has sites); any other name is
// refused before it reaches the device application, whose client keeps a lock and timings per
// site for the life of the process.
const std::string& ngd_site(const std::optional<std::string>& name) {
  const std::string& site = ngd_required(name, "need device.");
  const model_row* model = model_row_of(machine_code());
  const auto sites = ka_sites();
  // An unknown model or a negative site count gives 0, so every name is refused; the upper limit
  // keeps the index inside the list of names when the model claims more sites than there are
  // names.
  const size_t count = model ? std::min(static_cast<size_t>(std::max(model->sites, 0)), sites.size()) : 0;
  for (size_t i = 0; i < count; ++i)
    if (site == sites[i]) return site;
  device_refuse("wrong device.");
}

// C's atoi, except that a number outside 32 bits is refused rather than wrapped into another
// socket mask or operation.
int ngd_number(const std::string& text, const char* refusal) {
  // For example, "4294967297" is 2^32 + 1 and would wrap to 1, a valid-looking mask for another
  // socket; here it comes back empty and is refused.
  const auto n = conv::atoi(text);
  if (!n) device_refuse(refusal);
  return *n;
}

// One exchange on a client of its own, closed on every way out. The client raises its own
// failures; a status other than 0 is answered with the action's connection message.
template <typename Call>
auto ngd_exchange(const char* message, Call&& call) {
  IDevice_ng client;
  // The call must return a pair of status and value; on a non-zero status the value is dropped.
  auto [status, value] = call(client);
  if (status != 0) {
    Json::Value payload;
    payload["info"] = translate(message);
    payload["peer"] = IDevice_ng::peer();
    BOTEX_THROW(BE_NETWORK, payload);
  }
  // A structured binding names a part of the pair, not a local variable, so without the move the
  // return would copy it.
  return std::move(value);
}

// Starting from an object value makes an empty map answer as {} rather than null.
Json::Value ngd_texts(const std::map<std::string, std::string>& texts) {
  Json::Value out(Json::objectValue);
  for (const auto& [key, text] : texts) out[key] = text;
  return out;
}

}  // namespace

std::shared_ptr<CKaDevice> api_device_named(const std::optional<std::string>& name) {
  if (!name) device_refuse("need device.");
  const auto devices = ka_devices();
  const auto found = devices.find(*name);
  // A name whose entry holds a null pointer is refused like a missing one, so callers can use the
  // result without a check.
  if (found == devices.end() || !found->second) device_refuse("wrong device.");
  return found->second;
}

Json::Value act_device_hwinfo(const std::optional<std::string>& name) {
  if (!name) {
    // The registry's map is in site name order; a device that is busy skips itself.
    for (const auto& [site, device] : ka_devices())
      if (device) device->HWInfo();
    return true;
  }
  // The temporary shared pointer holds the device until the call returns, even if the registry
  // lets go of it meanwhile.
  api_device_named(name)->HWInfo();
  return true;
}

Json::Value act_device_ready(const std::optional<std::string>& name) {
  api_device_named(name)->Ready();
  return true;
}

Json::Value act_device_run(const std::optional<std::string>& name) {
  api_device_named(name)->Run();
  return true;
}

Json::Value act_device_status(const std::optional<std::string>& name) {
  return api_device_named(name)->GetDeviceStatus();
}

Json::Value act_device_term(const std::optional<std::string>& name) {
  api_device_named(name)->Term();
  return true;
}

Json::Value act_device_wait(const std::optional<std::string>& name) {
  api_device_named(name)->Resume();
  return true;
}

Json::Value act_ngd_conf(const std::optional<std::string>& name) {
  ngd_required(name, "need device.");
  return ngd_texts(ngd_exchange("Please check connection with device application; ngd.conf().",
                                [](IDevice_ng& c) { return c.conf(); }));
}

Json::Value act_ngd_info(const std::optional<std::string>& name) {
  ngd_required(name, "need device.");
  return ngd_texts(ngd_exchange("Please check connection with device application; ngd.info().",
                                [](IDevice_ng& c) { return c.info(); }));
}

Json::Value act_ngd_valid(const std::optional<std::string>& name) {
  ngd_required(name, "need device.");
  return ngd_exchange("Please check connection with device application; ngd.valid().",
                      [](IDevice_ng& c) { return c.valid(); });
}

Json::Value act_ngd_hwinfo(const std::optional<std::string>& name) {
  // Called only for its refusal; the returned name is not needed.
  if (name) ngd_site(name);
  return ngd_exchange("Please check connection with device application; ngd.hardware_info().",
                      [&](IDevice_ng& c) { return name ? c.hardware_info(*name) : c.hardware_info(); });
}

Json::Value act_ngd_opinfo(const std::optional<std::string>& name) {
  // With no other field to check, ngd_site alone covers both the absent and the wrong name.
  const std::string& site = ngd_site(name);
  return ngd_exchange("Please check connection with device application; ngd.site_info().",
                      [&](IDevice_ng& c) { return c.site_info(site); });
}

Json::Value act_ngd_ready(const std::optional<std::string>& name, const std::optional<std::string>& mask) {
  // ngd_site would also catch an absent name, but checking presence first fixes the order of
  // refusals: an unknown site without a mask gets "need mask.", not "wrong device.".
  ngd_required(name, "need device.");
  const std::string& mask_text = ngd_required(mask, "need mask.");
  const std::string& site = ngd_site(name);
  const int mask_n = ngd_number(mask_text, "wrong mask.");
  const auto ready = ngd_exchange("Please check connection with device application; ngd.site_ready().",
                                  [&](IDevice_ng& c) { return c.site_ready(site, mask_n); });
  Json::Value out(Json::objectValue);
  for (const auto& [socket, flag] : ready) out[socket] = flag;
  return out;
}

Json::Value act_ngd_run(const std::optional<std::string>& name, const std::optional<std::string>& op,
                        const std::optional<std::string>& mask, const std::optional<std::string>& option) {
  ngd_required(name, "need device.");
  const std::string& op_text = ngd_required(op, "need op.");
  const std::string& mask_text = ngd_required(mask, "need mask.");
  const std::string& site = ngd_site(name);
  // An absent option becomes a JSON null. The text is parsed before the numbers are read, so a
  // parse failure that throws comes ahead of "wrong op." and "wrong mask.".
  const Json::Value options = option ? parse_json_text(*option) : Json::Value();
  const int op_n = ngd_number(op_text, "wrong op.");
  const int mask_n = ngd_number(mask_text, "wrong mask.");
  return ngd_exchange("Please check connection with device application; ngd.site_run().",
                      [&](IDevice_ng& c) { return c.site_run(site, op_n, mask_n, options); });
}

Json::Value act_ngd_status(const std::optional<std::string>& name) {
  const std::string& site = ngd_site(name);
  return ngd_exchange("Please check connection with device application; ngd.site_status().",
                      [&](IDevice_ng& c) { return c.site_status(site); });
}

// Goes to the device application only: no CKaDevice is looked up, unlike in act_device_term.
Json::Value act_ngd_term(const std::optional<std::string>& name) {
  const std::string& site = ngd_site(name);
  return ngd_exchange("Please check connection with device application; ngd.site_term().",
                      [&](IDevice_ng& c) { return c.site_term(site); });
}

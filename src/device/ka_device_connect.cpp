// The machine connect and the adapter usage: the two exchanges of a device with the device
// application outside the programming cycle.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/botex.h"
#include "core/debug.h"
#include "core/io_service.h"
#include "core/locale.h"
#include "core/machine_id.h"
#include "core/machine_models.h"
#include "device/idevice.h"
#include "device/ka_device.h"
#include "options/options.h"
#include "records/project.h"

namespace {

// The layouts the device application may report: its gang modes on the models whose sites
// hold gang sockets, the S, H and V layouts on every other.
const std::vector<std::string>& accepted_layouts() {
  static const std::vector<std::string> gang = {"M1", "M2", "M4", "M8"};
  static const std::vector<std::string> single = {"S1", "S4", "S8", "H2", "V2", "H4", "V4"};
  const model_row* row = model_row_of(machine_code());
  const bool gang_sites = row && (row->sockets == socket_plan::m4 || row->sockets == socket_plan::m6);
  return gang_sites ? gang : single;
}

// The project quantity of a "quantity" text: a whole decimal number (digits only, within 64
// bits) becomes {"qty": n, "ctrl": 0}; any other text goes on as it came, for project_new
// to refuse.
Json::Value quantity_of(const std::string& text) {
  const bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) {
    errno = 0;
    char* end = nullptr;
    const long long n = std::strtoll(text.c_str(), &end, 10);
    if (errno == 0 && end == text.c_str() + text.size()) {
      Json::Value q(Json::objectValue);
      q["qty"] = Json::Int64(n);
      q["ctrl"] = 0;
      return q;
    }
  }
  return Json::Value(text);
}

void post_signal(boost::signals2::signal<void()>& signal) {
  boost::asio::post(io_service(), [&signal] { signal(); });
}

}  // namespace

int CKaDevice::Connect() {
  post_signal(sig_contact_begin);
  IDevice_ng client;
  const auto [rc, conf] = client.conf();
  if (rc != 0) {
    Json::Value payload(Json::objectValue);
    payload["info"] = translate("Please check connection with device application; ngd.conf().");
    payload["peer"] = IDevice_ng::peer();
    BOTEX_THROW(BE_NETWORK, payload);
  }
  const auto mode = conf.find("mode");
  if (mode == conf.end()) BOTEX_THROW(BE_GENERIC, botex_info_json(translate("Empty device layout mode.")));
  const auto& accepted = accepted_layouts();
  if (std::find(accepted.begin(), accepted.end(), mode->second) == accepted.end())
    // The application's own text: quoted, so the error stays small whatever it sent.
    BOTEX_THROW(BE_GENERIC,
                botex_info_json(translate_text("Unrecognized device layout mode: ({1}).", log_quote_text(mode->second))));

  BOT_LOG(debug) << "remote conf:";
  for (const auto& [key, value] : conf) BOT_LOG(debug) << log_quote(key) << " = " << log_quote(value);

  Json::Value remote(Json::objectValue);
  for (const auto& [key, value] : conf) remote[key] = value;
  // An init-capture: not every compiler we build with captures a structured binding by name.
  const auto text_of = [&conf = conf](const char* key) {
    const auto it = conf.find(key);
    return it == conf.end() ? std::string() : it->second;
  };
  Json::Value request(Json::objectValue);
  request["name"] = text_of("sid");
  if (conf.count("quantity")) request["qty"] = quantity_of(conf.at("quantity"));
  request["adapter"] = text_of("adapter:0");
  request["info"] = remote;

  if (conf.count("name")) options_set_machine_io_label(conf.at("name"));
  options_set_machine_io_model(mode->second);
  BOT_LOG(debug) << "adapter label: " << options_get_machine_io_label();
  BOT_LOG(debug) << "adapter model: " << options_get_machine_io_model();

  if (!request.isMember("qty")) {
    Json::Value q(Json::objectValue);
    q["qty"] = 0;
    q["ctrl"] = 0;
    request["qty"] = q;
  }
  project_new(request);
  post_signal(sig_contact_end);
  return 0;
}

void CKaDevice::__usage__() {
  IDevice_ng client(&stop_, &abandon_);
  fetch_usage(client);
}

void CKaDevice::fetch_usage(IDevice_ng& client) {
  const std::string name = trace_name("__usage__");
  scope_tracer trace(name.c_str());
  const Json::Value reply = client.hardware_info(KioTag()).second;
  if (!reply.isObject()) return;

  device_usage_t record;
  record.module = reply["device"].asString();
  const auto add = [&record](const Json::Value& a) {
    adapter_usage_t adapter;
    adapter.adapter = a["adapter"].asString();
    // "life" is read within 32 bits; the product is kept in 64.
    adapter.limit = static_cast<int64_t>(a["life"].asInt()) * 10000;
    // An array in order, an object by its values in key order.
    for (const auto& n : a["usage"]) adapter.used.push_back(n.asInt());
    record.adapters.push_back(std::move(adapter));
  };
  if (reply["adapter"].isObject()) add(reply["adapter"]);
  if (reply["usage"].isObject()) add(reply["usage"]);

  std::lock_guard<std::mutex> lock(usage_mutex_);
  usage_ = std::move(record);
}

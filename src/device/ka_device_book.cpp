// The booking of a run's results and the kept adapter usage.
#include <optional>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <fmt/format.h>

#include "core/botex.h"
#include "core/debug.h"
#include "core/json_utils.h"
#include "core/locale.h"
#include "device/ka_device.h"
#include "lua/scriptify.h"
#include "media/ka_socket.h"
#include "records/parcel.h"
#include "records/running.h"
#include "records/socket_result.h"

void CKaDevice::__book__(const device_run_record_t& record) {
  namespace pt = boost::posix_time;
  const pt::ptime stop = pt::ptime(boost::gregorian::date(1970, 1, 1)) + pt::seconds(record.completed / 10'000'000);
  const auto all = sockets();
  const Json::Value& info = record.info;
  // Every socket's code is read before anything is booked: a malformed reply books nothing.
  std::vector<int32_t> codes;
  codes.reserve(all.size());
  for (const auto& socket : all) {
    const std::string& name = socket->GetSlotName();
    const Json::Value* member = info.isObject() ? info.find(name.data(), name.data() + name.size()) : nullptr;
    if (member == nullptr || member->isNull()) {
      BOT_LOG(error) << KioTag() << ", " << log_quote_lines(json_to_string(info));
      BOTEX_THROW(BE_GENERIC, botex_info_json(translate_text("info_m[{1}].isNull()", name)));
    }
    // Raises for a value that is not an integer in range.
    codes.push_back(member->asInt());
  }
  // Every chip's result, through the rework hook, before anything is booked too: a hook that
  // fails books none of this device's sockets, and the log says which socket and why. So does
  // a chip that cannot take its result.
  std::vector<std::optional<int32_t>> results(all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    if (!all[i]->Payload()) continue;
    const std::string& name = all[i]->GetSlotName();
    all[i]->check_takes_result();
    try {
      results[i] = lua_rework_code(KioTag(), name, codes[i]);
    } catch (const std::exception& e) {
      BOT_LOG(error) << fmt::format("{}, {}: the rework hook failed on code {}, none of the device's sockets booked: {}",
                                    KioTag(), name, codes[i], e.what());
      throw;
    }
    BOT_LOG(trace) << fmt::format("{}, {}, {} -> {}", KioTag(), name, codes[i], *results[i]);
  }
  // Every socket's reported code is counted, whether or not it held a chip, all in one
  // transaction: a records error books none of them, and the log says which socket and why.
  // The session is the one the programming run started under, which need not be the current
  // one: the production run that started it may have ended, and another begun, while the
  // device worked.
  std::vector<socket_code> booked;
  booked.reserve(all.size());
  for (size_t i = 0; i < all.size(); ++i) booked.push_back({all[i]->GetSlotName(), codes[i]});
  const bool held_by_run = socket_results_book(running_get_int(session_key(), -1), KioTag(), booked, stop);
  // The chips take their results once their counts stand.
  for (size_t i = 0; i < all.size(); ++i)
    if (results[i]) all[i]->SetResult(*results[i]);
  for (const auto& socket : all) socket->update_result();
  for (const auto& socket : all)
    if (auto parcel = socket->Payload()) parcel->stop_at(stop);
  // No run's end is left to write what the results changed.
  if (!held_by_run) socket_results_save_late();
}

std::optional<device_usage_t> CKaDevice::usage() {
  std::lock_guard<std::mutex> lock(usage_mutex_);
  return usage_;
}

Json::Value device_usage_json(const std::shared_ptr<CKaDevice>& device) {
  const std::optional<device_usage_t> usage = device->usage();
  if (!usage) return Json::Value();
  Json::Value out(Json::objectValue);
  out["module"] = usage->module;
  Json::Value& adapters = out["adapters"] = Json::Value(Json::arrayValue);
  for (const auto& a : usage->adapters) {
    Json::Value entry(Json::objectValue);
    entry["adapter"] = a.adapter;
    entry["limit"] = Json::Int64(a.limit);
    Json::Value& used = entry["used"] = Json::Value(Json::arrayValue);
    for (int32_t n : a.used) used.append(n);
    adapters.append(entry);
  }
  return out;
}

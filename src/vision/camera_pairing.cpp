/*
 * Matches the listed serial numbers against the configured ones and turns a gap into an exception.
 * Pairing writes only the roles it can settle into the caller's result and clears nothing, so
 * leftovers of an earlier listing survive unless the caller starts from an empty result. The check
 * reads that result afterwards and throws only for a camera that has no id and is configured
 * "usb".
 */
#include "vision/camera_pairing.h"

#include <fmt/format.h>

#include "config/config.h"
#include "core/botex.h"
#include "core/debug.h"

namespace {

void take(camera_pairing& result, bool carried, int id, const std::string& sn) {
  if (carried) {
    result.carried_id = id;
    result.carried_sn = sn;
  } else {
    result.fixed_id = id;
    result.fixed_sn = sn;
  }
}

std::string or_empty(const std::optional<std::string>& sn) { return sn ? *sn : "empty"; }

}  // namespace

void camera_pair(const std::map<int, std::string>& devices, camera_pairing& result) {
  const std::string carried = conf_camera_carried_sn();
  const std::string fixed = conf_camera_fixed_sn();
  if (devices.empty()) return;
  if (devices.size() == 1) {
    // A lone device gets a role even when its serial matches neither setting: with "A" configured
    // as carried, a device "B" becomes the fixed camera.
    const auto& [id, sn] = *devices.begin();
    take(result, sn == carried, id, sn);
    return;
  }
  if (devices.size() == 2) {
    const auto& first = *devices.begin();
    const auto& second = *std::next(devices.begin());
    // A match on the carried serial settles both roles, the other device becoming the fixed
    // camera. If neither matches, nothing is paired.
    if (first.second == carried) {
      take(result, true, first.first, first.second);
      take(result, false, second.first, second.second);
    } else if (second.second == carried) {
      take(result, true, second.first, second.second);
      take(result, false, first.first, first.second);
    }
    return;
  }
  BOT_LOG(info) << fmt::format("configured camera carried({}), fixed({}).", carried, fixed);
  for (const auto& [id, sn] : devices) {
    BOT_LOG(info) << fmt::format("pairing id({}), sn({})", id, sn);
    // The map runs in ascending id order, so of two devices with the same serial the higher id
    // stays.
    if (sn == carried) take(result, true, id, sn);
    if (sn == fixed) take(result, false, id, sn);
  }
}

void camera_check_pairing(const camera_pairing& result, camera_check_order order) {
  BOT_LOG(info) << fmt::format("carried_camera_sn: {}", or_empty(result.carried_sn));
  BOT_LOG(info) << fmt::format("fixed_camera_sn: {}", or_empty(result.fixed_sn));
  const bool carried_missing = !result.carried_id && conf_camera_carried_mounted() == "usb";
  const bool fixed_missing = !result.fixed_id && conf_camera_fixed_mounted() == "usb";
  if (order == camera_check_order::hv) {
    // Throws at once, so when both cameras are missing the message complains of the fixed one
    // only.
    auto fail = [&](const char* what) {
      BOTEX_THROW(BE_GENERIC, botex_info_json(fmt::format("{};\ncarried: {}[{}], fixed: {};", what,
                                                          or_empty(result.carried_sn), conf_camera_carried_sn(),
                                                          or_empty(result.fixed_sn))));
    };
    if (fixed_missing) fail("Fixed camera is not found");
    if (carried_missing) fail("Carried camera is not found");
  } else {
    if (carried_missing) BOTEX_THROW(BE_GENERIC, botex_info_json("Carried camera is not found."));
    if (fixed_missing) BOTEX_THROW(BE_GENERIC, botex_info_json("Fixed camera is not found."));
  }
}

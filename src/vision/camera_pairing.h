#pragma once
// What the two camera back ends (HV and GX) share after they have listed the attached
// cameras: deciding which device is the carried camera and which the fixed one from the
// configured serial numbers, logging the result, and failing the start when a camera
// configured "usb" was not found. Each back end keeps its own result for the process.
#include <map>
#include <optional>
#include <string>

struct camera_pairing {
  std::optional<int> carried_id;
  std::optional<int> fixed_id;
  std::optional<std::string> carried_sn;
  std::optional<std::string> fixed_sn;
};

// Pairs the devices (id counted from 1 -> serial number) with the configured serials. With
// one or two devices the fixed serial is not consulted; with three or more a later match wins.
void camera_pair(const std::map<int, std::string>& devices, camera_pairing& result);

// Logs the paired serial numbers, then fails for a camera configured "usb" that was not
// paired: the HV back end checks the fixed camera first, the GX back end the carried one.
enum class camera_check_order { hv, gx };
void camera_check_pairing(const camera_pairing& result, camera_check_order order);

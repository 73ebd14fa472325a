/*
 * Decides which of the machine's parts serve as inputs, output and places for rejected chips, and
 * holds that choice for the engine. bnw_setup derives the lists from the media mode, two options
 * and the part registry, and bnw_lists_release empties them again. The predicates further down
 * answer from the mode, the registry or the first element of a list, so the order within a list
 * matters. Only the rotation edits a list in place; other changes replace it whole.
 */
#include "engine/bnw_lists.h"

#include <algorithm>
#include <cstdint>

#include "core/debug.h"
#include "core/shared_slot.h"
#include "device/ka_device.h"
#include "engine/bnw_counts.h"
#include "head/ka_nozzle.h"
#include "machine/ka_avatar.h"
#include "media/kio_automatic_tray.h"
#include "media/kio_manual_tray.h"
#include "media/kio_reelin.h"
#include "media/kio_reelout.h"
#include "media/kio_trash_tray.h"
#include "media/kio_tubein.h"
#include "media/kio_tubeout.h"
#include "options/kio_mode.h"
#include "options/options.h"

namespace {

registry_container<bnw_devices_t> g_devices;
// Starts equal to g_devices at each set-up and is then turned by io_devices_in_use_rotate, while
// g_devices keeps the site order.
registry_container<bnw_devices_t> g_devices_in_use;
registry_container<bnw_media_t> g_sources;
registry_container<bnw_media_t> g_sinks;
registry_container<bnw_media_t> g_ng_sinks;
registry_slot<CManualTray> g_ancillary_tray;

constexpr uint32_t kTrayToTray = KIO_IN_TRAY | KIO_OUT_TRAY;

// A mode packs the input kind in its low 16 bits and the output kind in its high 16. Neither is
// shifted, so both compare directly with the KIO_ constants: 0x00020001 splits into 0x00000001 and
// 0x00020000.
uint32_t input_kind(uint32_t mode) { return mode & 0xffffu; }
uint32_t output_kind(uint32_t mode) { return mode & 0xffff0000u; }

// Parts the machine lacks come back null and are left out, so code that reads list.front() needs
// to check only for an empty list.
template <typename T>
void append_if(bnw_media_t& list, const std::shared_ptr<T>& medium) {
  if (medium) list.push_back(medium);
}

// The first matching rule wins. The first two cannot both hold, because is_tray_as_trash requires
// that neither input nor output is a tray.
bnw_media_t ng_sinks(uint32_t mode) {
  const bool tray_as_trash = is_tray_as_trash();
  BOT_LOG(trace) << "is_tray_as_trash() = " << (tray_as_trash ? "true" : "false");
  bnw_media_t list;
  if (tray_as_trash) {
    append_if(list, ka_tray());
  } else if (mode == kTrayToTray && options_get_tray_as_trash() && options_get_use_ancillary_tray()) {
    append_if(list, ka_ancillary_tray());
  } else {
    const auto trashtrays = ka_trashtrays();
    for (const auto& trash : trashtrays) append_if(list, trash);
  }
  return list;
}

bnw_media_t sinks(uint32_t mode) {
  bnw_media_t list;
  switch (output_kind(mode)) {
    case KIO_OUT_TRAY: append_if(list, ka_tray()); break;
    case KIO_OUT_TAPE: append_if(list, ka_reelout()); break;
    case KIO_OUT_TUBE: append_if(list, ka_tubeout()); break;
    default: break;
  }
  return list;
}

bnw_media_t sources(uint32_t mode) {
  bnw_media_t list;
  switch (input_kind(mode)) {
    case KIO_IN_TRAY: append_if(list, ka_tray()); break;
    case KIO_IN_TAPE:
      // The order decides which reel is the first source: the second one leads only when the first
      // is absent.
      append_if(list, ka_reelin1());
      append_if(list, ka_reelin2());
      break;
    case KIO_IN_TUBE: append_if(list, ka_tubein()); break;
    default: break;
  }
  return list;
}

template <typename T>
bool first_is(const bnw_media_t& list) {
  // The cast looks at the object's real type, so a medium of a class derived from T counts too.
  return !list.empty() && std::dynamic_pointer_cast<T>(list.front()) != nullptr;
}

}  // namespace

void bnw::bnw_setup() {
  const uint32_t mode = ka_machine_io_mode();
  // The ancillary tray has one role at a time in Tray-to-Tray: with tray_as_trash off it is set
  // here as the feeding tray, with it on ng_sinks lists it instead. Otherwise the slot is cleared,
  // so a tray from an earlier set-up does not linger.
  if (mode == kTrayToTray && !options_get_tray_as_trash() && options_get_use_ancillary_tray())
    bnw_ancillary_tray_set(ka_ancillary_tray());
  else
    bnw_ancillary_tray_set(nullptr);
  bnw_devices_t devices;
  const auto device_map = ka_devices();
  for (const auto& [site, device] : device_map)
    if (device) devices.push_back(device);
  // Copied here and moved on the next line; the move must stay last, as it leaves devices without
  // its content.
  io_devices_set(devices);
  io_devices_in_use_set(std::move(devices));
  io_ng_sinks_set(ng_sinks(mode));
  io_sinks_set(sinks(mode));
  io_sources_set(sources(mode));
}

void bnw::bnw_lists_release() {
  bnw_ancillary_tray_set(nullptr);
  io_devices_set({});
  io_devices_in_use_set({});
  io_ng_sinks_set({});
  io_sinks_set({});
  io_sources_set({});
}

bnw_devices_t io_devices() { return g_devices.get(); }
void io_devices_set(bnw_devices_t list) { g_devices.set(std::move(list)); }

bnw_devices_t io_devices_in_use() { return g_devices_in_use.get(); }
void io_devices_in_use_set(bnw_devices_t list) { g_devices_in_use.set(std::move(list)); }

bnw_media_t io_sources() { return g_sources.get(); }
void io_sources_set(bnw_media_t list) { g_sources.set(std::move(list)); }

bnw_media_t io_sinks() { return g_sinks.get(); }
void io_sinks_set(bnw_media_t list) { g_sinks.set(std::move(list)); }

bnw_media_t io_ng_sinks() { return g_ng_sinks.get(); }
void io_ng_sinks_set(bnw_media_t list) { g_ng_sinks.set(std::move(list)); }

std::shared_ptr<CManualTray> bnw_ancillary_tray() { return g_ancillary_tray.get(); }
void bnw_ancillary_tray_set(std::shared_ptr<CManualTray> tray) { g_ancillary_tray.set(std::move(tray)); }

std::vector<std::shared_ptr<CKaNozzle>> io_nozzles() { return ka_nozzles(); }

bool its_standalone_tray() { return ka_machine_io_mode() == kTrayToTray; }

// Reads the mode and the registry rather than the lists, since ng_sinks calls it while the set-up
// is still building them.
bool is_tray_as_trash() {
  const uint32_t mode = ka_machine_io_mode();
  return input_kind(mode) != KIO_IN_TRAY && output_kind(mode) != KIO_OUT_TRAY && ka_tray() != nullptr;
}

bool f_source_is_autotray() { return first_is<CAutoTray>(io_sources()); }

bool f_source_is_manual_tray() { return first_is<CManualTray>(io_sources()); }

bool f_autotray_standalone() { return first_is<CAutoTray>(io_sinks()) && its_standalone_tray(); }

bnw_devices_t io_devices_in_use_rotate() {
  const bnw_devices_t seen = io_devices_in_use();
  // The count is made outside the list's lock; the list turns only when it still starts with
  // the device counted.
  if (seen.empty() || f_count_done_sockets(seen.front()) != 0) return seen;
  // Another thread may have replaced or turned the list since the copy was taken, hence the second
  // look at its front. One turn makes A, B, C into B, C, A; a single device stays where it is.
  g_devices_in_use.update([&seen](bnw_devices_t& list) {
    if (!list.empty() && list.front() == seen.front()) std::rotate(list.begin(), list.begin() + 1, list.end());
  });
  // Read again rather than derived from seen, so the caller gets the list as it now stands even if
  // the turn was skipped.
  return io_devices_in_use();
}

#pragma once
// The media lists the mode bodies work on: built by bnw::bnw_setup each time a machine instance
// has been created, configured and opened, from the media mode and the options tray_as_trash
// and use_ancillary_tray; replaced whole at the next set-up. The machine instance owns the
// media; the lists hold shared pointers to them. Only the working device list changes between
// set-ups (its rotation, and its restoration by bnw_reset).
//
// The engine, the status routes and scripts read them on their own threads while a set-up may
// rebuild them: each getter hands out a copy taken under the list's lock, and each setter puts
// a new list in the old one's stead, as the part registry does.
#include <memory>
#include <vector>

#include "engine/bnw.h"

class CKio;
class CKaDevice;
class CKaNozzle;
class CManualTray;

using bnw_devices_t = std::vector<std::shared_ptr<CKaDevice>>;
using bnw_media_t = std::vector<std::shared_ptr<CKio>>;

namespace bnw {
void bnw_setup();
// Empties every list, so that the machine instance's release finds its media and devices held
// by the registry alone; the next set-up fills them again.
void bnw_lists_release();
}  // namespace bnw

// The programmer devices in site order, and the working copy the input road walks.
bnw_devices_t io_devices();
void io_devices_set(bnw_devices_t list);
bnw_devices_t io_devices_in_use();
void io_devices_in_use_set(bnw_devices_t list);
// Inputs by input kind, the output by output kind (its first element is the output medium),
// and the NG places (element k of f_sink_for_code's 1..3).
bnw_media_t io_sources();
void io_sources_set(bnw_media_t list);
bnw_media_t io_sinks();
void io_sinks_set(bnw_media_t list);
bnw_media_t io_ng_sinks();
void io_ng_sinks_set(bnw_media_t list);
// The ancillary tray the engine feeds from in the Tray-to-Tray layout that uses it; else empty.
std::shared_ptr<CManualTray> bnw_ancillary_tray();
void bnw_ancillary_tray_set(std::shared_ptr<CManualTray> tray);
// The head's nozzles as the registry hands them out; the engine keeps no list of its own.
std::vector<std::shared_ptr<CKaNozzle>> io_nozzles();

// The layout predicates. The first-source and first-sink ones answer false on an empty list
// (a media mode outside the known ones).
bool its_standalone_tray();
bool f_source_is_autotray();
bool f_source_is_manual_tray();
bool f_autotray_standalone();

// When the first working device holds no finished chip it goes to the end of the list; the
// list afterwards.
bnw_devices_t io_devices_in_use_rotate();

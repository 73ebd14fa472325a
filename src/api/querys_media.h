#pragma once
// The queries about single places of the machine: whether a medium, a slot of a medium or a
// nozzle is in use (asked or set), a slot's bad mark (asked or set for the next cycle), a
// nozzle's offset and the position of one cell. Media go by their names, slots by their keys,
// nozzles by their names (their offsets by number); every lookup walks a copy of the registry,
// so what it finds stays alive for the call. None checks whether the machine is busy; io_use,
// slot_use, slot_mark_bad and nozzle_use change state although they come as GET requests, and
// a flag text that does not convert changes nothing.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "media/kio.h"

// Every medium of the machine, built afresh: the devices in site order, the NG trays, then the
// main tray, the ancillary tray, tape inputs 1 and 2, the tape output, the tube input and
// output, each where the machine has it. Empty before the machine exists.
std::vector<std::shared_ptr<CKio>> querys_io_list();
// The first entry of the slot map whose key is the name, or its end; the caller holds the map
// (a copy of a medium's), so the iterator stays valid.
slot_map_t::const_iterator querys_find_slot(const slot_map_t& slots, const std::string& name);

Json::Value qry_io_used(const std::optional<std::string>& io);
Json::Value qry_io_use(const std::optional<std::string>& io, const std::optional<std::string>& use);
Json::Value qry_slot_used(const std::optional<std::string>& io, const std::optional<std::string>& slot);
Json::Value qry_slot_use(const std::optional<std::string>& io, const std::optional<std::string>& slot,
                         const std::optional<std::string>& use);
Json::Value qry_slot_is_bad(const std::optional<std::string>& io, const std::optional<std::string>& slot);
// Answers the mark in effect, which takes the new one only when the run applies it.
Json::Value qry_slot_mark_bad(const std::optional<std::string>& io, const std::optional<std::string>& slot,
                              const std::optional<std::string>& bad);
Json::Value qry_nozzle_used(const std::optional<std::string>& nozzle);
Json::Value qry_nozzle_use(const std::optional<std::string>& nozzle, const std::optional<std::string>& use);
// {"_x","_y"} of the nozzle's offset, by its number as atoi reads it (0 when absent).
Json::Value qry_nozzle_offset(const std::optional<std::string>& nozzle);
// {"x","y","z"} of "Tray_<slot>" or "TapeIn1_<slot>", null when there is no such cell.
Json::Value qry_cell_pos(const std::optional<std::string>& cell);

#pragma once
// The socket and slot walks of the automatic run: the questions its planning steps ask of a
// medium's slots again and again (which sockets of a device can take a chip, how many places
// are free, whether a device needs nothing more before it runs, whether a finished chip may
// come out now, whether a device counts as enabled, which slot has a name). Each walks a copy
// of the medium's slot map, taken at the call, in name order, so a medium that changes its map
// meanwhile does not disturb the walk. Engine thread only; none of them moves the machine.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "run/brave_pairing.h"

class CKio;
class CSlot;

// Per output medium, the entries of one filtering pass examined so far. The caller makes it
// empty for the pass and hands the same map to every test of that pass.
using sink_counts_t = std::map<std::shared_ptr<CKio>, int64_t>;

// The device's sockets that are in use and empty.
std::vector<std::shared_ptr<CSlot>> free_sockets_of(const std::shared_ptr<CKio>& medium);
// The medium's slots that are in use, empty and not marked bad.
int64_t count_free_good_slots(const std::shared_ptr<CKio>& medium);
// The device's sockets that need nothing more before it runs: a chip still without a result,
// or an empty socket that will not be filled any more (the device or the socket out of use,
// or the run word BNW_STOP). The device is served when this equals its socket count.
int64_t count_served_sockets(const std::shared_ptr<CKio>& device);
// The device's sockets that are in use, empty and not the destination of a carried chip.
// Passes on what f_nozzle_bound_to_socket raises for a chip with a broken destination.
int64_t count_open_sockets(const std::shared_ptr<CKio>& device);
// Whether the entry's nozzle may take the finished chip out of the entry's socket now: the
// socket holds a chip with a result, the nozzle is empty and in use, and the medium that
// result goes to has room for the chips already on nozzles for it plus this pass's entries up
// to this one. The medium is asked for (and counted) before anything else is tested, so an
// empty socket still runs the routing hook, for code -1; its "Invalid ng/code" goes on. A tray
// always has its room tested, any other medium only when it counts its capacity.
bool can_unload_to_sink(sink_counts_t& counts, const nozzle_slot_pair& entry);
// The device is in use and so is at least one of its sockets.
bool device_enabled_p(const std::shared_ptr<CKio>& device);
// The medium's slot of that name; BE_GENERIC "LOGIC BUG.1" when there is none.
std::shared_ptr<CSlot> slot_by_name(const std::shared_ptr<CKio>& medium, const std::string& name);

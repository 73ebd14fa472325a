#pragma once
// What the tube input and the tube output share: a chip counter per cell in the
// running-state store, "<tag>.<cell>.count", beside the medium's own counter, the
// description text that sets their capacity, and the clock of their cell stamps. Used by those two media only.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "media/kio.h"

namespace tube_cells {

std::string count_key(const std::string& tag, const std::string& cell);

// The name of the cell a chip was booked on; BE_GENERIC "invalid slot: @ <tag>" for none,
// before anything is counted.
std::string cell_name(const std::shared_ptr<CSlot>& slot, const std::string& tag);

// One more chip on the cell, read and written under the medium's counter lock.
void count_incr(std::mutex& count_lock, const std::string& tag, const std::string& cell);
// Every cell of the map back to 0, under the same lock.
void counts_reset(std::mutex& count_lock, const std::string& tag, const slot_map_t& cells);

// Every cell of the map in map order with its counter (0 when never written).
std::map<std::string, int> counters(const std::string& tag, const slot_map_t& cells);
// The sum over every cell of the map, used or not.
int64_t counts_sum(const std::string& tag, const slot_map_t& cells);

// A description {"capacity": n, "use_capacity": b}: a whole capacity puts the capacity in
// use (or as use_capacity says), sets it and resets the medium. Anything else, not JSON
// included, changes nothing. The counter update is raised in every case.
void post(CKio& kio, const std::string& js);

// Now on the steady clock, in nanoseconds, as the pauses see it (core/sleep.h): the stamps of
// picks, places and blocks, so that a test clock's pauses count as passed time.
int64_t now_ns();

}  // namespace tube_cells

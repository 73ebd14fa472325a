/*
 * Keeps a chip count per cell in the running-state store and applies capacity texts to a medium.
 * Writers and readers build their keys through count_key, so they meet on the same entry. The two
 * writers hold the caller's lock; counters and counts_sum take none.
 */
#include "media/tube_cells.h"

#include <chrono>

#include <json/value.h>

#include "core/botex.h"
#include "core/debug.h"
#include "core/json_utils.h"
#include "core/sleep.h"
#include "options/options.h"
#include "records/running.h"

namespace tube_cells {

std::string count_key(const std::string& tag, const std::string& cell) {
  return options_dot_key({tag, cell, "count"});
}

std::string cell_name(const std::shared_ptr<CSlot>& slot, const std::string& tag) {
  if (!slot) BOTEX_THROW(BE_GENERIC, botex_info_json("invalid slot:  @ " + tag));
  return slot->GetSlotName();
}

void count_incr(std::mutex& count_lock, const std::string& tag, const std::string& cell) {
  const std::string key = count_key(tag, cell);
  // The lock spans both the read and the write: two threads that each read 5 would otherwise both
  // store 6 and lose a chip.
  std::lock_guard<std::mutex> lock(count_lock);
  running_set_int(key, running_get_int(key, 0) + 1);
}

void counts_reset(std::mutex& count_lock, const std::string& tag, const slot_map_t& cells) {
  std::lock_guard<std::mutex> lock(count_lock);
  for (const auto& entry : cells) running_set_int(count_key(tag, entry.first), 0);
}

std::map<std::string, int> counters(const std::string& tag, const slot_map_t& cells) {
  std::map<std::string, int> out;
  for (const auto& entry : cells)
    out[entry.first] = static_cast<int>(running_get_int(count_key(tag, entry.first), 0));
  return out;
}

int64_t counts_sum(const std::string& tag, const slot_map_t& cells) {
  int64_t sum = 0;
  for (const auto& entry : cells) sum += running_get_int(count_key(tag, entry.first), 0);
  return sum;
}

void post(CKio& kio, const std::string& js) {
  const Json::Value value = json_parse_or_null(js);
  // Only an object can carry a capacity; an array or a number is no description.
  const Json::Value& description = value;
  if (description.isObject()) {
    // On a const value a missing key reads as null and inserts nothing; the isObject test comes
    // first because indexing an array by name raises an error.
    const Json::Value& capacity = description["capacity"];
    if (!capacity.isNull() && capacity.isInt()) {
      kio.use_iocap_set(true);
      const Json::Value& use = description["use_capacity"];
      // Overrides the flag just set: {"capacity": 50, "use_capacity": false} stores 50 but leaves
      // capacity use off.
      if (!use.isNull() && use.isBool()) kio.use_iocap_set(use.asBool());
      kio.iocap_set(capacity.asInt());
      kio.Reset();
    }
  }
  kio.sig_counter_update();
}

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(sleep_clock_now().time_since_epoch()).count();
}

}  // namespace tube_cells

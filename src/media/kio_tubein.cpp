/*
 * Spreads picks over the tube cells and paces them. BeginPick lifts expired bars, Pick_Current
 * chooses a cell, BeginCellPick holds the caller until that cell is due again, then Pick_Next
 * books the chip or Pick_Skip bars the cell. The bars are guarded by tube_in_mutex, while the chip
 * counts go through the tube_cells helpers with the medium's own counter mutex.
 */
#include "media/kio_tubein.h"

#include <chrono>
#include <vector>

#include "config/config.h"
#include "core/botex.h"
#include "core/debug.h"
#include "core/locale.h"
#include "options/options.h"
#include "media/sleep_for.h"
#include "media/tube_cells.h"

std::mutex& tube_in_mutex() {
  static std::mutex mutex;
  return mutex;
}

CTubeIn::CTubeIn(const std::string& name, const std::string& tag) : CKio(name, tag) {}

CTubeIn::~CTubeIn() {
  blocked_cells.clear();
  cell_ticks.clear();
}

int CTubeIn::GetCellNo() { return options_get_io_tubein_cell_number(); }

void CTubeIn::post(const std::string& js) { tube_cells::post(*this, js); }

int CTubeIn::Open() { return 0; }
void CTubeIn::Close() {}

// Only the bars are dropped; cell_ticks stays, so the spacing between two picks from a cell also
// holds across a new Begin.
void CTubeIn::Begin() {
  std::lock_guard<std::mutex> lock(tube_in_mutex());
  blocked_cells.clear();
}

void CTubeIn::End() { Begin(); }

void CTubeIn::Reset() {
  std::lock_guard<std::mutex> lock(tube_in_mutex());
  blocked_cells.clear();
  // The cell counters go to 0 under the counter lock, released before the base reset takes
  // it for the medium counter: an advance running beside the reset cannot bring back an
  // old count.
  tube_cells::counts_reset(count_mutex(), tag_, slot_map_);
  CKio::Reset();
}

void CTubeIn::eXchng() {
  BOTEX_THROW(BE_GENERIC, botex_info_json(translate_text("Please replace the {1} with a new one.", tag_)));
}

std::shared_ptr<CSlot> CTubeIn::Pick_Current() {
  std::lock_guard<std::mutex> lock(tube_in_mutex());
  const slot_map_t cells = slot_map_;
  std::vector<std::shared_ptr<CSlot>> kept;
  for (const auto& entry : cells)
    if (entry.second->IsUsed() && blocked_cells.count(entry.first) == 0) kept.push_back(entry.second);
  if (kept.empty()) BOTEX_THROW(BE_GENERIC, botex_info_json("All tube/in cell disabled, or blocked by pick failure."));
  // A counter stored negative still lands on a kept cell.
  const int64_t n = static_cast<int64_t>(kept.size());
  // The counter indexes the kept cells only, so barring a cell shifts the rotation: counter 4
  // gives index 1 of three cells but index 0 of two. Adding n before the second modulo turns a
  // remainder of -1 with three cells into 2.
  const int64_t at = ((count_get() % n) + n) % n;
  return kept[static_cast<size_t>(at)];
}

void CTubeIn::Pick_Next(const std::shared_ptr<CSlot>& slot) {
  // Counted before the base advance, so an exception here leaves the medium counter where it was.
  tube_cells::count_incr(count_mutex(), tag_, tube_cells::cell_name(slot, tag_));
  CKio::Pick_Next(slot);
}

int CTubeIn::BeginPick() {
  std::lock_guard<std::mutex> lock(tube_in_mutex());
  const int64_t limit = static_cast<int64_t>(conf_tubein_blocked_time()) * 1000000;
  const int64_t now = tube_cells::now_ns();
  for (auto it = blocked_cells.begin(); it != blocked_cells.end();) {
    // A bar exactly as old as the limit still holds.
    if (now - it->second > limit)
      it = blocked_cells.erase(it);
    else
      ++it;
  }
  return 0;
}

int CTubeIn::BeginCellPick(int, const std::string& slot_name) {
  const int64_t now = tube_cells::now_ns();
  // A cell not seen before gets the stamp 0 here. The reference stays valid through the sleep
  // because map nodes do not move.
  int64_t& last = cell_ticks[slot_name];
  const int64_t elapsed = now - last;
  const int64_t wait_ms = options_get_tube_in_cell_wait();
  // With a wait of 500 ms and 200 ms elapsed, 300,000,000 ns remain; zero or less means no sleep.
  const int64_t remaining = wait_ms * 1000000 - elapsed;
  BOT_LOG(trace) << "cell: " << slot_name << ", tick: " << now << ", last_tick: " << last << ", wait: " << elapsed
                 << ", least_wait: " << wait_ms << ", ms " << remaining << ".";
  if (remaining > 0) {
    BOT_LOG(debug) << "cell: " << slot_name << ", wait: " << remaining << ", " << remaining / 1000000;
    f_sleep_for(std::chrono::nanoseconds(remaining));
  }
  // The clock is read again because the earlier reading predates the sleep; reusing it would
  // shorten the next wait by the time slept.
  last = tube_cells::now_ns();
  return 0;
}

int CTubeIn::EndCellPick(int, const std::string&) { return 0; }
int CTubeIn::AfterCellPick(int, const std::string&) { return 0; }
int CTubeIn::EndPick() { return 0; }

void CTubeIn::Pick_Skip(const std::shared_ptr<CSlot>& slot) {
  const std::string cell = tube_cells::cell_name(slot, tag_);
  std::lock_guard<std::mutex> lock(tube_in_mutex());
  blocked_cells[cell] = tube_cells::now_ns();
}

void CTubeIn::Place_Skip(const std::shared_ptr<CSlot>&) {}

// The difference is not clamped: a capacity of 50 with 52 chips counted gives -2.
int CTubeIn::Remnant() { return static_cast<int>(iocap_get() - tube_cells::counts_sum(tag_, slot_map_)); }

int CTubeIn::BeginPlace() { return 0; }
int CTubeIn::BeginCellPlace(int, const std::string&) { return 0; }
int CTubeIn::EndCellPlace(int, const std::string&) { return 0; }
int CTubeIn::AfterCellPlace(int, const std::string&) { return 0; }
int CTubeIn::EndPlace() { return 0; }

std::map<std::string, int> CTubeIn::get_cell_counters() { return tube_cells::counters(tag_, slot_map_); }

/*
 * Rotates placed chips over the used tube cells and paces them. Place_Current derives the cell
 * from the medium counter, BeginCellPlace waits until that cell is due, EndCellPlace empties the
 * cells, and Place_Next books the chip and advances the medium. Cells are not barred here, so
 * choosing one needs no mutex of its own, unlike in the tube input.
 */
#include "media/kio_tubeout.h"

#include <chrono>
#include <vector>

#include "core/botex.h"
#include "core/locale.h"
#include "media/sleep_for.h"
#include "media/tube_cells.h"
#include "options/options.h"

CTubeOut::CTubeOut(const std::string& name, const std::string& tag) : CKio(name, tag) {}

CTubeOut::~CTubeOut() { cell_ticks.clear(); }

int CTubeOut::GetCellNo() { return options_get_io_tubeout_cell_number(); }

void CTubeOut::post(const std::string& js) { tube_cells::post(*this, js); }

int CTubeOut::Open() { return 0; }
void CTubeOut::Close() {}
void CTubeOut::Begin() {}
void CTubeOut::End() {}

void CTubeOut::Reset() {
  tube_cells::counts_reset(count_mutex(), tag_, slot_map_);
  CKio::Reset();
}

void CTubeOut::eXchng() {
  BOTEX_THROW(BE_GENERIC, botex_info_json(translate_text("Please replace the {1} with a new ones.", tag_)));
}

std::shared_ptr<CSlot> CTubeOut::Place_Current() {
  const slot_map_t cells = slot_map_;
  std::vector<std::shared_ptr<CSlot>> kept;
  for (const auto& entry : cells)
    if (entry.second->IsUsed()) kept.push_back(entry.second);
  if (kept.empty()) BOTEX_THROW(BE_GENERIC, botex_info_json("All tube/out cell disabled."));
  // A counter stored negative still lands on a used cell.
  const int64_t n = static_cast<int64_t>(kept.size());
  // With four used cells, counter 10 gives index 2, and counter -3 leaves a remainder of -3, which
  // becomes 1 once n is added. An empty list has already thrown, so n is at least 1.
  const int64_t at = ((count_get() % n) + n) % n;
  return kept[static_cast<size_t>(at)];
}

void CTubeOut::Place_Next(const std::shared_ptr<CSlot>& slot) {
  tube_cells::count_incr(count_mutex(), tag_, tube_cells::cell_name(slot, tag_));
  CKio::Place_Next(slot);
}

int CTubeOut::BeginPick() { return 0; }
int CTubeOut::BeginCellPick(int, const std::string&) { return 0; }
int CTubeOut::EndCellPick(int, const std::string&) { return 0; }
int CTubeOut::AfterCellPick(int, const std::string&) { return 0; }
int CTubeOut::EndPick() { return 0; }
void CTubeOut::Pick_Skip(const std::shared_ptr<CSlot>&) {}
void CTubeOut::Place_Skip(const std::shared_ptr<CSlot>&) {}
int CTubeOut::BeginPlace() { return 0; }

int CTubeOut::BeginCellPlace(int, const std::string& slot_name) {
  int64_t& last = cell_ticks[slot_name];
  const int64_t elapsed = tube_cells::now_ns() - last;
  const int64_t wait_ns = static_cast<int64_t>(options_get_tube_out_cell_wait()) * 1000000;
  // With a wait of 200 ms and 50 ms elapsed this sleeps 150 ms. If the sleep is interrupted by an
  // exception, the stamp below is not written and the cell keeps its old one.
  if (elapsed < wait_ns) f_sleep_for(std::chrono::nanoseconds(wait_ns - elapsed));
  last = tube_cells::now_ns();
  return 0;
}

int CTubeOut::EndCellPlace(int, const std::string&) {
  // The cell name argument is ignored: the loop goes over all key cells, and the Payload check
  // keeps Unload from running on an empty one.
  for (const auto& cell : key_cells())
    if (cell->Payload()) cell->Unload();
  return 0;
}

int CTubeOut::AfterCellPlace(int, const std::string&) { return 0; }
int CTubeOut::EndPlace() { return 0; }

int CTubeOut::Unoccupied() { return static_cast<int>(iocap_get() - tube_cells::counts_sum(tag_, slot_map_)); }

std::map<std::string, int> CTubeOut::get_cell_counters() { return tube_cells::counters(tag_, slot_map_); }

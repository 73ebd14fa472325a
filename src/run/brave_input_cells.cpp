/*
 * Links the nozzles to the input media on both sides of a pick. Beforehand, brave_input_cell_for
 * chooses a source and asks it for its current cell; afterwards, brave_after_pick moves the chip
 * record from that cell to the nozzle and advances the source. The cursor moves only in the second
 * step, so it must run for each nozzle that picked before the next cell is asked for.
 */
#include "run/brave_input_cells.h"

#include <algorithm>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "core/botex.h"
#include "core/debug.h"
#include "core/locale.h"
#include "engine/bnw_counts.h"
#include "engine/bnw_lists.h"
#include "head/ka_head_clock.h"
#include "head/ka_nozzle.h"
#include "media/kio.h"
#include "media/kio_manual_tray.h"
#include "media/kio_reelin.h"
#include "records/parcel.h"

namespace {

// Raises BE_NEXT with the translated reason under "why"; it never returns, so callers need no
// return after it.
[[noreturn]] void cells_next(const std::string& why) {
  Json::Value payload(Json::objectValue);
  payload["why"] = translate(why);
  BOTEX_THROW(BE_NEXT, payload);
}

boost::posix_time::ptime cells_utc_now() {
  return boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1)) +
         boost::posix_time::microseconds(head_utc_now().time_since_epoch().count());
}

// The source has nothing to give, as far as its kind can tell.
bool cells_known_empty(const std::shared_ptr<CKio>& source) {
  // A tape without a capacity count cannot be called empty, so its Remnant() is trusted only when
  // the count is in use.
  if (std::dynamic_pointer_cast<CTapeIn>(source)) return source->use_iocap_get() && source->Remnant() <= 0;
  if (std::dynamic_pointer_cast<CManualTray>(source)) return source->Remnant() <= 0;
  return false;
}

}  // namespace

std::shared_ptr<CSlot> brave_input_cell_for(const std::shared_ptr<CKaNozzle>& nozzle) {
  bnw_media_t used;
  for (const auto& source : f_used_sources())
    if (source && source->IsUsed()) used.push_back(source);
  if (used.empty()) cells_next("All inputs are disabled.");
  // A nozzle of an unknown name counts as the first.
  const int index = nozzle ? std::max(nozzle->index(), 0) : 0;
  std::shared_ptr<CKio> source = used[static_cast<size_t>(index) % used.size()];

  const auto ancillary = bnw_ancillary_tray();
  const auto sinks = io_sinks();
  const auto sink = sinks.empty() ? nullptr : sinks.front();
  // The fall-back needs a free output cell beyond those the chips under way will take: 2 in
  // devices and 1 on a nozzle allow it with 4 cells free, but not with 3.
  if (source->Remnant() <= 0 && sink && sink->Unoccupied() > 0 && its_standalone_tray() && ancillary &&
      f_devices_remnant() + f_count_used_nozzles() < sink->Unoccupied()) {
    source = ancillary;
    if (ancillary->Remnant() == 0) cells_next("Logic error: ancTray->Remnant() == 0.");
  }
  if (cells_known_empty(source)) return nullptr;
  return source->Pick_Current();
}

void brave_after_pick(const input_plan_t& plan, const std::vector<int>& failed, int index) {
  const auto entry = std::find_if(plan.begin(), plan.end(),
                                  [&](const nozzle_slot_pair& e) { return e.nozzle && e.nozzle->index() == index; });
  // Checked before the failed list, so an index outside the plan raises even if it is listed as
  // failed.
  if (entry == plan.end()) BOTEX_THROW(BE_GENERIC, botex_info_json("LOGIC ERROR: No Nozzle in the Set."));
  // A failed nozzle leaves its cell's record and the medium's cursor as they were.
  if (std::find(failed.begin(), failed.end(), index) != failed.end()) return;
  const auto& nozzle = entry->nozzle;
  const auto& cell = entry->slot;
  const auto& socket = entry->socket;
  const auto medium = cell ? cell->GetKio().lock() : nullptr;
  if (!cell || !medium || !socket) BOTEX_THROW(BE_GENERIC, botex_info_json("LOGIC ERROR: No Nozzle in the Set."));

  medium->AfterCellPick(index, socket->GetSlotName());
  // Held in a local pointer because the record leaves the cell below and is still written to
  // afterwards.
  const auto chip = cell->Payload();
  if (!chip)
    BOTEX_THROW(BE_GENERIC, botex_info_json("Parcel for slot(" + medium->KioName() + " : " + cell->GetSlotName() +
                                            ") is not created yet."));
  // The source cell is noted on the record before the move takes it to the nozzle.
  chip->set_in_cell(cell->node_name());
  slot_move_payload(*cell, *nozzle);
  chip->pick_at(cells_utc_now());
  chip->set_dest_socket(socket->node_name());
  chip->set_nozzle_in_nid(index);
  medium->sig_color_update(cell, SCC_PICKED);
  medium->Pick_Next(cell);
  medium->sig_counter_update();
}

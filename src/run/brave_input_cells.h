#pragma once
// Two small steps of the input road: which input cell a nozzle is to pick from, and the
// bookkeeping of each nozzle after the head has picked (the chip's record moves from the cell
// to the nozzle, bound for its destination socket). Engine thread only.
#include <memory>
#include <vector>

#include "run/brave_pairing.h"

class CKaNozzle;
class CSlot;

// One input plan: per nozzle the cell it picks from and the device socket the chip goes to, in
// the order the head is given the nozzles and the cells are told.
using input_plan_t = std::vector<nozzle_slot_pair>;

// The cell the nozzle is to pick from: the used sources serve the nozzles in turn (nozzle index
// modulo their number); a Tray-to-Tray machine whose tray ran dry falls back on its ancillary
// tray while the tray has room for every chip under way plus one. Empty when the chosen source
// is known to be empty (a tape that keeps a count, a tray); a tube is always offered its
// current cell. BE_NEXT "All inputs are disabled." without a used source, "Logic error:
// ancTray->Remnant() == 0." when the fall-back finds the ancillary tray empty.
std::shared_ptr<CSlot> brave_input_cell_for(const std::shared_ptr<CKaNozzle>& nozzle);

// After the pick, for the plan's nozzle of that index unless it is in the failed list: the
// medium's AfterCellPick, the cell's record moved to the nozzle (a record already on the nozzle
// is logged and dropped) with its source, destination socket, nozzle and pick time, the cell
// coloured as picked and the medium's cursor moved on. BE_GENERIC "Parcel for slot(<medium> :
// <cell>) is not created yet." when the cell holds no record.
void brave_after_pick(const input_plan_t& plan, const std::vector<int>& failed, int index);

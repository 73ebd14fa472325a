#pragma once
// The chip-in-slot check of the service modes: with the carried camera over a slot, the vision
// tells whether a chip lies in it (a programmer socket after a place, the pocket of a tape input
// before a pick), and a tape input is stepped until one shows. It runs on the engine thread,
// owns no state and reaches the head and the vision object of the part registry through the
// getters the machine assembly installs here at start-up.
#include <functional>
#include <memory>

class CKaHead;
class CKaVision;
class CSlot;

struct cv_utils_links {
  std::function<std::shared_ptr<CKaHead>()> head;
  std::function<std::shared_ptr<CKaVision>()> vision;
};
void cv_utils_links_install(cv_utils_links links);

// The vision scenario that shows the slot empty, by the kind of its medium: identity (3) for a
// tray, input_cell (6) for tape and tube inputs, output_cell (7) for the outputs, socket_cell (5)
// for a programmer device, none (0) otherwise.
int cv_scenario_of_slot(const std::shared_ptr<CSlot>& slot);

// True when a chip lies in the slot, false when the slot's empty scenario matches; raises
// BE_GENERIC when neither match is good or a calculation has no result. Leaves the camera over
// the slot and the vision activated.
bool cv_chip_in_slot_check(const std::shared_ptr<CSlot>& slot);

// For a tape input's pocket: steps the tape (at most four times) until the check finds a chip.
void cv_step_tape_until_chip(const std::shared_ptr<CSlot>& slot);

// Returns once a chip is in the slot, stepping a tape input when its pocket is empty.
void cv_make_chip_in_slot(const std::shared_ptr<CSlot>& slot);

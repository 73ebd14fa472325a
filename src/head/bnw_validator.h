#pragma once
// Pick validation: after the machine has stood idle, the automatic run's start hook has every
// empty nozzle exercised over the head's reference point (suction on with the cylinder down;
// the vacuum sensor of an empty nozzle must not report vacuum), then blown clear, raised and
// shut. A nozzle that reports vacuum is only logged as a warning.
//
// The head, its nozzles and the vision object belong to the machine assembly, which lives
// above the head: at start-up it hands the validation the links below (bnw_links_install).
#include <functional>
#include <memory>

class CKaHead;

struct bnw_links_t {
  // The machine's head; its nozzle list is the machine's nozzle list.
  std::function<std::shared_ptr<CKaHead>()> head;
  // The vision object's Activate(scenario) and Mute(), with their results.
  std::function<int(int)> vision_activate;
  std::function<int()> vision_mute;
};

// Replaces the links; an empty member leaves that part unreachable.
void bnw_links_install(bnw_links_t links);

// Validates the empty nozzles; returns the result of muting the vision.
int bnw_validate();
// The validation itself. Throws what the vision, the head moves and the nozzle operations
// throw (the vision then stays active and the later nozzles untouched), and BE_GENERIC when a
// link is missing.
int bnw_validate_empty_nozzles();

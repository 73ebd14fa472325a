#pragma once
// Hands the vision object (in the vision area) the machine cameras and the vision queue of the
// part registry, and the chip-in-slot check the head and the vision object; the machine
// assembly calls it once at start-up, before any scenario is selected.
void ka_vision_links_install();

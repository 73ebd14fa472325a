#pragma once
// Hands the vision object (in the vision area) the machine cameras and the vision queue of the
// part registry; the machine assembly calls it once at start-up, before any scenario is selected.
void ka_vision_links_install();

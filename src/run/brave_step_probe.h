#pragma once
// The home probe of the automatic run once its run time since the last probe has passed the
// configured period. Engine thread.

// Nothing unless automatic probing is on and the clock is past the period; then "Probe ?", and
// the probe itself once no nozzle carries a chip.
void brave_home_probe_if_due();

// The camera over the dock point at full speed, every nozzle turned back to zero, the nozzles
// raised, the homing of all axes, the clock cleared. A failing head operation raises and
// leaves the clock as it is.
void brave_home_probe();

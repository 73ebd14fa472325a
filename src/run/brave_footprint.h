#pragma once
// The footprint check of the input stage: after the pick, every nozzle carrying a chip is shown
// to the fixed (upward) camera at angle 0 and one calculation in the "footprint" scenario is
// started for it. Nothing waits for the results here: each job is filed in footprint_jobs under
// its nozzle's index and the chip's placement waits for it. Engine thread only.

namespace brave {
// Turns every nozzle to 0, binds the "footprint" scenario when another (or none) is bound, and
// for each carrying nozzle in head order runs the camera-shot steps over the fixed camera with
// the nozzle turned to 0 before the shot's clock starts, filing the grabbed job (an empty one
// when no job could be made, as on a machine without a fixed camera).
void f_do_vision_check();
}  // namespace brave

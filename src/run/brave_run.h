#pragma once
// The automatic production run: its two starters, the hand-over of its body to the run engine
// under the name "automatic", and the body itself, from the opening checks through the nine
// hook pairs and the start-up work to the endless production cycle. Every run ends with a
// botex that reaches the engine thread unchanged.
#include <json/value.h>

// A normal run (run word 0) or a clean-up run (run word BNW_STOP). False at once, with the run
// word untouched, while the engine is busy or another start is being made; the claim, the run
// word and the launch are one step, so of two starters at the same moment one wins.
bool brave_start();
bool brave_cleanup();
// Hands the body to the run engine; true when a thread was started.
bool brave_launch();

namespace brave {
// The run body, on the engine thread; it never returns normally.
void _brave_loop_();
}  // namespace brave

// The answer of the run's info query: the run publishes no info of its own.
Json::Value brave_info_null();

#pragma once
// The machine's reload, which the application shell owns (it takes the machine down and builds
// it again) and installs at boot; the options write route and the reload actions call it. Until
// it is installed a reload writes a debug line and does nothing.
#include <functional>

void am_reload_hook_set(std::function<void()> hook);
// Runs the installed reload on the calling thread; what it throws goes on to the caller. The
// caller holds the engine's claim for all it changes around the reload (the routes do); the
// reload nests in it and never waits for the machine.
void am_reload_machine();

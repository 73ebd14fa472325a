#pragma once
// The production run's exchanges: the cycle's exchange checks hand a full output or an
// exhausted input to them. An automatic tray is exchanged and reset within the call (before its
// exchange when automatic_instant_refresh is on, after it when off). Any other medium keeps its
// reset request for the cycle's next exchange check; one exchanged by hand ends the run inside
// its exchange with the request to replace it, and the reset request it keeps makes the next
// run's first cycle start the new medium over. Engine thread only.
#include <memory>

#include "engine/bnw_exchange.h"

class CKio;

// The exchange sequence of engine/bnw_exchange.h with "sink exchange" and "source exchange".
void brave_sink_exchange(const std::shared_ptr<CKio>& medium);
void brave_source_exchange(const std::shared_ptr<CKio>& medium);

// The side of its exchange on which an automatic tray is reset: before it when
// automatic_instant_refresh is on, after it when off.
autotray_reset brave_autotray_reset_side();

#pragma once
// Pack conversion: moving chips from one medium to another without programming them. Here the
// steps with which its run hands a full output or an exhausted input to the medium's own
// exchange; the run applies the reset they request when it next refreshes its media, so
// nothing is reset here, not even an automatic tray.
#include <memory>

class CKio;

// The exchange sequence of bnw_exchange.h with "sink exchange" and "source exchange".
void smoking_sink_exchange(const std::shared_ptr<CKio>& medium);
void smoking_source_exchange(const std::shared_ptr<CKio>& medium);

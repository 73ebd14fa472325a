#pragma once
// Pack conversion: moving chips from one medium to another without programming them. Here the
// steps with which its run hands a full output or an exhausted input to the medium's own
// exchange; the run applies the reset they request when it next refreshes its media, so
// nothing is reset here, not even an automatic tray. Beside them the smith run, the service run
// that calibrates the sockets and then corrects the heights in one engine run.
#include <memory>

#include <json/value.h>

class CKio;

// The exchange sequence of bnw_exchange.h with "sink exchange" and "source exchange".
void smoking_sink_exchange(const std::shared_ptr<CKio>& medium);
void smoking_source_exchange(const std::shared_ptr<CKio>& medium);

// False at once while the engine is busy; else run word 0 and the body started as "smith".
bool smith_start();

namespace smith {
// The calibration body, then the height-correction body; a failed calibration ends the run
// before the heights are touched.
void _smith_loop_();
}  // namespace smith

// {"xy": the calibration result, "z": the height-correction result}, copies as they stand now.
Json::Value smith_info_json();

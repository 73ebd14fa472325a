#pragma once
// Two stops of a finished chip between the device and its output: the gate-guard station,
// where a passed chip is held over the 3-D pin checker before it is placed, and the discard,
// which throws one nozzle's chip into its NG place at once, outside the ordered placing of
// the output stage, after looking after full NG places. Engine thread only.
#include <memory>

class CKaNozzle;

// Presents the nozzle's chip at the first slot of the gate-guard station, turned to 0 when
// d3_angle_as is exactly "device", else to the place angle of the medium its code goes to;
// lets it settle gateguard_stable_time ms, then asks the checker. A chip that does not pass
// (another reply, or no checker handle) gets code 99 and is discarded at once; the checker's
// own errors go on with the chip on its nozzle. A nozzle without a chip is left where it is.
void output_nozzleto_slot(const std::shared_ptr<CKaNozzle>& nozzle);

// Every NG place without a free place gets a reset request and then either stops the run
// (automatic_stop_at_ng_full: the head to zero, BE_NONERROR "Sink(<tag>) is full.", the chip
// kept on its nozzle) or is reset on the spot with its reset and counter events. Then the
// nozzle's chip goes to the output placing, which routes it by its code; an empty nozzle is
// logged at fatal level and handed on all the same.
void f_discard_to_sink(const std::shared_ptr<CKaNozzle>& nozzle);

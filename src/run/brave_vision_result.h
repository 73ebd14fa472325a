#pragma once
// The fixed camera's verdict on a picked chip, as the socket placing uses it: the wait for the
// footprint job of one nozzle, the count of jobs in a row that did not pass, and the
// correction (shift of the head over the socket, turn of the nozzle) or the judgement that the
// chip is to be discarded. The footprint jobs come from the input road (footprint_jobs); the
// queue's worker finishes them meanwhile. Engine thread only, except the in-row count, which
// any thread may read.
#include <atomic>
#include <map>
#include <memory>

#include "core/ka_point.h"

struct vision_job;

// Judged footprint jobs in a row whose result was false. Lives for the process: a run starts
// with the count the previous one left.
extern std::atomic<int> vision_ng_in_row;

// The per-nozzle correction added in vision mode 1 (millimetres and degrees); a chip is placed
// in that mode only when its nozzle's entry has passed.
struct brave_nozzle_correction_t {
  double x = 0;
  double y = 0;
  double angle = 0;
  bool pass = false;
};
// By nozzle index; a lookup of a missing index inserts a zero entry that has not passed.
extern std::map<int, brave_nozzle_correction_t> brave_nozzle_corrections;

// What the placing applies: the offset added to the socket point (z always 0), the angle the
// nozzle turns to, and whether the chip is placed at all.
struct brave_vision_correction_t {
  ka_point_t offset;
  double angle = 0;
  bool ok = true;
};

namespace brave {
// Nozzle k's footprint job once processed; none, at once, when the nozzle has none. The wait
// is the vision's one wait for a queued job, logged under k: every completion of the queue
// starts its limit (10 s) anew, and a limit passed in silence raises BE_VISION "Vision job <k>
// not ready, after 10 seconds.".
std::shared_ptr<vision_job> f_vision_result(int k);
}  // namespace brave

// Counts the job's result: a pass zeroes the count, anything else adds one. Reaching max_vj_ng
// zeroes it and raises BE_VISION "Continious VJ NGs." (with max_vj_ng 0 or less every job does).
void f_vision_ng_in_row(const vision_job& job);

// The correction for nozzle k's chip: none (ok) with automatic_vision off or without a job;
// BE_GENERIC {"info": the job's text} for a job whose matching failed; otherwise the job is
// counted and, when it passed (and in mode 1 the nozzle's entry too), the offset is the job's
// offset in millimetres negated, the angle the job's (plus the entry in mode 1). A job that
// did not pass, or whose offset or angle is no finite number, gives ok false.
brave_vision_correction_t f_vision_correction(int k);

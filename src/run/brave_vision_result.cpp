/*
 * Turns the measured offset of a picked chip into a head shift and nozzle turn.
 * f_vision_correction drives the rest: it waits through f_vision_result, raises on a matching
 * error, passes the job to f_vision_ng_in_row and only then computes. It returns a default
 * correction when there is nothing to apply, a filled one, or one with ok false after logging the
 * job's figures.
 */
#include "run/brave_vision_result.h"

#include <cmath>

#include "config/config.h"
#include "core/botex.h"
#include "core/debug.h"
#include "core/locale.h"
#include "machine/ka_avatar.h"
#include "options/options.h"
#include "run/brave_hooks.h"
#include "vision/ka_vision.h"
#include "vision/ka_vp.h"
#include "vision/visiton_t.h"

std::atomic<int> vision_ng_in_row{0};
std::map<int, brave_nozzle_correction_t> brave_nozzle_corrections;

namespace brave {

std::shared_ptr<vision_job> f_vision_result(int k) {
  scope_tracer trace("brave::f_vision_result");
  // The shared copy keeps the job alive through the wait, whatever becomes of the table's entry.
  std::shared_ptr<vision_job> job = footprint_jobs[k];
  if (!job) return job;
  switch (CKaVision::AwaitProcessed(job, k)) {
    case CKaVision::wait_outcome::processed:
      return job;
    case CKaVision::wait_outcome::no_queue:
      BOTEX_THROW(BE_VISION, botex_info_json("the vision queue is not running."));
    case CKaVision::wait_outcome::timed_out:
      break;
  }
  BOTEX_THROW(BE_VISION, botex_info_json(translate_text("Vision job {1} not ready, after 10 seconds.", k)));
}

}  // namespace brave

void f_vision_ng_in_row(const vision_job& job) {
  if (job.result)
    vision_ng_in_row.exchange(0);
  else
    ++vision_ng_in_row;
  if (vision_ng_in_row.load() < conf_max_vj_ng()) return;
  // Cleared before the throw, or the next failed job would raise again at once. With a maximum of
  // 3, failures count 1, 2, 3 and the third raises.
  vision_ng_in_row.exchange(0);
  BOTEX_THROW(BE_VISION, botex_info_json("Continious VJ NGs."));
}

brave_vision_correction_t f_vision_correction(int k) {
  const brave_vision_correction_t none;
  if (!options_get_automatic_vision()) return none;
  const std::shared_ptr<vision_job> job = brave::f_vision_result(k);
  if (!job) return none;
  // Processed: the queue's worker writes the job no more.
  if (const auto vision = ka_vision()) vision->ShowJob(job);
  // Tested before the counting, so a matching error leaves the in-row count untouched.
  if (job->error == VJ_ERROR) {
    BOT_LOG(error) << "vision error/string: " << log_quote(job->error_string);
    BOTEX_THROW(BE_GENERIC, botex_info_json(job->error_string));
  }
  // Counts by the job's result alone: a passed job refused further down, for its numbers or its
  // nozzle's entry, still zeroes the count.
  f_vision_ng_in_row(*job);
  BOT_LOG(debug) << "rs pass: " << (job->result ? 1 : 0);
  BOT_LOG(debug) << "rs x: " << job->x;
  BOT_LOG(debug) << "rs y: " << job->y;
  BOT_LOG(debug) << "rs a: " << job->angle;

  const bool table_mode = options_get_automatic_vision_mode() == 1;
  brave_nozzle_correction_t entry;
  if (table_mode) {
    entry = brave_nozzle_corrections[k];
    BOT_LOG(debug) << "svo pass: " << (entry.pass ? 1 : 0);
    BOT_LOG(debug) << "svo x: " << entry.x;
    BOT_LOG(debug) << "svo y: " << entry.y;
    BOT_LOG(debug) << "svo a: " << entry.angle;
  }
  // The matching service is a peer: numbers it could not have measured would send the head and
  // the rotation axis to no place at all, so such a chip counts as not found.
  const bool measured = std::isfinite(job->x) && std::isfinite(job->y) && std::isfinite(job->angle);
  if (job->result && measured && (!table_mode || entry.pass)) {
    const auto footprint = visiton_footprint();
    if (!footprint) BOTEX_THROW(BE_GENERIC, botex_missing_part_json("visiton_footprint"));
    const visiton_pair mm = footprint->to_mm(visiton_pair(job->x, job->y));
    brave_vision_correction_t r;
    // The shift opposes the measured offset, and the mode 1 entry is added after the negation,
    // keeping its own sign: 0.2 mm measured with an entry of 0.05 gives -0.15.
    r.offset = ka_point_t(-mm.first, -mm.second, 0.0);
    r.angle = job->angle;
    if (table_mode) {
      r.offset = ka_point_t(r.offset.x() + entry.x, r.offset.y() + entry.y, 0.0);
      r.angle += entry.angle;
    }
    // Tested again because the conversion or the nozzle's entry can still bring in a number that
    // is not finite; the chip is then refused below.
    if (std::isfinite(r.offset.x()) && std::isfinite(r.offset.y()) && std::isfinite(r.angle)) return r;
  }
  BOT_LOG(warning) << "blind?? I couldn't find anything.";
  BOT_LOG(warning) << "angle: " << job->angle;
  BOT_LOG(warning) << "module: " << job->module;
  BOT_LOG(warning) << "offset: " << job->x << ", " << job->y;
  BOT_LOG(warning) << "pass: " << (job->result ? 1 : 0);
  BOT_LOG(warning) << "processed: " << (job->processed ? 1 : 0);
  BOT_LOG(warning) << "quality: " << job->quality;
  brave_vision_correction_t blind;
  // Offset and angle keep their defaults here, so ok must be read before either is used.
  blind.ok = false;
  return blind;
}

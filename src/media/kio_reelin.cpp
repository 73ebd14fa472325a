/*
 * Ties a tape feeder into the medium's pick protocol: BeginCellPick waits for the feeder and
 * AfterCellPick steps it on by one pocket. The derived feeders supply Step, Stop and Wait, and
 * post their work through queue_step so that Close can drop or await it.
 */
#include "media/kio_reelin.h"

#include <json/value.h>

#include "core/botex.h"
#include "core/debug.h"
#include "core/json_utils.h"
#include "core/locale.h"
#include "media/feeder_steps.h"
#include "media/tape_post.h"
#include "options/options.h"

CTapeIn::CTapeIn(const std::string& name, const std::string& tag) : CKio(name, tag) {}

CTapeIn::~CTapeIn() = default;

int CTapeIn::GetCellNo() { return options_get_io_reelin_cell_number(); }

void CTapeIn::post(const std::string& js) { tape_post_capacity(*this, json_parse_or_null(js)); }

int CTapeIn::Open() { return 0; }

void CTapeIn::Close() {
  // Closing first drops the queued steps, so the wait covers little more than the one in flight.
  // Stop comes last so that a step that ended in time cannot switch the feeder on again after it.
  closes_.close();
  if (feeder_steps* steps = step_queue(); steps && !steps->wait_posted_for(close_step_bound))
    BOT_LOG(error) << tag_ << " closes with a step still running after " << close_step_bound.count() << " s";
  Stop();
}

void CTapeIn::queue_step(feeder_steps& steps, std::function<void()> step) {
  // The captured self keeps the feeder alive until the job has run or been discarded.
  steps.post(closes_.unless_closed(
      [self = std::static_pointer_cast<CTapeIn>(shared_from_this()), step = std::move(step)] { step(); }));
}

feeder_steps* CTapeIn::step_queue() { return nullptr; }

void CTapeIn::Begin() { pick_next_set(0); }

void CTapeIn::End() {}

void CTapeIn::eXchng() {
  BOTEX_THROW(BE_GENERIC, botex_info_json(translate_text("Please replace the {1} with a new one.", tag_)));
}

int CTapeIn::BeginCellPick(int, const std::string&) {
  Wait();
  return 0;
}

int CTapeIn::AfterCellPick(int, const std::string&) {
  Step();
  return 0;
}

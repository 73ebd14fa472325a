/*
 * Counts the pockets filled since the tape last moved and turns that count into feeder advances.
 * Place_Current uses pending_steps_ as the index of the next cell, Place_Next raises it, and
 * EndCellPlace and EndPlace pass it on to the derived feeder's Step. Before each chip,
 * BeginCellPlace waits for earlier advances and raises their failure. Feeders queue their work
 * through post_step_job, whose single strand keeps the advances in order.
 */
#include "media/kio_reelout.h"

#include <exception>

#include <json/value.h>

#include "core/botex.h"
#include "core/debug.h"
#include "core/json_utils.h"
#include "core/locale.h"
#include "media/tape_post.h"
#include "options/options.h"

namespace {

std::function<int()>& used_nozzles() {
  static std::function<int()> count;
  return count;
}

}  // namespace

void reelout_set_used_nozzles(std::function<int()> count) { used_nozzles() = std::move(count); }

std::string reelout_failure_text(std::exception_ptr e, bool* known) {
  if (known != nullptr) *known = true;
  try {
    std::rethrow_exception(e);
  } catch (const botex& b) {
    return botex_text(b);
  } catch (const std::exception& s) {
    return s.what();
  } catch (...) {
    if (known != nullptr) *known = false;
    return {};
  }
}

CTapeOut::CTapeOut(const std::string& name, const std::string& tag) : CKio(name, tag) {}

CTapeOut::~CTapeOut() = default;

int CTapeOut::GetCellNo() { return options_get_io_reelout_cell_number(); }

void CTapeOut::post(const std::string& js) {
  const Json::Value root = json_parse_or_null(js);
  // On a body that is an array or a plain value no counter event follows.
  tape_post_capacity(*this, root, [&] {
    if (tape_post_has(root, "use_capacity") && root["use_capacity"].isInt())
      use_iocap_set(root["use_capacity"].asInt() != 0);
  });
  sig_counter_update();
}

int CTapeOut::Open() { return 0; }

void CTapeOut::Begin() {
  Last_Error();
  if (IoReady() == 0) BOTEX_THROW(BE_GENERIC, botex_info_json(translate_text("Tape Out Not IoReady: {1}", tag_)));
}

void CTapeOut::End() {}

void CTapeOut::eXchng() {
  BOTEX_THROW(BE_GENERIC, botex_info_json(translate_text("Please replace the {1} with a new one.", tag_)));
}

std::shared_ptr<CSlot> CTapeOut::Place_Current() {
  const int k = pending_steps_.load();
  const int n = static_cast<int>(slot_map_.size());
  // With four cells the valid indexes are 0 to 3. A count of 4 means every open pocket is full and
  // the tape has not moved yet, so no cell is left to hand out.
  if (k < 0 || k >= n)
    BOTEX_THROW(BE_GENERIC,
                botex_info_json(translate_text("Logic Error @ reelout, left({1}) for slots({2}).", k, n)));
  auto it = slot_map_.begin();
  std::advance(it, k);
  return it->second;
}

void CTapeOut::Place_Next(const std::shared_ptr<CSlot>&) {
  ++pending_steps_;
  count_incr();
}

int CTapeOut::BeginPick() { return 0; }
int CTapeOut::BeginCellPick(int, const std::string&) { return 0; }
int CTapeOut::EndCellPick(int, const std::string&) { return 0; }
int CTapeOut::AfterCellPick(int, const std::string&) { return 0; }
int CTapeOut::EndPick() { return 0; }
void CTapeOut::Pick_Skip(const std::shared_ptr<CSlot>&) {}
void CTapeOut::Place_Skip(const std::shared_ptr<CSlot>&) {}

int CTapeOut::BeginPlace() {
  const int n = pending_steps_.load();
  if (n == 0) return 0;
  // Step runs before the count is cleared: if it raises a held failure, the count survives and the
  // filled pockets are still owed an advance.
  Step(n);
  pending_steps_.exchange(0);
  BOT_LOG(warning) << "Extra reelout steps: " << n;
  return 0;
}

int CTapeOut::BeginCellPlace(int, const std::string&) {
  if (!Wait()) BOTEX_THROW(BE_GENERIC, botex_info_json(tag_ + " / " + translate("Failed to wait.")));
  auto [ok, text] = Last_Error();
  if (ok) return 0;
  BOTEX_THROW(BE_GENERIC,
              botex_info_json(tag_ + " / " + translate("Found an error during last step operation: ") + text));
}

int CTapeOut::EndCellPlace(int, const std::string&) {
  const auto& count = used_nozzles();
  // Once no nozzle holds a chip nothing is moved here; EndPlace then advances all the filled
  // pockets together.
  if (!count || count() == 0) return 0;
  const int cells = static_cast<int>(slot_map_.size());
  const int k = pending_steps_.load();
  if (k >= cells) {
    // With 4 cells and a count of 4 this steps once and sets the count to 3, so the next chip goes
    // into the last cell.
    Step(cells - k + 1);
    pending_steps_.store(cells - 1);
  }
  return 0;
}

int CTapeOut::AfterCellPlace(int, const std::string&) { return 0; }

int CTapeOut::EndPlace() {
  Step(pending_steps_.load());
  pending_steps_.exchange(0);
  return 0;
}

void CTapeOut::post_step_job(std::function<void()> body, std::function<void(const std::string&)> on_failure) {
  auto self = std::static_pointer_cast<CTapeOut>(shared_from_this());
  // The captured self keeps the medium alive until the job ends; the feeders' callbacks hold only
  // a plain this.
  steps_.post(closes_.unless_closed([self, body = std::move(body), on_failure = std::move(on_failure)] {
    try {
      body();
    } catch (...) {
      try {
        on_failure(reelout_failure_text(std::current_exception()));
      } catch (...) {
        BOT_LOG(error) << self->KioTag() << " step failed";
      }
    }
  }));
}

void CTapeOut::wait_step_jobs() { steps_.wait_posted(); }

void CTapeOut::end_step_jobs() {
  if (!steps_.wait_posted_for(close_step_bound))
    BOT_LOG(error) << tag_ << " closes with an advance still running after " << close_step_bound.count() << " s";
  // Closing comes after the wait, since closing first would drop queued advances and leave placed
  // chips behind.
  closes_.close();
}

/*
 * Moves chips from the inputs to the first output in an endless loop that only an exception can
 * leave: a check or a step raises, a guard closes the run down, and the error travels on to the
 * engine. Each turn refreshes the used flags, runs the checks, picks until some limit stops it,
 * and then places what the nozzles hold. A chip is followed as a parcel that passes from the
 * source cell to the nozzle and on to the output cell, and the job and session passes rise only at
 * that last step. Planning, picking and booking share one list of nozzle and cell pairs.
 */
#include "engine/bnw_smoking.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <fmt/format.h>
#include <json/value.h>

#include "config/config.h"
#include "core/bnw_texts.h"
#include "core/botex.h"
#include "core/debug.h"
#include "core/display_signal.h"
#include "core/locale.h"
#include "engine/bnw.h"
#include "engine/bnw_counts.h"
#include "engine/bnw_engine.h"
#include "engine/bnw_exchange.h"
#include "engine/bnw_lists.h"
#include "engine/bnw_packconv.h"
#include "head/ka_head.h"
#include "head/ka_head_clock.h"
#include "head/ka_nozzle.h"
#include "machine/ka_avatar.h"
#include "media/kio.h"
#include "media/kio_automatic_tray.h"
#include "media/kio_manual_tray.h"
#include "media/kio_reelin.h"
#include "media/kio_reelout.h"
#include "media/kio_tubein.h"
#include "media/kio_tubeout.h"
#include "options/options.h"
#include "records/events.h"
#include "records/guarded_steps.h"
#include "records/job.h"
#include "records/parcel.h"
#include "records/production_state.h"
#include "records/session.h"
#include "vision/ka_camera.h"
#include "vision/ka_vision.h"

namespace {

[[noreturn]] void smoking_end(BOT_ERROR code, const std::string& text) {
  BOTEX_THROW(code, botex_info_json(text));
}

// Only the front output receives chips, although the run begins, checks and ends the others too.
// An empty list or a null front ends the run, so callers can use the result without testing it.
std::shared_ptr<CKio> smoking_first_sink() {
  const auto sinks = io_sinks();
  if (sinks.empty() || !sinks.front()) smoking_end(BE_GENERIC, "<NOT HERE>");
  return sinks.front();
}

// A cell refers to its medium weakly, so the medium may be gone by now. That case, like a null
// cell, becomes an error here and callers need no test of their own.
std::shared_ptr<CKio> smoking_medium_of(const std::shared_ptr<CSlot>& cell) {
  auto medium = cell ? cell->GetKio().lock() : nullptr;
  if (!medium) BOTEX_THROW(BE_GENERIC, botex_info_json("Invalid pointer"));
  return medium;
}

bool smoking_is_tray(const CKio& medium) { return dynamic_cast<const CManualTray*>(&medium) != nullptr; }

bool smoking_is_counted_output(CKio& medium) {
  const bool output = dynamic_cast<CTubeOut*>(&medium) || dynamic_cast<CTapeOut*>(&medium);
  return output && medium.use_iocap_get();
}

// The clock's tick count is taken as microseconds since 1970; a clock with another tick length
// would need a conversion here.
boost::posix_time::ptime smoking_utc_now() {
  return boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1)) +
         boost::posix_time::microseconds(head_utc_now().time_since_epoch().count());
}

int64_t smoking_now_seconds() {
  return std::chrono::floor<std::chrono::seconds>(head_utc_now()).time_since_epoch().count();
}

void smoking_sync_media(const bnw_media_t& media) {
  for (const auto& medium : media) {
    if (!medium) continue;
    medium->Sync_Used();
    for (const auto& [name, slot] : medium->GetSlotMap())
      if (slot) slot->Sync_Used();
  }
}

// One leave step; what it raises is logged and the next step still runs, since the leave runs
// while the run's own botex is on its way to the engine.
template <typename F>
void smoking_leave_step(const char* what, F&& step) {
  guarded_steps("smoking leave").run(what, std::forward<F>(step));
}

void smoking_shut_idle_air() {
  for (const auto& nozzle : ka_nozzles())
    if (nozzle) smoking_leave_step("nozzle air", [&] { nozzle->shut_if_empty(); });
}

void smoking_log_event(const CKio& medium) {
  log_event("source exchange", "session", smoking_now_seconds(), medium.KioTag(), Json::Value(), Json::Value());
}

}  // namespace

// The signal is created on first use, so a listener may connect even while other files' static
// objects are still being set up. The two signals below work the same way.
boost::signals2::signal<void()>& smoking_sig_enter() {
  static boost::signals2::signal<void()> sig;
  return sig;
}
boost::signals2::signal<void()>& smoking_sig_leave() {
  static boost::signals2::signal<void()> sig;
  return sig;
}
boost::signals2::signal<void()>& smoking_sig_cycle() {
  static boost::signals2::signal<void()> sig;
  return sig;
}

bool smoking_start() {
  return bnw::bnw_try_start(0, [] { return bnw::bnw_start(smoking::_smoking_loop_, "smoking") != nullptr; });
}

void smoking::_smoking_loop_() {
  if (!job_current()) smoking_end(BE_GENERIC, "No pc job.");
  smoking_enter();
  // The guard is armed only once entering has succeeded. Its destructor usually runs while the
  // cycle's botex unwinds, where a second exception escaping from it would terminate the process;
  // that is why the leave steps log their failures instead of raising them.
  struct leave_guard {
    ~leave_guard() { smoking_leave(); }
  } guard;
  smoking_cycle();
}

void smoking_enter() {
  for (const auto& source : io_sources())
    if (source) source->Begin();
  for (const auto& sink : io_sinks())
    if (sink) sink->Begin();
  // Listeners are called with the media already begun but before the new session exists, so one
  // that asks for the current session here does not yet see this run's.
  smoking_sig_enter()();
  if (const auto job = job_current()) {
    Json::Value request(Json::objectValue);
    request["name"] = utc_time_text(smoking_now_seconds());
    Json::Value qty(Json::objectValue);
    qty["qty"] = Json::Int64(0);
    qty["ctrl"] = Json::Int64(0);
    request["qty"] = qty;
    request["info"] = Json::Value();
    // The job's row id ties the session to its job. If the job has gone since the loop's first
    // test, this block is skipped and the run goes on without a new session.
    request["jid"] = Json::Int64(job->rowid);
    session_new(request);
  }
}

void smoking_leave() {
  // Listeners hear of the leave first, while the outputs are still open. The production state is
  // saved last, so that it follows whatever the ending and stopping steps changed.
  smoking_leave_step("signal", [] { smoking_sig_leave()(); });
  smoking_shut_idle_air();
  for (const auto& sink : io_sinks())
    if (sink) smoking_leave_step("sink end", [&] { sink->End(); });
  // Repeated after the outputs have ended, so that a nozzle emptied in the meantime has its air
  // shut too.
  smoking_shut_idle_air();
  smoking_leave_step("session stop", [] { session_stop(); });
  smoking_leave_step("job stop", [] { job_stop(); });
  // The conversion is an automatic run: what it changed is written when it ends.
  smoking_leave_step("production state", [] { production_state_save(); });
}

// The order decides what happens when several conditions hold at once. A user stop ends the run
// before any exchange begins, while the exchanges come before the done checks, so a full output is
// still handed over on the turn in which the job turns out to be complete.
const std::vector<smoking_check_entry>& smoking_checks() {
  static const std::vector<smoking_check_entry> checks = {
      {"smoking_check_user_stop", &smoking_check_user_stop},
      {"smoking_check_sink_exchange", &smoking_check_sink_exchange},
      {"smoking_check_source_exchange", &smoking_check_source_exchange},
      {"smoking_check_autotray_exchange", &smoking_check_autotray_exchange},
      {"smoking_check_job_done", &smoking_check_job_done},
      {"smoking_check_project_done", &smoking_check_project_done},
      {"smoking_check_session_done", &smoking_check_session_done},
      {"smoking_check_nozzles_disabled", &smoking_check_nozzles_disabled},
  };
  return checks;
}

// The signal fires once, before the first turn, and not on each turn. The checks come before the
// step, so a run whose target is already met ends without picking anything.
void smoking_cycle() {
  smoking_sig_cycle()();
  for (;;) {
    smoking_sync_media(io_sinks());
    smoking_sync_media(io_sources());
    for (const auto& nozzle : ka_nozzles())
      if (nozzle) nozzle->Sync_Used();
    for (const auto& entry : smoking_checks()) entry.check();
    smoking_step();
  }
}

void smoking_check_user_stop() {
  if (!bnw_stop_requested()) return;
  const std::string text = translate("User requested a stop");
  BOT_LOG(debug) << text;
  // Even a normal stop leaves by exception, since the cycle has no other way out; BE_NONERROR is
  // the code that sets it apart from a failure.
  smoking_end(BE_NONERROR, text);
}

// Pending resets are applied to the whole list before any output is judged, so one exchanged on
// the last turn is not measured by its old contents. An output that gives no answer about being
// full ends the run instead of counting as free.
void smoking_check_sink_exchange() {
  for (const auto& sink : io_sinks()) bnw_apply_pending_reset(sink);
  for (const auto& sink : io_sinks()) {
    if (!sink) continue;
    const std::optional<bool> full = bnw_sink_full(*sink);
    if (!full) smoking_end(BE_GENERIC, "<NOT HERE>");
    if (*full) smoking_sink_exchange(sink);
  }
}

void smoking_check_source_exchange() {
  for (const auto& source : io_sources()) bnw_apply_pending_reset(source);
  for (const auto& source : io_sources()) {
    if (!source) continue;
    if (dynamic_cast<CTapeIn*>(source.get()) || dynamic_cast<CTubeIn*>(source.get())) {
      // Without a capacity in use there is no count to go by, so the source is taken to hold one
      // chip and is never exchanged here. With one in use, it is exchanged as soon as Remnant
      // reaches 0.
      const int r = source->use_iocap_get() ? source->Remnant() : 1;
      if (r <= 0) smoking_source_exchange(source);
    } else if (smoking_is_tray(*source)) {
      if (its_standalone_tray() && ka_ancillary_tray()) {
        // In this mode an input tray without chips is not enough: it must have no free cells
        // either. Remnant 0 with Unoccupied 5 leaves it in place, while 0 and 0 starts the
        // exchange.
        if (source->Remnant() > 0 || source->Unoccupied() > 0) continue;
        BOT_LOG(warning) << "source->Remnant() <= 0 && source->Unoccupied() <= 0";
        smoking_source_exchange(source);
      } else if (source->Remnant() <= 0) {
        smoking_source_exchange(source);
      }
    }
  }
}

// Handles the automatic tray that is not standalone. One source with nothing left is enough to
// trigger it, yet the reset and the exchange are asked of the first source, whichever one ran out.
void smoking_check_autotray_exchange() {
  if (!f_source_is_autotray() || f_autotray_standalone()) return;
  const auto sources = io_sources();
  if (sources.empty() || !sources.front()) return;
  const auto first = sources.front();
  bnw_apply_pending_reset(first);
  const bool exhausted =
      std::any_of(sources.begin(), sources.end(), [](const auto& s) { return s && s->Remnant() <= 0; });
  if (!exhausted) return;
  first->Next_Reset();
  f_head_to_zero();
  display_signal("Automatic tray replacing is in progress.");
  f_head_to_zero();
  // The event is logged on both sides of the exchange, so an exchange that raises leaves just the
  // first of the two entries.
  smoking_log_event(*first);
  first->eXchng();
  smoking_log_event(*first);
  display_signal(translate("Machine is running."));
}

void smoking_check_job_done() {
  // The setting is tested first, so with the check off the missing-job error cannot arise here.
  // The run ends at zero or below: a target of 100 with 99 passes goes on, with 100 it stops.
  if (conf_automatic_use_job_check() && smoking_job_left() <= 0) smoking_end(BE_NONERROR, translate("Job done."));
}

void smoking_check_project_done() {
  if (conf_automatic_use_project_check() && project_left() <= 0)
    smoking_end(BE_NONERROR, translate("Project done."));
}

void smoking_check_session_done() {
  if (conf_automatic_use_session_check() && smoking_session_left() <= 0)
    smoking_end(BE_NONERROR, translate("Session done."));
}

void smoking_check_nozzles_disabled() {
  if (f_count_active_nozzles() != 0) return;
  // The head is sent to zero before the error is raised, because nothing after the raise would
  // run.
  f_head_to_zero();
  smoking_end(BE_NONERROR, translate("All nozzle(s) are disabled."));
}

void smoking_step() {
  try {
    for (const auto& source : io_sources())
      if (source) source->BeginPick();
    smoking_pick_all();
    for (const auto& source : io_sources())
      if (source) source->EndPick();
  } catch (const botex& e) {
    // The chips already on the nozzles reach the sink before the run ends.
    const botex copy = botex_from_data(botex_to_data(e));
    for (const auto& sink : io_sinks())
      if (sink) sink->BeginPlace();
    smoking_place_all();
    for (const auto& sink : io_sinks())
      if (sink) sink->EndPlace();
    throw copy;
  }
  for (const auto& sink : io_sinks())
    if (sink) sink->BeginPlace();
  smoking_place_all();
  for (const auto& sink : io_sinks())
    if (sink) sink->EndPlace();
}

int64_t smoking_job_left() {
  const auto job = job_current();
  if (!job) smoking_end(BE_GENERIC, "No PC job.");
  return job->qty.qty - job->pass;
}

int64_t smoking_session_left() {
  const auto session = session_current();
  if (!session) smoking_end(BE_GENERIC, "No PC job.");
  return session->qty.qty - session->pass;
}

// Each turn plans at most one nozzle, and one turn more than there are nozzles is allowed: four
// nozzles give at most five turns, the last normally meeting one of the exits. An empty plan uses
// up a turn, which keeps the loop finite. Returning early is no error, not even for a pause, since
// smoking_step then places what has been picked.
void smoking_pick_all() {
  const size_t n = ka_nozzles().size();
  for (size_t turns = 0; turns <= n; ++turns) {
    if (bnw_paused()) return;
    const auto sink = smoking_first_sink();
    if ((sink->use_iocap_get() || its_standalone_tray()) && sink->Unoccupied() <= 0) {
      BOT_LOG(debug) << "f_sink_will_full()";
      return;
    }
    const int used = f_count_used_nozzles();
    if (conf_automatic_use_session_check()) {
      const int64_t left = smoking_session_left();
      // Passes rise only on placing, so left stays the same during the picking while used is read
      // afresh on each turn. With 3 left, a used of 2 lets one more pick through and a used of 3
      // stops it; picking on would overshoot the session. The job test below follows the same
      // rule.
      if (left <= used) {
        BOT_LOG(debug) << fmt::format(
            "conf_automatic_use_session_check({}) && session_left({}) <= f_count_active_nozzles({})", true, left,
            used);
        BOT_LOG(debug) << "f_session_will_full_with_active_nozzles()";
        return;
      }
    }
    if (conf_automatic_use_job_check()) {
      const int64_t left = smoking_job_left();
      if (left <= used) {
        BOT_LOG(debug) << fmt::format(
            "conf_automatic_use_job_check({}) && job_left({}) <= f_count_active_nozzles({})", true, left, used);
        BOT_LOG(debug) << "f_job_will_full_with_active_nozzles()";
        return;
      }
    }
    if (f_count_inactive_nozzles() <= 0) {
      BOT_LOG(debug) << "f_count_inactive_nozzles() <= 0";
      return;
    }
    for (const auto& source : io_sources()) {
      if (!source || !source->IsUsed()) continue;
      // A single enabled source that has run out stops the picking even if others still hold
      // chips, and the exchange checks of the next cycle then get their chance. An uncounted
      // source that is no tray is not asked.
      if ((source->use_iocap_get() || smoking_is_tray(*source)) && source->Remnant() <= 0) {
        BOT_LOG(debug) << "some source empty";
        return;
      }
    }
    // Free cells are not reduced until chips are placed, so used is held against them here: with 2
    // cells free and used at 2, another chip would have no place to go.
    if (sink->use_iocap_get() && used >= sink->Unoccupied()) {
      BOT_LOG(debug) << "f_count_active_nozzles() >= io_sinks()[0]->Unoccupied()";
      return;
    }
    const auto plan = smoking_plan_trim(smoking_plan_first());
    if (plan.empty()) continue;
    smoking_pick_prepare(plan);
    smoking_pick_pairs(plan);
  }
}

// Takes the first enabled nozzle without a chip. If that nozzle gets no cell the plan is empty;
// later nozzles are not tried in its place.
smoking_plan_t smoking_plan_first() {
  for (const auto& nozzle : ka_nozzles()) {
    if (!nozzle || !nozzle->IsUsed() || nozzle->Payload()) continue;
    auto cell = smoking_cell_for_nozzle(nozzle);
    if (!cell) return {};
    return {smoking_pair{nozzle, cell}};
  }
  return {};
}

std::shared_ptr<CSlot> smoking_cell_for_nozzle(const std::shared_ptr<CKaNozzle>& nozzle) {
  const auto used = f_used_sources();
  // This test comes first because the index below is divided by the number of used sources, which
  // must not be zero.
  if (used.empty()) {
    Json::Value payload(Json::objectValue);
    payload["why"] = translate("All inputs are disabled.");
    BOTEX_THROW(BE_NEXT, payload);
  }
  if (!nozzle) return nullptr;
  const auto index = static_cast<size_t>(std::max(0, nozzle->index()));
  // Nozzles are spread over the used sources by index: with two sources, nozzles 0 and 2 draw on
  // the first, 1 and 3 on the second. A negative index counts as 0.
  const auto& source = used[index % used.size()];
  return source ? source->Pick_Current() : nullptr;
}

smoking_plan_t smoking_plan_trim(smoking_plan_t pairs) {
  // A cut only ever shortens the plan, dropping pairs from its end, so after several cuts the
  // smallest limit wins whatever their order. A negative count empties the plan.
  const auto cut = [&pairs](int64_t count) {
    if (count < 0) count = 0;
    if (static_cast<size_t>(count) < pairs.size()) pairs.resize(static_cast<size_t>(count));
  };
  const auto sink = smoking_first_sink();
  if (smoking_is_tray(*sink) || smoking_is_counted_output(*sink)) cut(sink->Unoccupied());
  const bool sink_counts = sink->use_iocap_get();
  for (const auto& source : io_sources()) {
    if (!source) continue;
    const int r = source->Remnant();
    // What a source has left limits the plan if it is a tray, or for any kind once the output
    // counts its capacity. A negative remnant is passed over here, where cut would have taken it
    // as 0.
    if ((smoking_is_tray(*source) || sink_counts) && r >= 0) cut(r);
  }
  cut(f_count_inactive_nozzles());
  return pairs;
}

void smoking_pick_prepare(const smoking_plan_t& pairs) {
  if (pairs.empty() || !pairs.front().nozzle || !pairs.front().cell) return;
  const double start_angle = options_get_io_pick_angle();
  // The nozzles are told to turn before the head sets off, and the planned ones are waited for
  // only after the move, so turning and travelling can overlap.
  for (const auto& nozzle : ka_nozzles())
    if (nozzle) nozzle->rotate_to(start_angle);
  const auto& first = pairs.front();
  const double xy[2] = {first.cell->x(), first.cell->y()};
  ka_head_required()->NozzleXYTo(xy, first.nozzle->index(), triplet_t{1.0, 1.0, 1.0}, 1);
  const double angle = options_get_io_pick_angle();
  for (const auto& pair : pairs) smoking_settle_angle(pair.nozzle, angle);
}

void smoking_settle_angle(const std::shared_ptr<CKaNozzle>& nozzle, double x) {
  if (!nozzle) return;
  nozzle->rotate_wait();
  const double a = nozzle->angle();
  // The tolerance is about 2.2e-16, in effect an exact comparison: a reading of 90.001 for 90
  // already leads to a second turn. The angle is not read again after it.
  if (std::fabs(a - x) <= std::numeric_limits<double>::epsilon()) return;
  BOT_LOG(warning) << "nozzle: " << nozzle->index() << " with angle: " << a << " -> " << x;
  nozzle->rotate_to(x);
  nozzle->rotate_wait();
}

// All pairs are tested before any medium is told of a pick, so a bad plan fails with nothing
// begun. The first pair gives the head its position and the height for the whole pick; a plan with
// several pairs therefore needs cells that match the nozzles' spacing and lie at one height.
int64_t smoking_pick_pairs(const smoking_plan_t& pairs) {
  if (pairs.empty()) return 0;
  for (const auto& pair : pairs)
    if (!pair.nozzle || !pair.cell) BOTEX_THROW(BE_GENERIC, botex_info_json("Invalid pointer"));
  std::vector<int> nozzles;
  for (const auto& pair : pairs) nozzles.push_back(pair.nozzle->index());
  std::vector<int> failed;
  const auto& first = pairs.front();
  const double z = first.cell->z();
  for (const auto& pair : pairs) smoking_medium_of(pair.cell)->BeginCellPick(pair.nozzle->index(), pair.cell->GetSlotName());
  for (const auto& pair : pairs) {
    // A source cell may not have a parcel yet. It is given a new one now because both the identity
    // check and smoking_book_pick look for it in the cell.
    if (pair.cell->Payload()) continue;
    CParcel fresh;
    pair.cell->Load(fresh.id());
  }
  if (conf_packconv_in_cell_id_visual_check()) {
    std::vector<std::shared_ptr<CSlot>> cells;
    for (const auto& pair : pairs) cells.push_back(pair.cell);
    smoking_identity_check(cells);
    // The camera took the head away: the pick below only lowers Z.
    const double xy[2] = {first.cell->x(), first.cell->y()};
    ka_head_required()->NozzleXYTo(xy, first.nozzle->index(), triplet_t{1.0, 1.0, 1.0}, 1);
  }
  ka_head_required()->PickFromSlot(z + options_get_motion_pp_pick_gap_at_slot(), nozzles, failed);
  for (const auto& pair : pairs) smoking_medium_of(pair.cell)->EndCellPick(pair.nozzle->index(), pair.cell->GetSlotName());
  // The media have been told that the pick is over before a failure is judged. With a single
  // nozzle, a miss on TubeIn1 skips the cell and the run goes on, while on another medium it
  // raises BE_SENSOR. With several nozzles a miss only shows in the returned count.
  if (failed.size() == 1 && nozzles.size() == 1) {
    BOT_LOG(error) << "Nozzle: " << failed.front();
    const auto medium = smoking_medium_of(first.cell);
    if (medium->KioTag() == "TubeIn1") {
      medium->Pick_Skip(first.cell);
    } else {
      Json::Value payload(Json::objectValue);
      payload["nozzle"] = failed.front();
      payload["slot"] = first.cell->GetSlotName();
      payload["io"] = medium->KioTag();
      BOTEX_THROW(BE_SENSOR, payload);
    }
  }
  for (const int index : nozzles) smoking_book_pick(pairs, failed, index);
  return static_cast<int64_t>(failed.size());
}

void smoking_book_pick(const smoking_plan_t& pairs, const std::vector<int>& failed, int index) {
  BOT_LOG(info) << "nl -> " << index;
  const auto pair = std::find_if(pairs.begin(), pairs.end(),
                                 [index](const smoking_pair& p) { return p.nozzle && p.nozzle->index() == index; });
  if (pair == pairs.end() || !pair->cell) BOTEX_THROW(BE_GENERIC, botex_info_json("Invalid pointer"));
  const auto& cell = pair->cell;
  const auto& nozzle = pair->nozzle;
  const auto medium = smoking_medium_of(cell);
  // A nozzle that came up empty books nothing: the parcel stays in its cell and the source does
  // not advance through Pick_Next.
  if (std::find(failed.begin(), failed.end(), index) != failed.end()) return;
  medium->AfterCellPick(index, cell->GetSlotName());
  // The parcel is held locally because the move below takes it out of the cell, while its pick
  // time and nozzle are still to be written.
  const auto parcel = cell->Payload();
  if (!parcel)
    smoking_end(BE_GENERIC, "Parcel for slot(" + medium->KioName() + " : " + cell->GetSlotName() +
                                ") is not created yet.");
  parcel->set_in_cell(cell->node_name());
  slot_move_payload(*cell, *nozzle);
  parcel->pick_at(smoking_utc_now());
  parcel->set_nozzle_in_nid(index);
  medium->sig_color_update(cell, static_cast<SLOT_COLOR_CODE>(3));
  // Comes after the parcel has left the cell and before the next turn, when
  // smoking_cell_for_nozzle asks the source for Pick_Current again.
  medium->Pick_Next(cell);
  medium->sig_counter_update();
}

void smoking_identity_check(const std::vector<std::shared_ptr<CSlot>>& cells) {
  const auto head = ka_head_required();
  const auto vision = ka_vision();
  if (!vision) BOTEX_THROW(BE_GENERIC, botex_missing_part_json("ka_vision"));
  const auto camera = ka_carried_camera();
  for (const auto& cell : cells) {
    if (!cell) continue;
    head->CameraTo(std::make_shared<ka_point_t>(cell->x(), cell->y(), cell->z()), 0, triplet_t{1.0, 0.8, 0.8});
    // Timing starts once the head has been sent to the cell, so a wait for the light counts
    // towards the camera's settling time. With settings of 60 ms for the light and 100 ms for
    // settling, about 40 ms remain; if the light takes 150 ms, there is no further wait.
    const auto t0 = head_steady_now();
    if (camera && !camera->IsLightOn()) {
      camera->Light(true);
      if (!conf_comizoa_fake())
        head_sleep(std::chrono::milliseconds(conf_carried_camera_light_stable_time()));
    }
    const auto settle = std::chrono::milliseconds(conf_fixed_camera_stable_time());
    const auto spent = head_steady_now() - t0;
    if (spent < settle) head_sleep(std::chrono::duration_cast<std::chrono::microseconds>(settle - spent));
    vision->Use(CKaVision::identity);
    vision->Calc_180(cell->LastPayload());
    // In flash mode the light goes off after each cell, so the next one switches it on and waits
    // for it again. In other modes it stays on and that wait is not repeated.
    if (camera && conf_automatic_lighting() == "flash") camera->Light(false);
  }
}

bool smoking_code_less(const std::shared_ptr<CKaNozzle>& a, const std::shared_ptr<CKaNozzle>& b) {
  const auto pa = a ? a->Payload() : nullptr;
  const auto pb = b ? b->Payload() : nullptr;
  // A null or empty nozzle gets -1 and so sorts ahead of codes from 0 up. The comparison must stay
  // strict, as std::sort requires; nozzles with equal codes may come out in either order.
  const int ca = pa ? pa->status_code() : -1;
  const int cb = pb ? pb->status_code() : -1;
  return ca < cb;
}

void smoking_place_all() {
  // The loaded nozzles are collected before any placing, since each placement empties one of them.
  // They are then served from the lowest status code to the highest.
  std::vector<std::shared_ptr<CKaNozzle>> loaded;
  for (const auto& nozzle : ka_nozzles())
    if (nozzle && nozzle->Payload()) loaded.push_back(nozzle);
  std::sort(loaded.begin(), loaded.end(), smoking_code_less);
  const auto sink = smoking_first_sink();
  // smoking_step has already begun this output along with the others and ends it again afterwards,
  // so its BeginPlace and EndPlace must bear being called in nested pairs.
  sink->BeginPlace();
  for (const auto& nozzle : loaded) smoking_place_one(nozzle);
  sink->EndPlace();
}

void smoking_place_one(const std::shared_ptr<CKaNozzle>& nozzle) {
  if (!nozzle) BOTEX_THROW(BE_GENERIC, botex_info_json("Invalid pointer"));
  const auto parcel = nozzle->Payload();
  if (!parcel) BOTEX_THROW(BE_GENERIC, botex_info_json("Invalid pointer"));
  const auto sink = smoking_first_sink();
  const auto cell = sink->Place_Current();
  // A sink without a place cell is full: the chip stays on its nozzle, nothing moves.
  if (!cell) smoking_end(BE_GENERIC, translate_text("Sink({1}) is full.", sink->KioTag()));
  const int i = nozzle->index();
  const auto head = ka_head_required();
  const ka_point_t offset = parcel->get_offset();
  // The parcel's own offset shifts the target away from the cell: a cell at (100, 50) with an
  // offset of (0.2, -0.1) is approached at (100.2, 49.9).
  const double target[2] = {cell->x() + offset.x(), cell->y() + offset.y()};
  const double angle = options_get_io_place_angle();
  // All loaded nozzles start turning to the configured angle before the head travels. Only the one
  // being placed is then settled, and at the output's own angle, so it turns again if the two
  // differ.
  for (const auto& other : ka_nozzles())
    if (other && other->Payload()) other->rotate_to(angle);
  head->NozzleXYTo(target, i, triplet_t{1.0, 1.0, 1.0}, 1);
  smoking_settle_angle(nozzle, sink->Place_Angle());
  sink->BeginCellPlace(i, cell->GetSlotName());
  std::vector<int> failed;
  head->PlaceToSlot(cell->z() + options_get_motion_pp_place_gap_at_slot(), {i}, failed);
  parcel->set_out_cell(cell->node_name());
  parcel->set_nozzle_out_nid(i);
  sink->sig_color_update(cell, static_cast<SLOT_COLOR_CODE>(2));
  sink->Place_Next(cell);
  sink->sig_counter_update();
  sink->EndCellPlace(i, cell->GetSlotName());
  sink->AfterCellPlace(i, cell->GetSlotName());
  // The parcel changes hands only after the output has heard that the placing is over. The passes
  // come last, so a chip whose placing raised an error is not counted for the job or the session.
  slot_move_payload(*nozzle, *cell);
  job_pass_incr();
  session_pass_incr();
}

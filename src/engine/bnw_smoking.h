#pragma once
// The pack conversion run: chips go from the input media straight into the first output,
// without a programmer. Its body, the hooks around it, the cycle with its stop checks, the
// picking (one chip per turn) and the placing. Everything runs on the engine thread.
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/signals2/signal.hpp>

class CKaNozzle;
class CSlot;

// False at once while the engine is busy; else run word 0 and the body started as "smoking".
bool smoking_start();

namespace smoking {
// "No pc job." without a job; else enter, the cycle, and the leave while the run's botex
// goes on to the engine.
void _smoking_loop_();
}  // namespace smoking

// Begin on the sources and the sinks, then a session of quantity 0 for the current job.
void smoking_enter();
// Never throws: each step that fails is logged and the next still runs. Closes the sinks,
// shuts idle nozzle air, stamps the stop times and writes the records the run changed.
void smoking_leave();
// Refreshes the used flags, runs the checks in their order and one step, for ever.
void smoking_cycle();

void smoking_check_user_stop();
void smoking_check_sink_exchange();
void smoking_check_source_exchange();
void smoking_check_autotray_exchange();
void smoking_check_job_done();
void smoking_check_project_done();
void smoking_check_session_done();
void smoking_check_nozzles_disabled();

// One check of the cycle, by name, in the order the cycle runs them.
struct smoking_check_entry {
  const char* name;
  void (*check)();
};
const std::vector<smoking_check_entry>& smoking_checks();

// Picks, then places what was picked, also when the picking raised.
void smoking_step();

boost::signals2::signal<void()>& smoking_sig_enter();
boost::signals2::signal<void()>& smoking_sig_leave();
boost::signals2::signal<void()>& smoking_sig_cycle();

// A nozzle and the source cell it is to pick from.
struct smoking_pair {
  std::shared_ptr<CKaNozzle> nozzle;
  std::shared_ptr<CSlot> cell;
};
using smoking_plan_t = std::vector<smoking_pair>;

void smoking_pick_all();
smoking_plan_t smoking_plan_first();
std::shared_ptr<CSlot> smoking_cell_for_nozzle(const std::shared_ptr<CKaNozzle>& nozzle);
smoking_plan_t smoking_plan_trim(smoking_plan_t pairs);
void smoking_pick_prepare(const smoking_plan_t& pairs);
// Waits for the nozzle's turn; a nozzle not exactly at x is turned once more, never twice.
void smoking_settle_angle(const std::shared_ptr<CKaNozzle>& nozzle, double x);
// Target minus passes of the current job / session; BE_GENERIC "No PC job." without one.
int64_t smoking_job_left();
int64_t smoking_session_left();
// Picks with the planned nozzles; the number of nozzles that came up empty.
int64_t smoking_pick_pairs(const smoking_plan_t& pairs);
void smoking_book_pick(const smoking_plan_t& pairs, const std::vector<int>& failed, int index);
void smoking_identity_check(const std::vector<std::shared_ptr<CSlot>>& cells);

void smoking_place_all();
void smoking_place_one(const std::shared_ptr<CKaNozzle>& nozzle);
bool smoking_code_less(const std::shared_ptr<CKaNozzle>& a, const std::shared_ptr<CKaNozzle>& b);

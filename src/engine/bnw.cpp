#include "engine/bnw.h"

#include <condition_variable>

#include "core/botex.h"
#include "core/debug.h"
#include "core/sleep.h"

namespace {

// Changes under the mutex, so the engine thread can wait for a claim to end and a claimant for
// the engine to be free; read without it. Every change is told to the waiters.
std::mutex state_mutex;
std::condition_variable state_changed;
std::atomic<int> state{static_cast<int>(bnw_engine_state_e::idle)};

// Claims owned by this thread, nested.
thread_local int claims_here = 0;
// This thread's outermost claim when it yields to a start; null otherwise.
thread_local bnw_engine_claim* yielding_here = nullptr;

bool is(bnw_engine_state_e s) { return state.load(std::memory_order_relaxed) == static_cast<int>(s); }

// Under state_mutex.
void set_locked(bnw_engine_state_e to) {
  state.store(static_cast<int>(to), std::memory_order_relaxed);
  state_changed.notify_all();
}

// The quit ends every wait for a claim: woken under the mutex, so that a waiter between its
// check of the quit and its wait cannot miss it. Registered once, by the first wait.
void wake_claim_waiters_at_quit() {
  static std::once_flag registered;
  std::call_once(registered, [] { quit_stop().on_request_notify(state_mutex, state_changed); });
}

bool change(bnw_engine_state_e from, bnw_engine_state_e to) {
  std::lock_guard<std::mutex> lock(state_mutex);
  if (!is(from)) return false;
  set_locked(to);
  return true;
}

}  // namespace

bnw_engine_lock_t& bnw_engine_lock() {
  static bnw_engine_lock_t lock;
  return lock;
}

bnw_engine_state_e bnw_engine_state() {
  return static_cast<bnw_engine_state_e>(state.load(std::memory_order_relaxed));
}

bool qubel_busy_p() { return bnw_engine_state() != bnw_engine_state_e::idle; }

bool bnw_engine_held_elsewhere() { return claims_here == 0 && qubel_busy_p(); }

void bnw_engine_busy(const char* file, int line) {
  botex_throw(BE_GENERIC, botex_info_json("Machine is busy."), file, line);
}

bnw_engine_claim::bnw_engine_claim(kind k) : bnw_engine_claim(k, std::chrono::milliseconds::zero()) {}

bnw_engine_claim::bnw_engine_claim(kind k, std::chrono::milliseconds wait) {
  if (claims_here == 0) {
    const bool own_task = wait > std::chrono::milliseconds::zero();
    if (own_task) wake_claim_waiters_at_quit();
    std::unique_lock<std::mutex> lock(state_mutex);
    // Another task's claim is waited for, until the quit; a run is not. The records are
    // written outside the mutex; the wait checks again after it.
    if (own_task && is(bnw_engine_state_e::claimed) && !quit_stop().requested()) {
      lock.unlock();
      BOT_LOG(debug) << "waiting for the machine: another task holds it.";
      lock.lock();
      state_changed.wait_for(lock, wait,
                             [] { return !is(bnw_engine_state_e::claimed) || quit_stop().requested(); });
    }
    // Once the quit has begun the machine's own tasks begin no more: its release comes next.
    if (own_task && quit_stop().requested()) {
      lock.unlock();
      BOT_LOG(debug) << "the quit has begun: the machine is left to its release.";
      return;
    }
    if (!is(bnw_engine_state_e::idle)) return;
    set_locked(bnw_engine_state_e::claimed);
    if (k == kind::yielding_to_start) yielding_here = this;
  }
  ++claims_here;
  owned_ = true;
}

bnw_engine_claim::~bnw_engine_claim() {
  if (!owned_) return;
  if (yielding_here == this) yielding_here = nullptr;
  if (--claims_here == 0) change(bnw_engine_state_e::claimed, bnw_engine_state_e::idle);
}

void bnw_engine_wait_change(bnw_engine_state_e seen) {
  std::unique_lock<std::mutex> lock(state_mutex);
  state_changed.wait(lock, [seen] { return seen == bnw_engine_state_e::idle || !is(seen); });
}

namespace bnw_engine_detail {

bool begin_start() {
  std::lock_guard<std::mutex> lock(state_mutex);
  const int now = state.load(std::memory_order_relaxed);
  if (now == static_cast<int>(bnw_engine_state_e::claimed) && yielding_here && claims_here == 1) {
    // This thread owns the claim (nobody else can while it is Claimed): the start takes it over.
    yielding_here->owned_ = false;
    yielding_here = nullptr;
    claims_here = 0;
  } else if (now != static_cast<int>(bnw_engine_state_e::idle)) {
    return false;
  }
  set_locked(bnw_engine_state_e::starting);
  return true;
}

void cancel_start() { change(bnw_engine_state_e::starting, bnw_engine_state_e::idle); }

void enter_running() {
  std::unique_lock<std::mutex> lock(state_mutex);
  state_changed.wait(lock, [] { return !is(bnw_engine_state_e::claimed); });
  set_locked(bnw_engine_state_e::running);
}

void leave_running() {
  std::lock_guard<std::mutex> lock(state_mutex);
  set_locked(bnw_engine_state_e::idle);
}

}  // namespace bnw_engine_detail

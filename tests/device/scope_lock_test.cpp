// A scope's lock with waiters of both kinds: plain ones (the API, the counts, the calibration, a
// connect) and ones that give up on their device's stop. However they are mixed, a waiter that
// leaves on its stop must not take with it the wake the lock's release gave, or a plain waiter
// sleeps with the lock free.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/sleep.h"
#include "device/idevice.h"
#include "support/expect.h"
#include "support/threads.h"
#include "support/wait.h"

namespace {

enum class scope_waiter { plain, stop_raised, stop_kept };

const char* scope_waiter_name(scope_waiter k) {
  switch (k) {
    case scope_waiter::plain: return "plain";
    case scope_waiter::stop_raised: return "stop raised";
    case scope_waiter::stop_kept: return "stop kept";
  }
  return "?";
}

enum class scope_outcome : int { waiting, took_lock, closed, other_failure };

// One waiter's thread: it waits for the lock in its own way, takes it and lets it go at once, or
// leaves on its stop.
struct scope_waiter_thread {
  scope_waiter kind;
  stop_flag stop;
  std::atomic<pid_t> tid{0};
  std::atomic<scope_outcome> outcome{scope_outcome::waiting};
  std::thread thread;

  void start(idevice_scope_lock& scope) {
    thread = std::thread([this, &scope] {
      tid = this_thread_tid();
      const raised r = catch_botex([&] {
        if (kind == scope_waiter::plain)
          scope.lock();
        else
          scope.lock_unless(stop);
        scope.unlock();
      });
      if (!r.thrown)
        outcome = scope_outcome::took_lock;
      else if (r.info == "device closed.")
        outcome = scope_outcome::closed;
      else
        outcome = scope_outcome::other_failure;
    });
  }
  bool done() const { return outcome.load() != scope_outcome::waiting; }
  scope_outcome expected() const {
    return kind == scope_waiter::stop_raised ? scope_outcome::closed : scope_outcome::took_lock;
  }
};

using scope_waiters = std::vector<std::unique_ptr<scope_waiter_thread>>;

bool scope_waiters_done(const scope_waiters& waiters) {
  for (const auto& w : waiters)
    if (!w->done()) return false;
  return true;
}

// Ends every waiter, a stuck one too (another lock and release sets it going), and joins them.
void scope_waiters_end(idevice_scope_lock& scope, scope_waiters& waiters) {
  for (auto& w : waiters) w->stop.request();
  eventually([&] {
    if (scope.try_lock()) scope.unlock();
    return scope_waiters_done(waiters);
  });
  for (auto& w : waiters)
    if (w->thread.joinable()) w->thread.join();
}

std::string describe(const std::vector<scope_waiter>& mix) {
  std::string out;
  for (scope_waiter k : mix) out += std::string(out.empty() ? "" : ", ") + scope_waiter_name(k);
  return out;
}

// Every mix, in the order its waiters begin to wait. The holder raises the stops, then lets the
// lock go while the stop waiters still sleep in their wait.
TEST(device_scope_lock, NoMixOfWaitersLeavesTheLockFreeWithAWaiterAsleep) {
  using k = scope_waiter;
  const std::vector<std::vector<scope_waiter>> mixes = {
      {k::stop_raised, k::plain},
      {k::plain, k::stop_raised},
      {k::stop_raised, k::stop_raised, k::plain},
      {k::stop_raised, k::plain, k::plain},
      {k::stop_raised, k::stop_kept, k::plain},
      {k::stop_raised, k::stop_kept},
      {k::stop_raised, k::plain, k::stop_raised, k::plain},
      {k::stop_kept, k::stop_raised, k::plain, k::stop_kept},
  };
  constexpr int kRounds = 40;
  for (const auto& mix : mixes) {
    SCOPED_TRACE(describe(mix));
    for (int round = 0; round < kRounds; ++round) {
      idevice_scope_lock scope;
      scope.lock();
      scope_waiters waiters;
      bool waiting = true;
      for (scope_waiter kind : mix) {
        auto& w = waiters.emplace_back(std::make_unique<scope_waiter_thread>());
        w->kind = kind;
        w->start(scope);
        // Each waits before the next begins, so the table's order is the order of their waits.
        waiting = eventually([&] { return w->tid.load() != 0 && thread_asleep(w->tid.load()); });
        if (!waiting) break;
      }
      EXPECT_TRUE(waiting) << "round " << round << ": a waiter never began to wait";
      for (auto& w : waiters)
        if (w->kind == k::stop_raised) w->stop.request();
      scope.unlock();

      // A lost wake lasts for ever: a few seconds show it.
      const bool all_done = waiting && eventually([&] { return scope_waiters_done(waiters); }, std::chrono::seconds(5));
      std::string asleep;
      for (auto& w : waiters)
        if (!w->done()) asleep += std::string(asleep.empty() ? "" : ", ") + scope_waiter_name(w->kind);
      EXPECT_TRUE(all_done) << "round " << round << ": the lock is free and these still wait: " << asleep;
      scope_waiters_end(scope, waiters);
      if (!all_done) break;
      for (auto& w : waiters)
        EXPECT_EQ(w->outcome.load(), w->expected()) << scope_waiter_name(w->kind) << ", round " << round;
    }
  }
}

}  // namespace

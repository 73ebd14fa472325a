#include "core/spin_token.h"

#include <chrono>
#include <thread>

#include "core/sleep.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

void cpu_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Pausing only helps while another processor can post meanwhile.
bool several_processors() noexcept {
  static const bool several = std::thread::hardware_concurrency() != 1;
  return several;
}

}  // namespace

bool spin_token::try_wait() noexcept {
  int32_t seen = count_.load(std::memory_order_relaxed);
  while (seen > 0)
    if (count_.compare_exchange_weak(seen, seen - 1, std::memory_order_acquire, std::memory_order_relaxed))
      return true;
  return false;
}

void spin_token::wait() noexcept { wait_unless(nullptr); }

bool spin_token::wait(const stop_flag& stop) noexcept { return wait_unless(&stop); }

// The back-off sleeps are scheduling, not a timed pause of the machine: they stay off the
// program's test clock, which would record each one and turn the back-off into a busy spin.
bool spin_token::wait_unless(const stop_flag* stop) noexcept {
  constexpr unsigned pauses = 16;
  constexpr unsigned yields = pauses + 64;
  unsigned round = several_processors() ? 0 : pauses;
  for (;;) {
    if (stop != nullptr && stop->requested()) return false;
    if (try_wait()) return true;
    if (round < pauses) {
      for (unsigned i = 0; i < (1u << (round / 4)); ++i) cpu_pause();
    } else if (round < yields) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    ++round;
  }
}

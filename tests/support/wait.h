#pragma once
// Bounds of the tests' waits. A bound only guards against a hang, so it is generous; under the
// thread sanitizer every thread runs several times slower, and CI's sanitizer stage sets
// KESTRANE_TIME_SCALE (a number, at least 1) by which every bound here is stretched. A test that
// waits for another thread takes its bound through one of these, never a bare wait_for.
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

// The factor of KESTRANE_TIME_SCALE, 1 when it is not set; a value that is not a number of at
// least 1 stops the test program with a message saying so.
double time_scale();

// bound stretched by time_scale().
template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> bound) {
  const auto ms = std::chrono::duration_cast<std::chrono::duration<double, std::milli>>(bound);
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms.count() * time_scale()));
}

// Waits until condition() holds, looking again after each period; false once the (scaled) bound
// has passed. A look that costs more than a read of memory (a request to a program, a read of
// its log files) takes a longer period: at every look the program under test answers.
template <class F>
bool eventually(F&& condition, std::chrono::milliseconds bound = std::chrono::seconds(60),
                std::chrono::milliseconds period = std::chrono::milliseconds(2)) {
  const auto end = std::chrono::steady_clock::now() + scaled(bound);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(period);
  }
  return true;
}

// cv.wait_for(lock, bound, pred) with the bound scaled: pred()'s value at the end.
template <class Lock, class Pred>
bool wait_scaled(std::condition_variable& cv, Lock& lock, std::chrono::milliseconds bound, Pred pred) {
  return cv.wait_for(lock, scaled(bound), std::move(pred));
}
template <class Lock, class Pred>
bool wait_scaled(std::condition_variable_any& cv, Lock& lock, std::chrono::milliseconds bound, Pred pred) {
  return cv.wait_for(lock, scaled(bound), std::move(pred));
}

// Whether the future (or shared future) got its value within the scaled bound.
template <class Future>
bool ready_within(const Future& f, std::chrono::milliseconds bound = std::chrono::seconds(60)) {
  return f.wait_for(scaled(bound)) == std::future_status::ready;
}

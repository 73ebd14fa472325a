#pragma once
// Bounded polling for tests: waits for a condition that another thread brings about.
#include <chrono>
#include <thread>

// True as soon as the condition holds; false once the (generous) bound has passed.
template <class F>
bool eventually(F&& condition, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

#pragma once
// A process-wide entry holding one shared part. Threads copy the part out while start-up or
// shut-down replaces it: the copy and the replacement never touch the pointer at once, and a
// copy taken keeps its part alive however the entry changes.
#include <memory>
#include <mutex>
#include <utility>

template <class T>
class shared_slot {
 public:
  std::shared_ptr<T> get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return part_;
  }

  // The part replaced is released outside the lock: its destructor may take its time.
  void set(std::shared_ptr<T> part) { exchange(std::move(part)); }

  // Replaces the part and hands back the one it held, in one step.
  std::shared_ptr<T> exchange(std::shared_ptr<T> part) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(part_, std::move(part));
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> part_;
};

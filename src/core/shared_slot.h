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
  void set(std::shared_ptr<T> part) {
    std::shared_ptr<T> old;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      old = std::exchange(part_, std::move(part));
    }
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> part_;
};

#pragma once
// A one-way gate: closed until a test opens it. Bodies on other threads wait at it, so that
// "the body is running" is a known state, never a sleep.
#include <chrono>
#include <condition_variable>
#include <mutex>

class gate {
 public:
  void open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Waits until the gate is open; false once the bound has passed (it only guards against a hang).
  bool wait(std::chrono::seconds bound = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, bound, [this] { return open_; });
  }
  // Waits, however long, until the gate is open.
  void pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return open_; });
  }
  bool is_open() {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

#pragma once
// A one-way gate: closed until a test opens it. Bodies on other threads wait at it, so that
// "the body is running" is a known state, never a sleep.
#include <chrono>
#include <condition_variable>
#include <mutex>

class gate {
 public:
  gate() = default;
  gate(const gate&) = delete;
  gate& operator=(const gate&) = delete;
  // A test may end as soon as it has opened the gate, while a body is still on its way out of
  // pass(): the gate lets every waiter go and stays until the last one has left it.
  ~gate() {
    std::unique_lock<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return waiting_ == 0; });
  }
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
    ++waiting_;
    bool opened = cv_.wait_for(lock, bound, [this] { return open_; });
    leave();
    return opened;
  }
  // Waits, however long, until the gate is open.
  void pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    cv_.wait(lock, [this] { return open_; });
    leave();
  }
  bool is_open() {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
  }

 private:
  // Called with the lock held; the destructor waits on the same condition for the count to reach 0.
  void leave() {
    if (--waiting_ == 0) cv_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

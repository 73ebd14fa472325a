#pragma once
// The run engine's shared questions about the machine as it is assembled: what the media
// serve as in the current media mode; and the engine's lock, which the engine thread holds
// for the whole of a mode body, with the busy query read from its held flag.
#include <atomic>
#include <mutex>

// True when a main tray exists and the media mode takes neither its input nor its output
// from a tray: the tray then serves only as the NG sink.
bool is_tray_as_trash();

// The nozzles of the machine that hold a chip.
int f_count_used_nozzles();

// The run engine's one lock. The held flag is set right after the lock is taken and cleared
// right before it is given back, so that the busy query reads it without waiting; clearing it
// after the unlock could wipe the flag the next holder has just set.
class bnw_engine_lock_t {
 public:
  void lock() {
    mutex_.lock();
    held_.store(true, std::memory_order_relaxed);
  }
  void unlock() {
    held_.store(false, std::memory_order_relaxed);
    mutex_.unlock();
  }
  bool try_lock() {
    if (!mutex_.try_lock()) return false;
    held_.store(true, std::memory_order_relaxed);
    return true;
  }
  bool held() const { return held_.load(std::memory_order_relaxed); }

 private:
  std::mutex mutex_;
  std::atomic<bool> held_{false};
};

bnw_engine_lock_t& bnw_engine_lock();

// True while a mode body holds the engine lock.
bool qubel_busy_p();

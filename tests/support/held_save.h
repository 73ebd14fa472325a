#pragma once
// A save of the production state held part-way: a parcel write holds the records connection,
// and a save started behind it has copied the rows, holds the writer's lock and waits for the
// connection. For tests of what must, or must not, wait behind a save under way. Header only:
// only the test programs that link the records include it.
#include <atomic>
#include <thread>

#include <sys/types.h>

#include "records/parcel.h"
#include "records/production_state.h"
#include "support/gate.h"
#include "support/threads.h"
#include "support/wait.h"

class held_save {
 public:
  held_save()
      : persist_([this] {
          parcel_persist_all([this] {
            writing_.open();
            go_.pass();
          });
        }) {
    if (!writing_.wait()) return;
    save_ = std::thread([this] {
      saver_ = this_thread_tid();
      production_state_save();
      saved_ = true;
    });
  }
  ~held_save() { release(); }
  held_save(const held_save&) = delete;
  held_save& operator=(const held_save&) = delete;

  // Whether the save has reached its wait behind the parcel write (within the wait's bound).
  bool waiting() {
    return eventually([this] { return saver_ != 0 && thread_asleep(saver_); });
  }
  bool saved() const { return saved_; }
  // Lets the parcel write end, and the save after it.
  void release() {
    go_.open();
    if (persist_.joinable()) persist_.join();
    if (save_.joinable()) save_.join();
  }

 private:
  gate writing_, go_;
  std::atomic<pid_t> saver_{0};
  std::atomic<bool> saved_{false};
  std::thread persist_;
  std::thread save_;
};

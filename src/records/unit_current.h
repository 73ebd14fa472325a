#pragma once
// The current production unit (the one project, the one job) that the production run
// counts into, guarded by its own mutex. Shared by project.cpp and job.cpp only.
#include <functional>
#include <mutex>
#include <optional>

#include "records/unit_store.h"

struct unit_family {
  const unit_sql& sql;
  const char* need_name;
  const char* need_info;
  const char* need_qty;
  const char* last_id_key;
  const char* open_tracer;
  // Jobs start their clock when they are created; the inserted row keeps the request's times.
  bool stamp_created;
  std::function<void()> emit_new;
};

class unit_current {
 public:
  explicit unit_current(const unit_family& family) : family_(family) {}

  int64_t create(const Json::Value& request);
  std::optional<int64_t> open();
  std::optional<unit_info_t> current();
  Json::Value this_json();
  void sync();
  void reset();

  // Runs fn on the current unit under the mutex; nothing when none is current.
  template <class Fn>
  void if_open(Fn&& fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (current_) fn(*current_);
  }

 private:
  const unit_family& family_;
  std::mutex mutex_;
  std::optional<unit_info_t> current_;
};

#pragma once
// The current production unit (the one project, the one job, the one session) that the
// production run counts into, guarded by its own mutex. Shared by project.cpp, job.cpp and
// session.cpp only.
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "records/unit_store.h"

// Where a kind of unit is stored and how its record reads and writes JSON.
template <class Info>
struct unit_store_of {
  std::function<std::optional<int64_t>(const std::string&)> rowid_by_name;
  std::function<std::optional<Info>(int64_t)> load;
  std::function<void(const Info&)> insert;
  std::function<void(const Info&)> update;
  std::function<Info(const Json::Value&)> from_json;
  std::function<void(Info&, const Json::Value&)> merge_json;
  std::function<Json::Value(const Info&)> to_json;
};

// Units with the shared columns only (projects, jobs): the statements of their table.
struct unit_columns_store : unit_store_of<unit_info_t> {
  unit_columns_store(const unit_sql& sql);  // NOLINT: a table's statements are its store
};

template <class Info, class Store = unit_store_of<Info>>
struct unit_family_of {
  Store store;
  const char* need_name;
  const char* need_info;
  const char* need_qty;
  // An "id" in the request must name a row: it replaces the row id the unit is written under.
  const char* no_such_id;
  const char* last_id_key;
  const char* open_tracer;
  // Jobs start their clock when they are created; the inserted row keeps the request's times.
  bool stamp_created;
  std::function<void()> emit_new;
  // Jobs: a refused request leaves the current unit as it was. The others are emptied before
  // the request is checked.
  bool refusal_keeps_current = false;
  // Sessions: one no run holds is written before create, open or reset replaces it, in the same
  // step under its mutex, since a count made in it may not be written yet. The caller holds
  // production_rows_lock().
  bool write_unheld_before_replace = false;
};

template <class Info, class Store = unit_store_of<Info>>
class unit_current_of {
 public:
  using family_t = unit_family_of<Info, Store>;
  explicit unit_current_of(const family_t& family) : family_(family) {}

  int64_t create(const Json::Value& request);
  std::optional<int64_t> open();
  std::optional<Info> current();
  Json::Value this_json();
  // Writes the unit's row, as the production rows' one writer.
  void sync();
  void reset();

  // Runs fn on the current unit under the mutex; nothing when none is current.
  template <class Fn>
  void if_open(Fn&& fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (current_) fn(*current_);
  }

  // Runs fn(current, held) under the mutex: the slot itself, and whether the one that made the
  // unit current (create) still holds it and so will write it back. Create sets the flag, open
  // and reset clear it, fn may clear it. Only sessions give the flag a meaning.
  template <class Fn>
  decltype(auto) locked(Fn&& fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    return fn(current_, held_);
  }

  // What fn reads of the current unit, under the mutex and without a copy of the whole unit
  // (its info and result-code counter): for the questions the run asks at every step.
  template <class Fn>
  auto read(Fn&& fn) -> std::optional<decltype(fn(std::declval<const Info&>()))> {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!current_) return std::nullopt;
    return fn(std::as_const(*current_));
  }

 private:
  const family_t& family_;
  std::mutex mutex_;
  // Under mutex_.
  void before_replace();

  std::optional<Info> current_;
  bool held_ = false;
};

using unit_family = unit_family_of<unit_info_t, unit_columns_store>;
using unit_current = unit_current_of<unit_info_t, unit_columns_store>;

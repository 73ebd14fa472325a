/*
 * Keeps one production unit current in memory, guarded by mutex_, over the table operations its
 * family supplies. create and open put a unit in place and remember or look up its row id in the
 * settings, while sync writes it back. held_ tells whether a run owns the unit; create, open and
 * reset pass through before_replace first, so that an unheld unit's counts can reach its row.
 */
#include "records/unit_current.h"

#include "config/settings.h"
#include "core/botex.h"
#include "core/debug.h"
#include "records/production_state.h"
#include "records/session.h"

namespace {

[[noreturn]] void reject(const char* text) {
  BOTEX_THROW(BE_GENERIC, botex_info_json(text));
}

}  // namespace

// The lambdas keep a reference to sql, so it must outlive the store.
unit_columns_store::unit_columns_store(const unit_sql& sql)
    : unit_store_of<unit_info_t>{
          [&sql](const std::string& name) { return unit_rowid_by_name(sql, name); },
          [&sql](int64_t rowid) { return unit_load(sql, rowid); },
          [&sql](const unit_info_t& r) { unit_insert(sql, r); },
          [&sql](const unit_info_t& r) { unit_update(sql, r); },
          &info_from_json,
          &info_merge_json,
          &info_to_json,
      } {}

template <class Info, class Store>
int64_t unit_current_of<Info, Store>::create(const Json::Value& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  before_replace();
  // Decided before the request is checked: without this flag, a refused request leaves no unit
  // current.
  if (!family_.refusal_keeps_current) {
    current_.reset();
    held_ = false;
  }

  const bool is_object = request.isObject();
  if (!is_object || !request["name"].isString()) reject(family_.need_name);
  if (!request.isMember("info")) reject(family_.need_info);
  const Json::Value& qty = request["qty"];
  // A missing qty reads as null and is refused; 5 passes, 5.5 does not.
  if (!(qty.isObject() || qty.isInt())) reject(family_.need_qty);
  // Else the unit would go current under a row that is not there: its counts never reach the
  // database and the next start finds no unit open.
  if (const Json::Value& id = request["id"]; id.isInt64() && !family_.store.load(id.asInt64()))
    reject(family_.no_such_id);

  try {
    const std::string name = request["name"].asString();
    const Store& store = family_.store;
    // A known name continues its stored row: the merge changes only what the request gives, so
    // earlier counts stay. If the load finds nothing, a new row is inserted.
    if (auto rowid = store.rowid_by_name(name); rowid && (current_ = store.load(*rowid))) {
      store.merge_json(*current_, request);
      store.update(*current_);
    } else {
      current_ = store.from_json(request);
      store.insert(*current_);
      if (family_.stamp_created) current_->start_at = current_->stop_at = info_now();
      // The insert returns no rowid, so it is looked up by name.
      current_->rowid = store.rowid_by_name(current_->name).value_or(-1);
    }
  } catch (...) {
    // A half-built unit (not stored, rowid -1) would swallow every later count without
    // an error; leave none current.
    current_.reset();
    held_ = false;
    throw;
  }

  held_ = true;
  settings_put_int(family_.last_id_key, current_->rowid);
  if (family_.emit_new) family_.emit_new();
  return current_->rowid;
}

template <class Info, class Store>
std::optional<int64_t> unit_current_of<Info, Store>::open() {
  scope_tracer tracer(family_.open_tracer);
  std::lock_guard<std::mutex> lock(mutex_);
  before_replace();
  current_.reset();
  held_ = false;
  // No remembered id gives -1, which opens nothing. An opened unit stays unheld.
  const int64_t rowid = settings_get_int(family_.last_id_key, -1);
  if (rowid < 0) return std::nullopt;
  current_ = family_.store.load(rowid);
  if (!current_) return std::nullopt;
  return current_->rowid;
}

template <class Info, class Store>
std::optional<Info> unit_current_of<Info, Store>::current() {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_;
}

template <class Info, class Store>
Json::Value unit_current_of<Info, Store>::this_json() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!current_) return Json::Value();
  return family_.store.to_json(*current_);
}

template <class Info, class Store>
void unit_current_of<Info, Store>::sync() {
  // The writer's lock comes before mutex_, the order session_new also follows; reversing it here
  // could deadlock.
  const auto writer = production_rows_lock();
  std::lock_guard<std::mutex> lock(mutex_);
  if (current_) family_.store.update(*current_);
}

template <class Info, class Store>
void unit_current_of<Info, Store>::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  before_replace();
  current_.reset();
  held_ = false;
}

// Call with mutex_ held and before current_ is cleared. An update that throws leaves the old unit
// in place.
template <class Info, class Store>
void unit_current_of<Info, Store>::before_replace() {
  if (family_.write_unheld_before_replace && current_ && !held_) family_.store.update(*current_);
}

// The member templates are defined in this source file, so another Info type needs its own
// instantiation here to link.
template class unit_current_of<unit_info_t, unit_columns_store>;
template class unit_current_of<session_info_t>;

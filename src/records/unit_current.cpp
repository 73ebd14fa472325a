#include "records/unit_current.h"

#include "config/settings.h"
#include "core/botex.h"
#include "core/debug.h"

namespace {

[[noreturn]] void reject(const char* text) {
  BOTEX_THROW(BE_GENERIC, botex_info_json(text));
}

}  // namespace

int64_t unit_current::create(const Json::Value& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  current_.reset();

  const bool is_object = request.isObject();
  if (!is_object || !request["name"].isString()) reject(family_.need_name);
  if (!request.isMember("info")) reject(family_.need_info);
  const Json::Value& qty = request["qty"];
  if (!(qty.isObject() || qty.isInt())) reject(family_.need_qty);

  try {
    const std::string name = request["name"].asString();
    if (auto rowid = unit_rowid_by_name(family_.sql, name); rowid && (current_ = unit_load(family_.sql, *rowid))) {
      info_merge_json(*current_, request);
      unit_update(family_.sql, *current_);
    } else {
      current_ = info_from_json(request);
      unit_insert(family_.sql, *current_);
      if (family_.stamp_created) current_->start_at = current_->stop_at = info_now();
      current_->rowid = unit_rowid_by_name(family_.sql, current_->name).value_or(-1);
    }
  } catch (...) {
    // A half-built unit (not stored, rowid -1) would swallow every later count without
    // an error; leave none current, as a rejected request does.
    current_.reset();
    throw;
  }

  settings_put_int(family_.last_id_key, current_->rowid);
  if (family_.emit_new) family_.emit_new();
  return current_->rowid;
}

std::optional<int64_t> unit_current::open() {
  scope_tracer tracer(family_.open_tracer);
  std::lock_guard<std::mutex> lock(mutex_);
  current_.reset();
  const int64_t rowid = settings_get_int(family_.last_id_key, -1);
  if (rowid < 0) return std::nullopt;
  current_ = unit_load(family_.sql, rowid);
  if (!current_) return std::nullopt;
  return current_->rowid;
}

std::optional<unit_info_t> unit_current::current() {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_;
}

Json::Value unit_current::this_json() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!current_) return Json::Value();
  return info_to_json(*current_);
}

void unit_current::sync() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (current_) unit_update(family_.sql, *current_);
}

void unit_current::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  current_.reset();
}

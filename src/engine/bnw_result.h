#pragma once
// The result of a service mode (calibration, height correction): one process-wide JSON object,
// null until the mode first runs and never cleared, so that each run rewrites only the members
// it writes. The engine thread writes it while the API and scripts read it from theirs: every
// access takes the object's own mutex, and readers get a copy.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <json/value.h>

#include "core/botex.h"
#include "core/debug.h"

class bnw_result_json {
 public:
  Json::Value copy() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }
  // result[key] = v.
  void set(const std::string& key, Json::Value v) {
    std::lock_guard<std::mutex> lock(mutex_);
    value_[key] = std::move(v);
  }
  // result[key][member] = v.
  void set(const std::string& key, const std::string& member, Json::Value v) {
    std::lock_guard<std::mutex> lock(mutex_);
    Json::Value& entry = value_[key];
    // An entry that is no object (a whole-medium error written by an older run is one) would
    // make the JSON library raise: the new slot entry replaces it.
    if (!entry.isObject()) entry = Json::Value(Json::objectValue);
    entry[member] = std::move(v);
  }
  // Answers fn on the result as it stands, under the mutex; fn must not call back into it.
  bool test(const std::function<bool(const Json::Value&)>& fn) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fn(value_);
  }

 private:
  mutable std::mutex mutex_;
  Json::Value value_;
};

class CSlot;

// One slot's entry in a result, the same in calibration and height correction: {"error":
// "no_used"} for a slot out of use; else its position before ("orig_ord") and after
// ("new_ord") the work, and "delta", the second minus the first as read back from those texts.
// A failure of the work, of whatever kind, becomes a botex: the slot is marked "no_pass", its
// code and text go to the top ("error", "error_message") and it is raised on.
void bnw_result_slot(bnw_result_json& result, const std::shared_ptr<CSlot>& slot, const std::function<void()>& work);

// Seconds since 1970 UTC on the head's clock, now: the "begin" and "end" stamps of the results.
int64_t bnw_result_now();

// {"error": error}: a slot's or a whole medium's refusal.
inline Json::Value bnw_result_error(const char* error) {
  Json::Value v(Json::objectValue);
  v["error"] = error;
  return v;
}

// The part, or BE_GENERIC with the missing-part text.
template <class Part>
std::shared_ptr<Part> bnw_result_part(std::shared_ptr<Part> part, const char* name) {
  if (!part) BOTEX_THROW(BE_GENERIC, botex_info_json(std::string("machine part is missing: ") + name));
  return part;
}

// "begin", the work, "end": on the normal path the stamp is a plain step; while the work's
// error unwinds it is a step whose own failure is only logged, so the work's error reaches the
// engine.
template <class Work>
void bnw_result_bracket(bnw_result_json& result, Work&& work) {
  result.set("begin", Json::Int64(bnw_result_now()));
  try {
    work();
  } catch (...) {
    try {
      result.set("end", Json::Int64(bnw_result_now()));
    } catch (const std::exception& e) {
      BOT_LOG(error) << "the end stamp failed: " << e.what();
    }
    throw;
  }
  result.set("end", Json::Int64(bnw_result_now()));
}

/*
 * Measures how far a piece of work moves one slot and writes that, or the reason it failed, into a
 * shared result. Standard exceptions are first turned into a botex, so that a single handler
 * records them all before the error goes on to the caller.
 */
#include "engine/bnw_result.h"

#include <chrono>
#include <exception>

#include "core/bnw_texts.h"
#include "core/ka_head_parse.h"
#include "head/ka_head_clock.h"
#include "media/ka_slot.h"
#include "media/kio.h"

namespace {

// The exception in flight as a botex: the libraries below a slot's work fail with standard
// exceptions too, and the slot records every failure the same way.
[[noreturn]] void bnw_result_rethrow_as_botex() {
  // Call this only from inside a catch block: a bare throw with no exception in flight terminates
  // the process.
  try {
    throw;
  } catch (const botex&) {
    throw;
  } catch (const std::exception& e) {
    throw bnw_wrap_std_exception(e.what(), __FILE__, __LINE__);
  }
}

}  // namespace

int64_t bnw_result_now() {
  return std::chrono::floor<std::chrono::seconds>(head_utc_now()).time_since_epoch().count();
}

void bnw_result_slot(bnw_result_json& result, const std::shared_ptr<CSlot>& slot, const std::function<void()>& work) {
  if (!slot) BOTEX_THROW(BE_GENERIC, botex_info_json("bad arguments."));
  // The slot holds its medium weakly; once that is gone, the slot's own name also serves as the
  // top-level key.
  const auto medium = slot->GetKio().lock();
  const std::string tag = medium ? medium->KioTag() : slot->GetSlotName();
  const std::string name = slot->GetSlotName();
  if (!slot->IsUsed()) {
    result.set(tag, name, bnw_result_error("no_used"));
    return;
  }
  try {
    try {
      // The entry is built locally and stored only after the work has returned, so a failure never
      // leaves a half-filled one.
      Json::Value entry(Json::objectValue);
      const std::string before = f_point_text(*slot);
      entry["orig_ord"] = before;
      work();
      const std::string after = f_point_text(*slot);
      entry["new_ord"] = after;
      const auto a = ka_point_parse(before);
      const auto b = ka_point_parse(after);
      entry["delta"] = f_point_text(ka_point_t(b->x() - a->x(), b->y() - a->y(), b->z() - a->z()));
      result.set(tag, name, entry);
    } catch (...) {
      bnw_result_rethrow_as_botex();
    }
  } catch (const botex& e) {
    result.set(tag, name, bnw_result_error("no_pass"));
    result.set("error", static_cast<int>(botex_code(e)));
    result.set("error_message", botex_text(e));
    throw;
  }
}

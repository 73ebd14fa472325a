// The clamp nozzle, the variant head's dispatch by machine code and layout, its clamp guard,
// nozzle_down and the waits. The sequences are in ka_head_tq02_pp.cpp, the height probe and the
// Z guard in ka_head_tq02_height.cpp.
#include "machine/ka_head_tq02.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/thread/thread.hpp>

#include "config/config.h"
#include "core/debug.h"
#include "core/locale.h"
#include "core/machine_id.h"
#include "core/machine_models.h"
#include "motion/api_comizoa.h"
#include "options/options.h"

// ---- nozzle -----------------------------------------------------------------------------------

CKaNozzle_brellund::CKaNozzle_brellund(const std::string& name, std::shared_ptr<CRotateAxis> axis)
    : CKaNozzle(name, std::move(axis)) {}

CKaNozzle_brellund::~CKaNozzle_brellund() = default;

// Must not lock nozzle_mutex_ itself: clamp_on takes it, and a std::mutex cannot be locked twice
// by the same thread. The negation works both ways, so clamp_off(false) switches the clamp on.
int CKaNozzle_brellund::clamp_off(bool on) { return clamp_on(!on); }

int CKaNozzle_brellund::clamp_on(bool on) {
  std::lock_guard<std::mutex> lock(nozzle_mutex_);
  _cmmDoPutOne(conf_nozzle1_clamp_o(), on ? 1 : 0);
  return 0;
}

// Both signals are needed. Sensor 1 with output 0 is released; sensor 1 with output 1 is not,
// because the clamp has been commanded on even if the sensor has not changed yet. With sensor 0
// the output is not even read.
bool CKaNozzle_brellund::clamp_released() {
  // A refused read leaves 0: an unwired clamp is never in position.
  int32_t sensor = 0;
  _cmmDiGetOne(conf_nozzle1_clamp_sensor_i(), &sensor);
  if (sensor != 1) return false;
  int32_t output = 0;
  _cmmDoGetOne(conf_nozzle1_clamp_o(), &output);
  return output != 1;
}

int CKaNozzle_brellund::cylinder_up(bool, bool) { return 0; }

int CKaNozzle_brellund::cylinder_down(bool, bool) { return 0; }

bool CKaNozzle_brellund::cylinder_output() { return false; }

bool CKaNozzle_brellund::cylinder_sensor() { return true; }

// ---- waits ------------------------------------------------------------------------------------

namespace tq02 {

// The head's own wait, on a copy the caller may hand over as a braced list.
void f_wait_for_bool(ka_conditions conditions, int timeout_ms, bool expected) {
  ::f_wait_for_bool(conditions, timeout_ms, expected);
}

// The unqualified call finds this namespace's form, which takes the list by value, so the caller's
// conditions stay untouched.
void wait_all_true(const ka_conditions& conditions, int timeout_ms) { f_wait_for_bool(conditions, timeout_ms, true); }

}  // namespace tq02

// ---- head -------------------------------------------------------------------------------------

CKaHead_brellund::CKaHead_brellund(ka_nozzle_list nozzles) : CKaHead(std::move(nozzles)) {}

CKaHead_brellund::~CKaHead_brellund() = default;

// Label and word list are fetched anew at every call, so nothing is cached between two socket
// operations. The comparison is exact, upper and lower case included: with the words "L1 L2" the
// label L2 matches at the second word, l2 at none.
bool CKaHead_brellund::safe_mode() {
  const std::string label = options_get_machine_io_label();
  // Every single blank splits: two in a row give an empty word, nothing is trimmed.
  std::vector<std::string> words;
  const std::string text = conf_tq02_safe_pp();
  boost::algorithm::split(words, text, [](char c) { return c == ' '; });
  BOT_LOG(trace) << "looking for " << label << " in " << boost::algorithm::join(words, ", ");
  for (const auto& word : words)
    if (word == label) return true;
  return false;
}

void CKaHead_brellund::real_pick_from_slot(double z, const std::vector<int>& nozzle_set, std::vector<int>& result,
                                           int wait) {
  // The result list is handed on as the sequence's list of failed nozzles. On a code without a set
  // it comes back exactly as the caller passed it, so an unchanged list does not prove that a pick
  // took place.
  switch (variant_sequences_of(machine_code())) {
    case variant_sequences::first: return pick_from_slot_110(z, nozzle_set, result, wait);
    case variant_sequences::second: return pick_from_slot_111(z, nozzle_set, result, wait);
    case variant_sequences::none: return;
  }
}

void CKaHead_brellund::real_place_to_slot(double z, const std::vector<int>& nozzle_set, std::vector<int>& result,
                                          int wait) {
  switch (variant_sequences_of(machine_code())) {
    case variant_sequences::first: return place_to_slot_110(z, nozzle_set, result, wait);
    case variant_sequences::second: return place_to_slot_111(z, nozzle_set, result, wait);
    case variant_sequences::none: return;
  }
}

void CKaHead_brellund::real_pick_from_socket(double z, const std::vector<int>& nozzle_set,
                                             std::vector<int>& result, int wait) {
  switch (variant_sequences_of(machine_code())) {
    case variant_sequences::first: return pick_from_socket_110(z, nozzle_set, result, wait);
    // Only the socket operations of this set ask for the safe mode; the first set and both slot
    // operations run the same steps whatever the layout.
    case variant_sequences::second:
      if (!safe_mode()) return pick_from_socket_111(z, nozzle_set, result, wait);
      BOT_LOG(trace) << "safe mode pick for " << options_get_machine_io_label() << ".";
      return pick_from_socket_111_safe(z, nozzle_set, result, wait);
    case variant_sequences::none: return;
  }
}

void CKaHead_brellund::real_place_to_socket(double z, const std::vector<int>& nozzle_set,
                                            std::vector<int>& result, int wait) {
  switch (variant_sequences_of(machine_code())) {
    case variant_sequences::first: return place_to_socket_110(z, nozzle_set, result, wait);
    // Both forms differ only in when Z is raised, so the choice has to be made before the sequence
    // starts.
    case variant_sequences::second:
      if (safe_mode()) return place_to_socket_111_safe(z, nozzle_set, result, wait);
      return place_to_socket_111(z, nozzle_set, result, wait);
    case variant_sequences::none: return;
  }
}

// A return of 0 alone does not show that a height was measured: on a code without a set out_z
// keeps the caller's value, so give it a defined one beforehand.
int CKaHead_brellund::auto_height(const ka_point_p& target, double z_limit, double& out_z, int nozzle) {
  switch (variant_sequences_of(machine_code())) {
    case variant_sequences::first: return auto_height_110(target, z_limit, out_z, nozzle);
    case variant_sequences::second: return auto_height_111(target, z_limit, out_z, nozzle);
    case variant_sequences::none: break;
  }
  return 0;
}

int CKaHead_brellund::nozzle_down(int) {
  std::lock_guard<ka_head_mutex> lock(head_lock_);
  _z_to(conf_norm_z(), 1);
  return 0;
}

// Stops at the first nozzle out of position, so one log line may stand for several. Empty entries
// are passed over, and an empty list counts as ready.
bool CKaHead_brellund::nozzle_ready() {
  const ka_nozzle_list& list = nozzles_;
  for (const auto& nozzle : list) {
    if (!nozzle || nozzle->clamp_released()) continue;
    // The message counts from one: index 0 is shown as 1.
    BOT_LOG(error) << translate_text("ACTION GUARD: Nozzle Clamp is not in position: {1}", nozzle->index() + 1);
    return false;
  }
  return true;
}

// The clamps are switched off before the polling because clamp_released refuses a nozzle whose
// output still reads 1; without that step a clamp left on would run into the time-out. The outputs
// stay off whatever the result.
int CKaHead_brellund::wait_nozzles_in_position(std::chrono::microseconds timeout) {
  const ka_nozzle_list& list = nozzles_;
  for (const auto& nozzle : list)
    if (nozzle) nozzle->clamp_off(true);
  const head_utc_time start = head_utc_now();
  std::chrono::microseconds elapsed{0};
  // The time is checked before each round, not after the last pause. With a timeout of 25 ms and
  // pauses of 10 ms, rounds run at about 0, 10 and 20 ms and the wait gives up at 30. A timeout of
  // zero fails without reading a sensor.
  while (elapsed < timeout) {
    std::size_t in_position = 0;
    for (const auto& nozzle : list)
      if (nozzle && nozzle->clamp_released()) ++in_position;
    // The count starts afresh in each round, so all clamps must be in position within the same
    // round; one that was seen released earlier and has since changed does not count.
    if (in_position == list.size()) return 0;
    // On the real card an interrupt of the thread leaves from here as an exception, not as -1. The
    // simulated card polls without a pause and has no interruption point in this loop.
    if (!conf_comizoa_fake()) {
      boost::this_thread::interruption_point();
      head_sleep(std::chrono::milliseconds(10));
    }
    elapsed = head_utc_now() - start;
  }
  BOT_LOG(error) << translate("Failed to Wait, Not all nozzle are in right position.");
  return -1;
}

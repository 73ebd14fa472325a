/*
 * Answers whether a step may pick one chip or two for a device, whether loading goes on, and which
 * nozzle fits a socket. The pick decisions are chains of early returns over the run word, quotas,
 * sources, sinks, nozzles and sockets, where the first failing test settles the answer. Quotas are
 * weighed against chips already on nozzles or in devices, since those will use up part of what is
 * left. The one state kept here is the time of the first job refusal, set by the one-chip decision
 * and read back through brave_job_wait_started.
 */
#include "run/brave_input_admission.h"

#include <atomic>
#include <cstdint>
#include <sstream>
#include <string>

#include "config/config.h"
#include "core/botex.h"
#include "core/debug.h"
#include "device/ka_device.h"
#include "engine/bnw_counts.h"
#include "engine/bnw_engine.h"
#include "engine/bnw_lists.h"
#include "head/ka_nozzle.h"
#include "machine/ka_avatar.h"
#include "media/kio.h"
#include "media/kio_manual_tray.h"
#include "media/sleep_for.h"
#include "options/options.h"

namespace {

using steady = std::chrono::steady_clock;

// Nanoseconds of the steady clock at the first job refusal; 0 until then. Set once for the
// life of the process.
std::atomic<int64_t> job_wait_start_ns{0};

// Zero is reserved for "no refusal yet" in job_wait_start_ns, so a clock reading of exactly 0 is
// returned as 1.
int64_t admission_steady_ns() {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now().time_since_epoch()).count();
  return ns == 0 ? 1 : ns;
}

// Only the first second after the first job refusal of the process is waited out.
void admission_job_wait() {
  int64_t expected = 0;
  // The exchange succeeds only while the stored value is still 0, so later refusals keep the first
  // start time. Reading the value back afterwards gives the same start whichever call set it.
  job_wait_start_ns.compare_exchange_strong(expected, admission_steady_ns());
  const int64_t start = job_wait_start_ns.load();
  const int64_t since_ms = (admission_steady_ns() - start) / 1000000;
  // A first refusal finds about 0 ms elapsed and waits about 1000 ms; one that comes 400 ms after
  // the start waits 600 ms, and after a full second the result is zero or negative and the sleep
  // is skipped.
  const int64_t w = 1000 - since_ms;
  if (w > 0) {
    BOT_LOG(trace) << "job wait: " << w;
    f_sleep_ms(w);
  }
}

// Returns false in every case, so a caller can log its reason and refuse in one return statement.
bool admission_refuse(const std::string& text) {
  BOT_LOG(debug) << text;
  return false;
}

// Chips already under way: on the nozzles and inside the devices.
int64_t admission_under_way() { return static_cast<int64_t>(f_count_used_nozzles()) + f_devices_remnant(); }

// Accepts a null device because the one-chip decision builds the tag before it tests the pointer.
std::string admission_tag(const std::shared_ptr<CKaDevice>& device) { return device ? device->KioTag() : ""; }

bool admission_sink_full(const bnw_media_t& media) {
  // One full medium is enough. Media that keep no capacity count are passed over, and an empty
  // list counts as not full.
  for (const auto& medium : media)
    if (medium && medium->use_iocap_get() && medium->Unoccupied() <= 0) return true;
  return false;
}

// Tray-to-Tray with the ancillary tray: the tray must keep a free cell for every chip taken.
bool admission_tray_room() {
  const auto ancillary = bnw_ancillary_tray();
  // The rule binds only a standalone tray with an ancillary tray; other set-ups pass at once.
  if (!its_standalone_tray() || !ancillary) return true;
  const auto sources = io_sources();
  const auto sinks = io_sinks();
  const auto src = sources.empty() ? nullptr : sources.front();
  const auto snk = sinks.empty() ? nullptr : sinks.front();
  // With neither the first source nor the ancillary tray holding a chip there is nothing to pick;
  // a missing source counts as empty.
  if ((!src || src->Remnant() <= 0) && ancillary->Remnant() <= 0) return false;
  // Each chip under way will need an output cell. With 3 under way and 3 cells free, one more chip
  // would have no place, so it is refused; with 4 free it is allowed.
  if (snk && admission_under_way() >= snk->Unoccupied()) return false;
  return true;
}

}  // namespace

std::optional<std::chrono::steady_clock::time_point> brave_job_wait_started() {
  const int64_t ns = job_wait_start_ns.load();
  if (ns == 0) return std::nullopt;
  return steady::time_point(std::chrono::duration_cast<steady::duration>(std::chrono::nanoseconds(ns)));
}

bool can_we_pick_any_ic_to(const std::shared_ptr<CKaDevice>& device) {
  const std::string tag = admission_tag(device);
  // Must stay first: it rejects a null device before the later tests use it.
  if (!device || !f_device_no_bad_socket(device)) return admission_refuse("!" + tag + "->all_socket_good()");
  if (!f_device_placeable(device)) return admission_refuse("!f_device_placeable(" + tag + ")");
  // Loaded once, so the pause and stop tests judge the same value even if another thread changes
  // the word between them.
  const int32_t word = bnw::bnw_semaphore.load();
  if (word == BNW_PAUSE) return admission_refuse("BNW_PAUSE == bnw::bnw_semaphore");
  if (word == BNW_STOP) return admission_refuse("BNW_STOP == bnw::bnw_semaphore");
  if (conf_automatic_use_valid_sn_check() && f_valid_qty_will_reach())
    return admission_refuse("f_valid_qty_will_reach()");
  if (f_source_empty_all()) return admission_refuse("f_source_empty_all()");
  // Chips under way are expected to fill the quota. With 3 left and 3 under way the next chip
  // would exceed it, so equality already refuses.
  if (conf_automatic_use_project_check() && project_left() <= admission_under_way())
    return admission_refuse("f_project_will_full_with_active_nozzles()");
  if (conf_automatic_use_session_check() && session_left() <= admission_under_way())
    return admission_refuse("f_session_will_full_with_active_nozzles()");
  // Tested after the project and session quotas, so the wait is entered only when those two did
  // not refuse first.
  if (conf_automatic_use_job_check() && job_left() <= admission_under_way()) {
    admission_job_wait();
    return admission_refuse("f_job_will_full_with_active_nozzles()");
  }
  if (f_count_inactive_nozzles() == 0) return admission_refuse("f_count_inactive_nozzles() <= 0");
  // The text names the sum over all devices; the test is on this device.
  if (f_count_valid_sockets(device) == 0) return admission_refuse("f_count_valid_sockets_all() <= 0");
  if (!admission_tray_room()) return false;
  // Carried chips must be fewer than the ready sockets of all devices together, or the next chip
  // would have no socket to go to. Past this line the result is a refusal, or an error when the
  // extra verification is on.
  if (f_count_used_nozzles() < f_count_valid_sockets_all()) return true;
  if (conf_automatic_use_extra_logic_verification()) BOTEX_THROW(BE_GENERIC, botex_info_json("LOGIC ERROR."));
  return admission_refuse("f_count_active_nozzles() >= f_count_valid_sockets_all()");
}

// Stricter than the one-chip decision, since both chips must fit: each quota, the nozzles and the
// device's sockets need room for two. A job refusal here does not wait.
bool can_we_pick_two_ics_to(const std::shared_ptr<CKaDevice>& device) {
  if (!device || !f_device_placeable(device)) return false;
  const int32_t word = bnw::bnw_semaphore.load();
  if (word == BNW_PAUSE) return admission_refuse("BNW_PAUSE == bnw::bnw_semaphore");
  if (word == BNW_STOP) return admission_refuse("BNW_STOP == bnw::bnw_semaphore");
  if (conf_automatic_use_valid_sn_check() && f_valid_qty_left() < 2) return admission_refuse("f_valid_qty_will_reach()");
  // A single empty source rules out a double pick, whereas the one-chip decision refuses only when
  // all are empty.
  if (f_source_empty_any()) return admission_refuse("f_source_empty_any()");
  // With 5 left and 4 under way, 5 - 4 = 1 is below 2, so a pair is refused although one chip
  // would still pass.
  if (conf_automatic_use_project_check() && project_left() - admission_under_way() < 2)
    return admission_refuse("f_project_will_full_with_active_nozzles()");
  if (conf_automatic_use_session_check() && session_left() - admission_under_way() < 2)
    return admission_refuse("f_session_will_full_with_active_nozzles()");
  if (conf_automatic_use_job_check() && job_left() - admission_under_way() < 2)
    return admission_refuse("f_job_will_full_with_active_nozzles()");
  if (f_count_inactive_nozzles() < 2) return admission_refuse("f_count_inactive_nozzles() < 2");
  if (f_count_valid_sockets(device) < 2) {
    std::ostringstream text;
    text << "f_count_valid_sockets(" << static_cast<const void*>(device.get()) << ") < 2";
    return admission_refuse(text.str());
  }
  return true;
}

// A false result sends the step on to its output stage, so the tests look for reasons to unload.
// Their order decides which reason is logged when several hold.
bool brave_input_first() {
  const int32_t word = bnw::bnw_semaphore.load();
  if (word == BNW_PAUSE) return admission_refuse("BNW_PAUSE == bnw::bnw_semaphore");
  if (f_source_empty_all()) return admission_refuse("f_source_empty_all()");
  if (conf_automatic_use_job_check() && f_job_will_full()) return admission_refuse("f_job_will_full()");
  if (conf_automatic_use_project_check() && f_project_will_full()) return admission_refuse("f_project_will_full()");
  if (conf_automatic_use_session_check() && f_session_will_full()) return admission_refuse("f_session_will_full()");
  if (f_count_used_inputs() == 0) return admission_refuse("f_count_used_inputs() <= 0");
  // The word is read afresh, so a stop set while the earlier tests ran is still noticed.
  if (bnw::bnw_semaphore.load() == BNW_STOP) return admission_refuse("BNW_STOP == bnw::bnw_semaphore");
  if (admission_sink_full(io_sinks())) return admission_refuse("any sinks full.");
  if (sink_will_full()) return admission_refuse("sink_will_full()");
  if (conf_automatic_use_valid_sn_check() && f_valid_qty_will_reach()) return admission_refuse("f_valid_qty_will_reach()");
  if (admission_sink_full(io_ng_sinks())) return admission_refuse("any ng is full.");
  if (its_standalone_tray()) {
    const auto tray = ka_tray();
    if (tray && tray->Remnant() == 0) return admission_refuse("its_standalone_tray()  && ka_tray()->Remnant() == 0 ");
  }
  // One device that can take a chip is enough to keep loading.
  for (const auto& device : io_devices())
    if (device && f_device_placeable(device)) return true;
  return admission_refuse("none is placeable.");
}

bool nozzle_socket_compliant(const std::shared_ptr<CSlot>& socket, const std::shared_ptr<CKaNozzle>& nozzle) {
  if (!socket || !nozzle) return false;
  const std::string model = options_get_machine_io_model();
  char letter = 0;
  if (model == "S4") letter = 'S';
  if (model == "H4") letter = 'H';
  if (!letter) return true;
  // The match needs exactly the model letter and one digit. On "S4", nozzle index 0 is refused
  // "S2" but accepted for "S3"; a name of another shape matches nothing and is therefore allowed.
  const std::string& s = socket->GetSlotName();
  const auto is = [&](char digit) { return s.size() == 2 && s[0] == letter && s[1] == digit; };
  const int i = nozzle->index();
  if ((i == 0 || i == 2) && (is('2') || is('4'))) return false;
  if ((i == 1 || i == 3) && (is('1') || is('3'))) return false;
  return true;
}

// Nozzles are tried in the order ka_nozzles() gives, so the earliest free one wins. Callers must
// handle null when none is free.
std::shared_ptr<CKaNozzle> first_free_nozzle() {
  for (const auto& nozzle : ka_nozzles())
    if (nozzle && !nozzle->Payload() && nozzle->IsUsed()) return nozzle;
  return nullptr;
}

std::shared_ptr<CKaNozzle> default_nozzle_chooser(const std::shared_ptr<CSlot>&) { return first_free_nozzle(); }

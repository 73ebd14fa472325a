/*
 * Carries out a site's work as a medium: it builds the sockets from the layout, brackets picking
 * and placing with the clamp, and keeps the state that other threads look at. conf_load fills the
 * slot map that the socket walks go through, so it comes before Begin, Remnant or validate_ords
 * can have an effect. Begin and End reset the sockets in either case, but turn back before the
 * ready map and the clamp while the status is RUNNING. The status, ready map, vision entries and
 * clamp pointer each have their own mutex, held just for the copy or change and not across a clamp
 * wait.
 */
#include "device/ka_device.h"

#include <chrono>
#include <cmath>
#include <utility>

#include <boost/thread/thread.hpp>
#include <fmt/format.h>

#include "config/config.h"
#include "core/botex.h"
#include "core/debug.h"
#include "core/locale.h"
#include "media/device_layouts.h"
#include "media/ka_socket.h"
#include "motion/ka_clamp.h"
#include "options/options.h"
#include "records/running.h"

std::mutex device_status_lock;
std::condition_variable device_status_changed;
boost::signals2::signal<void()> sig_contact_begin;
boost::signals2::signal<void()> sig_contact_end;

namespace {

int64_t now_ticks_100ns() {
  using namespace std::chrono;
  // The ratio makes one tick 100 ns, so one second counts as 10,000,000 ticks; the cast drops what
  // is finer than a tick.
  return duration_cast<duration<int64_t, std::ratio<1, 10'000'000>>>(system_clock::now().time_since_epoch()).count();
}

// The clamp waits poll this often and give up this long after the switch.
constexpr auto kClampPoll = std::chrono::milliseconds(100);
constexpr auto kClampLimit = std::chrono::seconds(4);

}  // namespace

CKaDevice::CKaDevice(const std::string& name, const std::shared_ptr<CKaClamp>& clamp)
    : CKio(name, name), status_(name + ".status", DEVICE_READY), clamp_(clamp), start_time_(now_ticks_100ns()) {}

std::string CKaDevice::trace_name(const char* operation) const {
  return KioTag() + ":CKaDevice::" + operation;
}

// The result holds its own shared pointers, so a socket outlives a walk even when conf_load
// replaces the map meanwhile. Empty entries and slots of another type fail the cast and are left
// out. The map itself is read without a lock.
std::vector<std::shared_ptr<CSocket>> CKaDevice::sockets() const {
  std::vector<std::shared_ptr<CSocket>> out;
  out.reserve(slot_map_.size());
  for (const auto& entry : slot_map_)
    if (auto socket = std::dynamic_pointer_cast<CSocket>(entry.second)) out.push_back(std::move(socket));
  return out;
}

// ---- Medium operations ---------------------------------------------------------------------

double CKaDevice::z_limit() { return options_get_z_limit_socket(); }
// The motion values are asked from the options at each call and not kept in the device.
double CKaDevice::z_place_wait() { return static_cast<double>(options_get_motion_pp_place_wait_at_socket()); }
double CKaDevice::z_pick_wait() { return static_cast<double>(options_get_motion_pp_pick_wait_at_socket()); }
double CKaDevice::z_place_gap() { return options_get_motion_pp_place_gap_at_socket(); }
double CKaDevice::z_pick_gap() { return options_get_motion_pp_pick_gap_at_socket(); }
double CKaDevice::Pick_Angle() { return 0.0; }
double CKaDevice::Place_Angle() { return 0.0; }

void CKaDevice::conf_load() {
  scope_stopwatch trace(trace_name("conf_load"));
  for (auto& entry : slot_map_) entry.second.reset();
  slot_map_.clear();
  const auto self = shared_from_this();
  for (const auto& name : device_layout_sockets(options_get_machine_io_model()))
    if (slot_map_.count(name) == 0) slot_map_[name] = std::make_shared<CSocket>(self, name);
  // Positions are loaded once the map is complete, in a pass of its own; a name the layout lists
  // twice has one socket and is loaded once.
  for (auto& entry : slot_map_) entry.second->load_from_db();
}

std::shared_ptr<CKaClamp> CKaDevice::held_clamp() {
  std::lock_guard<std::mutex> lock(clamp_mutex_);
  // The mutex covers just this copy. The shared pointer returned keeps the clamp alive while the
  // caller uses it, even if the device lets go of its own reference during a wait.
  return clamp_.lock();
}

bool CKaDevice::forget_ready_unless_running() {
  if (GetDeviceStatus() == DEVICE_RUNNING) return false;
  std::lock_guard<std::mutex> lock(ready_mutex_);
  ready_map_.clear();
  ready_ = true;
  return true;
}

void CKaDevice::Begin() {
  each_socket([](CSocket& s) {
    s.hunger_reset();
    s.set_state(0);
  });
  // With a run going this returns before the clamp is touched, although the sockets above are
  // already reset.
  if (!forget_ready_unless_running()) return;
  if (IsUsed()) __clamp_on__();
}

void CKaDevice::End() {
  each_socket([](CSocket& s) { s.hunger_reset(); });
  if (!forget_ready_unless_running()) return;
  if (options_get_automatic_economic()) __clamp_off__();
}

void CKaDevice::Reset() {
  SetDeviceStatus(DEVICE_READY);
  each_socket([](CSocket& s) { s.clear(); });
  CKio::Reset();
}

int CKaDevice::BeginPick() { return 0; }
int CKaDevice::BeginCellPick(int, const std::string&) { return 0; }
int CKaDevice::EndCellPick(int, const std::string&) { return 0; }
int CKaDevice::AfterCellPick(int, const std::string&) { return 0; }
// Goes through the virtual EndPlace, so a variant that overrides EndPlace changes the end of
// picking too.
int CKaDevice::EndPick() { return EndPlace(); }

int CKaDevice::Remnant() {
  int n = 0;
  each_socket([&n](CSocket& s) {
    if (s.Payload()) ++n;
  });
  return n;
}

int CKaDevice::BeginPlace() { return 0; }

int CKaDevice::BeginCellPlace(int nozzle, const std::string& slot_name) {
  // A clamp that does not come on raises here, so the base operation is not reached and the cell
  // is not begun.
  __clamp_on_and_wait__();
  return CKio::BeginCellPlace(nozzle, slot_name);
}

// The clamp stays on between cells; End is what switches it off, and then only with
// automatic_economic.
int CKaDevice::EndCellPlace(int, const std::string&) { return 0; }
int CKaDevice::AfterCellPlace(int, const std::string&) { return 0; }
int CKaDevice::EndPlace() { return 0; }

// ---- Status and description ----------------------------------------------------------------

int CKaDevice::GetDeviceStatus() { return static_cast<int>(status_.get()); }

void CKaDevice::SetDeviceStatus(int value) {
  // Writing under the lock keeps a waiter from missing a change that falls between its test of the
  // status and its wait. The mutex is not recursive, so a caller must not hold it already.
  std::lock_guard<std::mutex> lock(device_status_lock);
  status_.set(value);
  device_status_changed.notify_one();
}

std::string CKaDevice::GetDeviceDescription() {
  return running_get_string(KioTag() + ".description", "nothing special.");
}

void CKaDevice::SetDeviceDescription(const std::string& text) { running_set_string(KioTag() + ".description", text); }

// ---- Clamp ---------------------------------------------------------------------------------

void CKaDevice::OpenTop() {
  scope_stopwatch trace(trace_name("OpenTop"));
  if (auto clamp = held_clamp(); clamp && !clamp->State()) clamp->Switch(true);
}

void CKaDevice::CloseTop() {
  scope_stopwatch trace(trace_name("CloseTop"));
  if (auto clamp = held_clamp(); clamp && clamp->State()) clamp->Switch(false);
}

void CKaDevice::__clamp_off__() {
  if (conf_comizoa_fake()) return;
  if (auto clamp = held_clamp(); clamp && clamp->State()) clamp->Switch(false);
}

void CKaDevice::__clamp_on__() {
  if (conf_comizoa_fake()) return;
  if (auto clamp = held_clamp(); clamp && !clamp->State()) clamp->Switch(true);
}

// Switches at most once and then only watches the state. Returns without a pause when the clamp
// already reads as wanted.
void CKaDevice::wait_clamp(bool on) {
  if (conf_comizoa_fake()) return;
  const auto clamp = held_clamp();
  if (!clamp) return;
  if (clamp->State() != on) clamp->Switch(on);
  // Measured on the clock the pauses see, so that a test clock lets the limit pass.
  const auto switched = sleep_clock_now();
  // Each round pauses, then tests the limit, then reads the state again. With pauses of exactly
  // 100 ms, the 39th ends at 3.9 s and goes on, while the 40th reaches 4.0 s and raises. A pause
  // cut short by the stop ends the wait as a closed device, not as a clamp failure.
  while (clamp->State() != on) {
    if (!sleep_interruptible(kClampPoll, &stop_)) raise_closed();
    if (sleep_clock_now() - switched >= kClampLimit)
      BOTEX_THROW(BE_GENERIC, botex_info_json(translate_text("Failed to wait on clamp: {1}", KioTag())));
  }
}

void CKaDevice::__clamp_off_and_wait__() { wait_clamp(false); }
void CKaDevice::__clamp_on_and_wait__() { wait_clamp(true); }

// ---- Vision, run and script operations -----------------------------------------------------

void CKaDevice::set_vision_readystatus(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> lock(vision_mutex_);
  vision_ready_[key] = value;
}

std::map<std::string, std::string> CKaDevice::get_vision_readystatus() {
  scope_stopwatch trace(trace_name("get_vision_readystatus"));
  std::map<std::string, std::string> out;
  std::lock_guard<std::mutex> lock(vision_mutex_);
  // The swap takes the entries and empties the member under one lock, so an entry is handed out
  // once and one set afterwards waits for the next call.
  out.swap(vision_ready_);
  return out;
}

bool CKaDevice::validate_ords() {
  if (options_get_machine_io_model() == "S4") return false;
  // Looks up without operator[], which would insert an empty slot for a name the layout lacks.
  const auto find = [this](const char* name) -> std::shared_ptr<CSlot> {
    const auto it = slot_map_.find(name);
    return it == slot_map_.end() ? nullptr : it->second;
  };
  const auto s1 = find("S1"), s2 = find("S2"), s3 = find("S3");
  // A layout without these sockets has nothing to check.
  if (!s1 || !s2 || !s3) return false;
  const auto refuse = [this](const char* label, const char* message) {
    BOTEX_THROW(BE_GENERIC, botex_info_json(std::string(label) + " / " + message + KioTag()));
  };
  // The limit is exclusive: S1.y 10.0 and S2.y 10.6 differ by 0.6 and raise, while a difference of
  // exactly 1.0 passes. The first pair too close ends the check.
  if (std::fabs(s1->y() - s2->y()) < 1.0) refuse("S1.y </> S2.y", "Please redo positioning with S1 / S2 @:");
  if (std::fabs(s1->x() - s3->x()) < 1.0) refuse("S1.x </> S2.x", "Please redo positioning with S1 / S2 @:");
  if (std::fabs(s1->x() - s2->x()) < 1.0) refuse("S1.x </> S2.x", "Please do positioning with S1 / S2 @:");
  return false;
}

std::map<std::string, bool> CKaDevice::GetReadyMap() {
  // The caller gets a copy, so it can walk the map while a worker changes the original.
  std::lock_guard<std::mutex> lock(ready_mutex_);
  return ready_map_;
}

void CKaDevice::ResetHunger() {
  each_socket([](CSocket& s) { s.hunger_reset(); });
}

void CKaDevice::sig_flag_update(bool flag) { sig_raise<KIO_SIG>(*this, KS_PLACING, flag ? 1 : 0); }

int CKaDevice::Term() { return 0; }

// Empty slots are passed over, and a device without sockets counts as having no bad one. The
// device pointer itself must not be null.
bool f_device_no_bad_socket(const std::shared_ptr<CKaDevice>& device) {
  // Read in place: looking at the marks raises nothing.
  for (const auto& entry : std::as_const(*device).GetSlotMap())
    if (entry.second && entry.second->IsBad()) return false;
  return true;
}

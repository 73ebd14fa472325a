// The device's workers and its programming cycle: the entry points that start one worker
// thread per long operation (empty check, run, taking up a run), the joins that wait for it
// within its deadline, and the bodies the workers run against the device application.
#include <algorithm>
#include <chrono>
#include <exception>
#include <sstream>

#include <boost/chrono/duration.hpp>
#include <boost/chrono/system_clocks.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/thread/thread.hpp>
#include <fmt/format.h>

#include "config/config.h"
#include "core/botex.h"
#include "core/debug.h"
#include "core/json_utils.h"
#include "core/locale.h"
#include "core/machine_id.h"
#include "core/machine_models.h"
#include "core/message_box.h"
#include "core/utils.h"
#include "device/idevice.h"
#include "device/ka_device.h"
#include "lua/scriptify.h"
#include "media/ka_socket.h"
#include "options/options.h"
#include "records/parcel.h"
#include "records/running.h"
#include "records/session.h"

namespace {

constexpr int64_t kTicksPerMs = 10'000;           // 100-ns ticks
constexpr int64_t kJoinSliceTicks = 100 * kTicksPerMs;

int64_t now_ticks() {
  using namespace std::chrono;
  return duration_cast<duration<int64_t, std::ratio<1, 10'000'000>>>(system_clock::now().time_since_epoch()).count();
}

// A time point as the chrono stream output writes one of a clock counting 100-ns ticks.
std::string ticks_text(int64_t ticks) { return std::to_string(ticks) + " [1/10000000]seconds since Jan 1, 1970"; }

const char* status_name(int status) {
  switch (status) {
    case DEVICE_BAD: return "BAD";
    case DEVICE_RUNNING: return "RUNNING";
    case DEVICE_READY: return "READY";
    case DEVICE_DONE: return "DONE";
    default: return "";
  }
}

// The log text of a ready or ready-to-run answer: the raw entries, those outside the mask
// shown forced to true, and the result.
std::string answer_text(const std::string& first, const char* filtering, const char* arrow,
                        const std::map<std::string, bool>& answer, uint32_t mask) {
  std::ostringstream raw, forced, result;
  uint32_t bit = 1;
  for (const auto& [key, value] : answer) {
    raw << log_quote(key) << " : " << (value ? 1 : 0) << "\n";
    const bool asked = (bit & mask) != 0;
    if (!asked) forced << log_quote(key) << " : " << (value ? 1 : 0) << arrow << 1 << "\n";
    result << log_quote(key) << " : " << ((asked ? value : true) ? 1 : 0) << "\n";
    bit = (bit << 1) | (bit >> 31);
  }
  return first + "\nfiltered from:\n" + raw.str() + filtering + "\n" + forced.str() + "filtered to:\n" + result.str();
}

bool any_false(const std::map<std::string, bool>& answer) {
  return std::any_of(answer.begin(), answer.end(), [](const auto& e) { return !e.second; });
}

bool used_of(const std::map<std::string, bool>& used, const std::string& name) {
  const auto it = used.find(name);
  if (it == used.end()) BOTEX_THROW(BE_GENERIC, botex_info_json("local error;"));
  return it->second;
}

// Joins a worker. A thread cannot join itself: the worker that dropped the device's last
// reference runs the destructor in its last statements, and is let go.
void join_worker(boost::thread& worker) {
  if (!worker.joinable()) return;
  if (worker.get_id() == boost::this_thread::get_id())
    worker.detach();
  else
    worker.join();
}

// The state lock, as every entry point takes it. Whoever holds it may be joining a worker (a
// close on another thread, an entry waiting out a worker's deadline), and a worker books its
// results through the rework hook, which waits for the Lua lock. So a script that calls any
// entry lends the Lua lock first, for as long as the state lock is held: the Lua lock is never
// taken while the state lock is held, and a script never waits for the state lock while it
// holds the Lua lock.
struct state_hold {
  explicit state_hold(std::mutex& state) : lock(state) {}
  const lua_lock_lent lent;
  const std::lock_guard<std::mutex> lock;
};

// An abandoned request ends at libcurl's next progress call, within about a second.
constexpr auto kAbandonedEnd = boost::chrono::milliseconds(3000);

// join_worker by a time point: true once it has ended (or is the caller, let go as there).
bool join_worker_by(boost::thread& worker, boost::chrono::steady_clock::time_point until) {
  if (!worker.joinable()) return true;
  if (worker.get_id() == boost::this_thread::get_id()) {
    worker.detach();
    return true;
  }
  return worker.try_join_until(until);
}

}  // namespace

// Every worker holds its device: the destructor runs on the worker that dropped the last
// reference, or once every worker has let go of it, so the others are ending and their joins
// return at once.
CKaDevice::~CKaDevice() {
  for (const auto& worker : overdue_) join_worker(*worker);
  if (worker_) join_worker(*worker_);
}

void CKaDevice::Halt() {
  int64_t unset = 0;
  halted_at_.compare_exchange_strong(unset, now_ticks());
  stop_.request();
}

std::chrono::milliseconds CKaDevice::close_bound() { return std::chrono::milliseconds(close_bound_ms_.load()); }

void CKaDevice::set_close_bound_for_test(std::chrono::milliseconds bound) { close_bound_ms_ = bound.count(); }

void CKaDevice::Close() {
  // Raised before the state lock is taken: an entry point that holds the lock while it joins a
  // worker, or HWInfo fetching on its caller's thread, ends at once and lets the lock go.
  Halt();
  {
    // Under the state lock, so that no entry point starts a worker meanwhile. No worker
    // takes this lock, so the joins cannot wait on the caller.
    const state_hold lock(state_lock_);
    Halt();
    std::vector<std::shared_ptr<boost::thread>> workers = overdue_;
    if (worker_) workers.push_back(worker_);
    // The stop ends every wait of a worker at once but lets a request in flight run till the
    // bound, counted from the stop: an answer on its way (a run's results) is still booked. Then
    // the requests are abandoned, which ends a worker within about a second; one still running
    // is stuck elsewhere (a script's hook that does not return): it is named, and waited for, as
    // the quit's own bound decides.
    const int64_t bound_ms = close_bound().count();
    const int64_t left_ticks = halted_at_.load() + bound_ms * kTicksPerMs - now_ticks();
    const auto abandon_at =
        boost::chrono::steady_clock::now() + boost::chrono::milliseconds(std::max<int64_t>(0, left_ticks / kTicksPerMs));
    const std::string task = task_name_.empty() ? "" : " (" + task_name_ + ")";
    bool named = false;
    for (const auto& worker : workers) {
      if (!abandon_.requested()) {
        if (join_worker_by(*worker, abandon_at)) continue;
        BOT_LOG(error) << KioTag() << ": a worker" << task << " is still running " << bound_ms
                       << " ms after its stop; its requests to the device application at " << IDevice_ng::peer()
                       << " are abandoned";
        abandon_.request();
      }
      if (join_worker_by(*worker, boost::chrono::steady_clock::now() + kAbandonedEnd)) continue;
      if (!named)
        BOT_LOG(error) << KioTag() << ": a worker" << task
                       << " is still running once its requests were abandoned; waiting for it (a script's hook has "
                          "not returned)";
      named = true;
      join_worker(*worker);
    }
    overdue_.clear();
    if (worker_) {
      BOT_LOG(debug) << "Thread joined at close: " << KioTag();
      worker_.reset();
      forget_worker();
    }
  }
  // A clamp the PLC does not switch is let go of all the same; the failure goes to the release.
  struct let_go {
    CKaDevice& device;
    ~let_go() {
      std::lock_guard<std::mutex> lock(device.clamp_mutex_);
      device.clamp_.reset();
    }
  } letting_go{*this};
  __clamp_off__();
}

int CKaDevice::Open() {
  {
    // A close on another thread may hold the state lock while it joins a worker that waits in
    // the rework hook for the Lua lock: a script opening the device lends it first.
    const state_hold lock(state_lock_);
    stop_.clear();
    abandon_.clear();
    halted_at_ = 0;
  }
  CKio::Open();
  return 0;
}

void CKaDevice::raise_closed() const { idevice_raise_closed(); }

void CKaDevice::stop_point() const {
  if (stop_.requested()) raise_closed();
}

// ---- Deadlines -------------------------------------------------------------------------------

int64_t CKaDevice::ready_deadline_ms() const {
  int64_t ms = conf_device_pincheck_timeout();
  // A model that switches socket clamps waits for both switches inside the check.
  const model_row* row = model_row_of(machine_code());
  if (row != nullptr && row->clamps != clamp_kind::none)
    ms += int64_t{options_get_clamp_off_wait()} + int64_t{options_get_clamp_on_wait()};
  return ms;
}

int64_t CKaDevice::run_deadline_ms() { return int64_t{options_get_automatic_device_maximum_wait()} * 1000; }

// ---- Entry points ----------------------------------------------------------------------------

void CKaDevice::start_worker(worker_body body, const std::string& task, int64_t deadline_ms,
                             const Json::Value& options) {
  auto self = std::static_pointer_cast<CKaDevice>(shared_from_this());
  auto thread = std::make_shared<boost::thread>([holder = std::move(self), body, task, options]() mutable {
    std::shared_ptr<CKaDevice> device = std::move(holder);
    device->guarded_body(body, task, options);
    // May be the last reference: the device then goes here, after its worker lock is free.
    device.reset();
  });
  // A worker still running past its deadline runs on beside the new one; the overdue ones that
  // have ended meanwhile are joined here.
  std::erase_if(overdue_, [](const std::shared_ptr<boost::thread>& old) {
    return !old->joinable() || old->try_join_for(boost::chrono::milliseconds(0));
  });
  if (worker_ && worker_->joinable()) overdue_.push_back(std::move(worker_));
  worker_ = std::move(thread);
  task_name_ = task;
  start_time_ = now_ticks();
  deadline_ = deadline_ms;
}

void CKaDevice::Ready() {
  scope_stopwatch trace(trace_name("Ready"));
  const state_hold lock(state_lock_);
  _join();
  start_worker(worker_body::ready, "Ready", ready_deadline_ms(), Json::Value());
}

void CKaDevice::note_run_session() {
  const auto session = session_current();
  running_set_int(session_key(), session ? session->rowid : -1);
}

void CKaDevice::Run(const Json::Value& options) {
  scope_stopwatch trace(trace_name("Run"));
  const state_hold lock(state_lock_);
  note_run_session();
  SetDeviceStatus(DEVICE_RUNNING);
  sig_raise<KIO_SIG>(*this, KS_STATE);
  _join();
  start_worker(worker_body::run, "Run", run_deadline_ms(), options);
}

void CKaDevice::Run() {
  scope_stopwatch trace(trace_name("Run"));
  const state_hold lock(state_lock_);
  note_run_session();
  SetDeviceStatus(DEVICE_RUNNING);
  sig_raise<KIO_SIG>(*this, KS_STATE);
  _join();
  start_worker(worker_body::run, "Run2", run_deadline_ms(), Json::Value());
}

void CKaDevice::Resume() {
  scope_stopwatch trace(trace_name("Resume"));
  const state_hold lock(state_lock_);
  if (worker_ || GetDeviceStatus() != DEVICE_RUNNING) return;
  start_worker(worker_body::resume, "Resume", run_deadline_ms(), Json::Value());
}

bool CKaDevice::_join() {
  scope_stopwatch trace(trace_name("_join"));
  if (!worker_ || !worker_->joinable()) return true;
  BOT_LOG(debug) << "a thread exists: " << KioTag() << ", with: " << task_name_;
  const int64_t until = start_time_ + deadline_ * kTicksPerMs;
  int64_t remaining = until - now_ticks();
  do {
    const int64_t slice = std::clamp<int64_t>(remaining, 0, kJoinSliceTicks);
    const auto id = worker_->native_handle();
    if (worker_->try_join_for(boost::chrono::microseconds(slice / 10))) {
      BOT_LOG(debug) << fmt::format("Thread joined: {} for {}", static_cast<uint64_t>(id), KioTag());
      worker_.reset();
      forget_worker();
      return true;
    }
    remaining = until - now_ticks();
  } while (remaining > 0);
  BOT_LOG(error) << "a thread timed_out: " << KioTag() << ", with: " << task_name_ << ", start at :"
                 << ticks_text(start_time_) << ", should before :" << ticks_text(until) << ", now :"
                 << ticks_text(now_ticks()) << ", timeout:" << deadline_ << " milliseconds";
  return false;
}

void CKaDevice::forget_worker() {
  task_name_.clear();
  start_time_ = now_ticks();
  deadline_ = 0;
}

bool CKaDevice::Timed_Join() {
  scope_stopwatch trace(trace_name("Timed_Join"));
  const state_hold lock(state_lock_);
  return _join();
}

bool CKaDevice::IsReady() {
  scope_stopwatch trace(trace_name("IsReady"));
  const state_hold lock(state_lock_);
  _join();
  std::lock_guard<std::mutex> ready_lock(ready_mutex_);
  const bool r = ready_;
  ready_ = true;
  return r;
}

bool CKaDevice::HWInfo() {
  scope_stopwatch trace(trace_name("HWInfo"));
  const state_hold lock(state_lock_);
  if (GetDeviceStatus() == DEVICE_RUNNING) return false;
  std::unique_lock<std::mutex> busy(worker_lock_, std::try_to_lock);
  if (!busy.owns_lock()) return false;
  BOT_LOG(debug) << fmt::format("{}, {}", "*locked* hwinfo", KioTag());
  try {
    // Ended at once by a close, which waits for the state lock held here; nothing is lost but
    // the fetch.
    IDevice_ng client(&stop_);
    fetch_usage(client);
  } catch (...) {
    // Logged where it was raised; the usage stays as it was.
  }
  BOT_LOG(debug) << fmt::format("{}, {}", "**locked** hwinfo", KioTag());
  return true;
}

// ---- The worker bodies' guard ----------------------------------------------------------------

void CKaDevice::guarded_body(worker_body body, const std::string& task, const Json::Value& options) {
  try {
    std::unique_lock<std::mutex> busy(worker_lock_, std::try_to_lock);
    if (!busy.owns_lock()) {
      // An earlier worker of this device still runs its body.
      if (body == worker_body::ready) {
        BOT_LOG(error) << KioTag() << task << "thread is still working. report it.";
      } else {
        try {
          BOTEX_THROW(BE_GENERIC, botex_info_json("This is a bug, please redo again."));
        } catch (const botex&) {
          // Raised for its error record only.
        }
      }
      SetDeviceStatus(DEVICE_BAD);
      sig_raise<KIO_SIG>(*this, KS_STATE);
      return;
    }
    static const char* const first[] = {"*locked* ready_", "*locked* run_", "*locked* wait_"};
    static const char* const last[] = {"**locked** ready_", "**locked** run_", "**locked** wait_"};
    const auto index = static_cast<int>(body);
    BOT_LOG(debug) << fmt::format("{}, {}", first[index], KioTag());
    switch (body) {
      case worker_body::ready: Ready_(); break;
      case worker_body::run: Run_(options); break;
      case worker_body::resume: Wait_(); break;
    }
    BOT_LOG(debug) << fmt::format("{}, {}", last[index], KioTag());
  } catch (...) {
    // Only the endings of a failed body can get here (a store that fails while they write);
    // nothing leaves the worker thread.
    BOT_LOG(fatal) << KioTag() << ", worker ended by an error of its own ending";
  }
}

// ---- Programming cycle -----------------------------------------------------------------------

void CKaDevice::end_body_failed(const std::string& description) {
  sig_raise<KIO_SIG>(*this, KS_ABNORMAL);
  SetDeviceDescription(description);
  SetDeviceStatus(DEVICE_BAD);
  sig_raise<KIO_SIG>(*this, KS_STATE);
}

void CKaDevice::__correct__(std::map<std::string, bool>) {
  const std::string name = trace_name("__correct__");
  scope_tracer trace(name.c_str());
  __clamp_on_and_wait__();
  __clamp_off_and_wait__();
}

void CKaDevice::Ready_() {
  const std::string name = trace_name("Ready_");
  scope_tracer trace(name.c_str());
  static const body_endings endings{klog::fatal, " abnormal ready_", false, klog::fatal, " abnormal ready_", " fatal ready_"};
  end_failures([this] { ready_check(); }, endings);
}

void CKaDevice::ready_check() {
  // The used snapshot: the flags as this check begins, handed on to the check itself.
  std::map<std::string, bool> used;
  for (const auto& entry : slot_map_) used[entry.first] = entry.second->IsUsed();
  {
    std::lock_guard<std::mutex> lock(ready_mutex_);
    ready_map_.clear();
    ready_ = false;
  }
  const int32_t skip = options_get_skip_ready_check();
  std::string text = KioTag() + ": hunger\n";
  uint32_t need = 0, bit = 1;
  for (const auto& socket : sockets()) {
    const std::string& name = socket->GetSlotName();
    const bool is_used = used_of(used, name);
    const bool empty = !socket->Payload();
    const int64_t hunger = socket->hunger();
    // Strictly greater, whatever the line says.
    const bool needed = is_used && empty && hunger > skip;
    text += fmt::format("{}:{} used {} inactive {} hunger {} >= skip {} => result {}\n", KioName(), name, is_used,
                        empty, hunger, skip, needed);
    if (needed) need |= bit;
    bit <<= 1;
  }
  BOT_LOG(debug) << KioTag() << " " << text;
  if (need != 0) {
    __clamp_off_and_wait__();
    __ready__(used);
    __clamp_on_and_wait__();
  } else {
    BOT_LOG(debug) << KioName() << ": empty check skipped";
    std::lock_guard<std::mutex> lock(ready_mutex_);
    ready_ = true;
  }
}

void CKaDevice::__ready__(const std::map<std::string, bool>& used) {
  const std::string name = trace_name("__ready__");
  scope_tracer trace(name.c_str());
  sig_raise<KIO_SIG>(*this, KS_STATE, 0, "...");
  const auto all = sockets();
  uint32_t mask = 0, bit = 1;
  for (const auto& socket : all) {
    if (used_of(used, socket->GetSlotName()) && !socket->Payload()) mask |= bit;
    bit <<= 1;
  }
  BOT_LOG(debug) << KioTag() << " is ready? mask: " << mask;
  IDevice_ng client(&stop_, &abandon_);
  const std::map<std::string, bool> answer = client.site_ready(KioTag(), static_cast<int>(mask)).second;
  if (answer.size() != slot_map_.size()) {
    Json::Value payload(Json::objectValue);
    payload["device"] = KioTag();
    payload["info"] = translate_text("fatal error: m.size() != GetSlotMap().size()");
    BOTEX_THROW(BE_DEVICE, payload);
  }
  for (const auto& [key, value] : answer) {
    if (slot_map_.count(key) != 0) continue;
    BOT_LOG(error) << KioTag() << ", " << "key:" << log_quote(key);
    for (const auto& [k, v] : answer) BOT_LOG(error) << KioTag() << ", " << "m:" << log_quote(k) << " : " << v;
    for (const auto& [k, slot] : slot_map_) BOT_LOG(error) << KioTag() << ", " << "mm:" << k << " : " << slot->GetSlotName();
    Json::Value payload(Json::objectValue);
    payload["device"] = KioTag();
    payload["info"] = translate_text("fatal error: some key is not inside slotmap");
    BOTEX_THROW(BE_DEVICE, payload);
  }
  // Sockets that were not asked count as ready.
  std::map<std::string, bool> filtered;
  bit = 1;
  for (const auto& [key, value] : answer) {
    filtered[key] = (bit & mask) != 0 ? value : true;
    bit = (bit << 1) | (bit >> 31);
  }
  BOT_LOG(debug) << KioTag() << " " << log_quote_lines(answer_text(KioTag() + " ready", "filtering", " -> ", answer, mask));
  const auto not_ready = std::count_if(filtered.begin(), filtered.end(), [](const auto& e) { return !e.second; });
  BOT_LOG(debug) << KioTag() << " is ready: " << 0 << "/" << not_ready;
  const bool ready = not_ready == 0;
  {
    std::lock_guard<std::mutex> lock(ready_mutex_);
    for (const auto& [key, value] : filtered) ready_map_[key] = value;
    ready_ = ready;
  }
  BOT_LOG(debug) << KioTag() << " ready: " << (ready ? 1 : 0);
  if (ready)
    for (const auto& socket : all)
      if (used_of(used, socket->GetSlotName()) && !socket->Payload()) socket->hunger_set(0);
  sig_raise<KIO_SIG>(*this, KS_STATE, 0, "....");
}

void CKaDevice::__start__(const Json::Value& options) {
  const std::string name = trace_name("__start__");
  scope_tracer trace(name.c_str());
  sig_raise<KIO_SIG>(*this, KS_STATE, 0, ".");
  const auto all = sockets();
  uint32_t mask = 0, bit = 1;
  for (const auto& socket : all) {
    if (socket->Payload()) mask |= bit;
    bit <<= 1;
  }
  const auto started = boost::posix_time::microsec_clock::universal_time();
  for (const auto& socket : all)
    if (auto parcel = socket->Payload()) parcel->start_at(started);
  for (const auto& socket : all) socket->hunger_incr();

  IDevice_ng client(&stop_, &abandon_);
  std::map<std::string, bool> answer = client.site_ready_to_run(KioTag(), static_cast<int>(mask)).second;
  BOT_LOG(debug) << KioTag() << " " << log_quote_lines(answer_text(KioTag() + " ready_to_run", "filtering:", "->", answer, mask));
  // The whole raw answer counts here, sockets outside the mask included.
  int32_t reruns = std::max<int32_t>(0, options_get_automatic_socket_recorrection());
  while (any_false(answer) && reruns > 0) {
    --reruns;
    __correct__(answer);
    // A device closed during its correction asks no more.
    stop_point();
    BOT_LOG(debug) << KioTag() << ": rerun ready_to_run";
    answer = client.site_ready_to_run(KioTag(), static_cast<int>(mask)).second;
    BOT_LOG(debug) << KioTag() << " "
                   << log_quote_lines(answer_text(KioTag() + " rerun ready_to_run", "filtering:", " -> ", answer, mask));
  }
  sig_raise<KIO_SIG>(*this, KS_STATE, 0, "..");
  // A device closed during its corrections starts no run.
  stop_point();

  const Json::Value reply = client.site_run(KioTag(), 0, static_cast<int>(mask), options).second;
  const auto refuse = [&](const char* info) {
    BOT_LOG(error) << KioTag() << ", " << "raw ack: " << log_quote_lines(json_to_string(reply));
    Json::Value payload(Json::objectValue);
    payload["info"] = translate_text(info, KioTag());
    payload["peer"] = IDevice_ng::peer();
    BOTEX_THROW(BE_NETWORK, payload);
  };
  if (!reply.isObject() || !reply.isMember("ack")) refuse("Failed to run device: {1}, with bad ack! anormal json.");
  if (reply["ack"].asString() != "pass") refuse("Failed to run device: {1}, with bad ack! device is offline?");
}

device_run_record_t CKaDevice::__wait__(const std::string& site) {
  const std::string name = KioTag() + ":__wait__";
  scope_tracer trace(name.c_str());
  const auto t0 = std::chrono::system_clock::now();
  IDevice_ng client(&stop_, &abandon_);
  int status = client.site_status(site).second;
  while (status == DEVICE_RUNNING) {
    const auto limit = std::chrono::seconds(int64_t{options_get_automatic_device_maximum_wait()});
    if (std::chrono::system_clock::now() - t0 > limit)
      BOTEX_THROW(BE_GENERIC, botex_info_json(translate_text("Found timeout with device: {1}.", KioTag())));
    if (!sleep_interruptible(std::chrono::seconds(1), &stop_)) raise_closed();
    status = client.site_status(site).second;
  }
  if (status != DEVICE_DONE) {
    Json::Value payload(Json::objectValue);
    payload["info"] =
        translate_text("Bad status with {1}, it should be DONE, instead of {2}", KioTag(), std::string(status_name(status)));
    payload["peer"] = IDevice_ng::peer();
    BOTEX_THROW(BE_NETWORK, payload);
  }
  device_run_record_t record;
  record.info = client.site_info(site).second;
  BOT_LOG(trace) << site << ", " << 0 << ", " << log_quote_lines(json_to_string(record.info));
  record.completed = now_ticks();
  return record;
}

// What a run and the taking up of a run share once the site is running.
void CKaDevice::finish_run() {
  const device_run_record_t record = __wait__(KioTag());
  if (options_get_auto_fetch_usage_info()) __usage__();
  __clamp_on_and_wait__();
  __book__(record);
  SetDeviceStatus(DEVICE_DONE);
  sig_raise<KIO_SIG>(*this, KS_STATE);
}

void CKaDevice::Run_(const Json::Value& options) {
  const std::string name = trace_name("Run_");
  scope_tracer trace(name.c_str());
  static const body_endings endings{klog::error, " abnormal run_: ", true, klog::error, ", abnormal run_", ", fatal run_"};
  end_failures(
      [&] {
        __clamp_off_and_wait__();
        __start__(options);
        finish_run();
      },
      endings);
}

void CKaDevice::Wait_() {
  const std::string name = trace_name("Wait_");
  scope_tracer trace(name.c_str());
  static const body_endings endings{klog::error, ", abnormal wait_", false, klog::error, ", abnormal wait_", ", fatal wait_"};
  end_failures([this] { finish_run(); }, endings);
}

// Every failure ends the body the same way, whatever its type; only the log records differ.
// Nothing ends the process: the error box never waits, and the worker lives on to its end.
void CKaDevice::end_failures(const std::function<void()>& body, const body_endings& endings) {
  try {
    body();
  } catch (const botex& e) {
    if (klog::enabled(endings.botex_level)) {
      klog::record rec(endings.botex_level, __FILE__, __LINE__);
      rec.stream() << KioTag() << endings.botex_log;
      if (endings.botex_json) rec.stream() << log_quote_lines(botex_to_json_text(e));
    }
    end_body_failed(botex_text(e));
  } catch (const std::exception& e) {
    if (klog::enabled(endings.std_level)) klog::record(endings.std_level, __FILE__, __LINE__).stream() << KioTag() << endings.std_log;
    message_box_error("std/c++ failure.", utf8_to_ansi(e.what()));
    end_body_failed(e.what());
  } catch (...) {
    const std::string text = KioTag() + endings.fatal_log;
    BOT_LOG(fatal) << text;
    end_body_failed(text);
  }
}

#pragma once
// A programmer site ("A1" .. "D2"): up to eight sockets that the device application
// programs together. To the head and the production run a site is a medium whose slots are
// its sockets (named by the socket layout in force); beside that it keeps a status and a
// description in the running-state store, switches its socket clamp, books the results of a
// run into the records and keeps the adapter usage the device application reports. The
// machine instance makes one device per site with the site's clamp and holds it by a
// shared pointer; the production run, the action API and Lua scripts drive it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/signals2/signal.hpp>
#include <json/value.h>

#include "core/sleep.h"
#include "media/kio.h"
#include "records/running.h"

class IDevice_ng;

class CKaClamp;
class CSocket;
namespace boost {
class thread;
}

enum DEVICE_STATUS : int32_t {
  DEVICE_BAD = 0,      // the last worker failed
  DEVICE_RUNNING = 1,  // a programming run was started and has not ended
  DEVICE_READY = 2,    // idle; also what a device reads when nothing is stored
  DEVICE_DONE = 3,     // the last run completed and its results are booked
};

// Every status write of every device is made under this lock and wakes one waiter of the
// condition; the production run tests its devices under the lock and waits on the condition
// while all of them are busy.
extern std::mutex device_status_lock;
extern std::condition_variable device_status_changed;

// Raised (on a thread of the shared I/O service) around a machine connect: begin before the
// device application is asked, end once its project is made. The API's start-up connects
// their listeners.
extern boost::signals2::signal<void()> sig_contact_begin;
extern boost::signals2::signal<void()> sig_contact_end;

// One programmer adapter as the device application reports it.
struct adapter_usage_t {
  std::string adapter;
  // The adapter's "life" times 10000; 64 bits, so a large life cannot overflow.
  int64_t limit = 0;
  std::vector<int32_t> used;
};

// The adapter usage of a site: its module and its adapters in the order reported.
struct device_usage_t {
  std::string module;
  std::vector<adapter_usage_t> adapters;
};

// What a finished run leaves to book: the operation information (one member per socket
// name holding its result code) and when it arrived, in 100-ns ticks since 1970-01-01 UTC.
struct device_run_record_t {
  Json::Value info;
  int64_t completed = 0;
};

class CKaDevice : public CKio {
 public:
  // name is the site name, used as both medium name and tag; clamp may be empty.
  CKaDevice(const std::string& name, const std::shared_ptr<CKaClamp>& clamp);

  // ---- Medium operations ----------------------------------------------------------------
  ~CKaDevice() override;
  double z_limit() override;
  double z_place_wait() override;
  double z_pick_wait() override;
  double z_place_gap() override;
  double z_pick_gap() override;
  double Pick_Angle() override;
  double Place_Angle() override;
  // Replaces the sockets by those of the layout machine_io_model (none for a layout not in
  // the table) and loads their positions. The device must be held by a shared pointer.
  void conf_load() override;
  // Lowers the stop that the last Close raised, so that workers may run again.
  int Open() override;
  // Raises the device's stop (see Halt), joins every worker, then switches the clamp off and lets
  // go of it. A worker still running close_bound after the stop has its requests to the device
  // application abandoned, which ends them with the failure "device closed."; both that and a
  // worker still running after it (in a script's hook) are named in error records, and the
  // worker is waited for.
  void Close() override;
  // Raises the stop that Close raises, without waiting: it ends every wait of the workers (the
  // status poll, the clamp waits, the corrections, a wait for another's request) with the
  // failure "device closed.", and starts close_bound for a request in flight. The release
  // halts every site before it closes them, so that their bounds run together.
  void Halt();
  // Long enough for an answer on its way (the results of a run that ended during the quit),
  // short enough that the quit's 30 s take the release of sites whose application is silent.
  static std::chrono::milliseconds close_bound();
  // Test hook the program never uses: a shorter bound than the 15 s.
  static void set_close_bound_for_test(std::chrono::milliseconds bound);
  // Resets hunger and socket states; unless a run is going, clears the ready map and
  // switches the clamp on for a device in use.
  void Begin() override;
  // Resets hunger; unless a run is going, clears the ready map and switches the clamp off
  // when automatic_economic is on.
  void End() override;
  // Status READY, every socket emptied and its counts zeroed, then the medium reset.
  void Reset() override;
  int BeginPick() override;
  int BeginCellPick(int nozzle, const std::string& slot_name) override;
  int EndCellPick(int nozzle, const std::string& slot_name) override;
  int AfterCellPick(int nozzle, const std::string& slot_name) override;
  int EndPick() override;
  // The sockets that hold a chip.
  int Remnant() override;
  int BeginPlace() override;
  // Switches the clamp on and waits for it before the head places.
  int BeginCellPlace(int nozzle, const std::string& slot_name) override;
  int EndCellPlace(int nozzle, const std::string& slot_name) override;
  int AfterCellPlace(int nozzle, const std::string& slot_name) override;
  int EndPlace() override;
  // The socket corrections between two ready-to-run checks (the model variant replaces it).
  virtual void __correct__(std::map<std::string, bool> ready);
  // The body of the Ready worker.
  virtual void Ready_();

  // ---- Status and description (any thread) -----------------------------------------------
  int GetDeviceStatus();
  void SetDeviceStatus(int value);
  std::string GetDeviceDescription();
  void SetDeviceDescription(const std::string& text);

  // ---- Clamp ------------------------------------------------------------------------------
  // Switch the clamp on / off when it reads otherwise, without waiting; also on the
  // simulated card.
  void OpenTop();
  void CloseTop();
  // Nothing on the simulated card or without a clamp. The waiting forms poll every 100 ms
  // and give up 4 s after the switch, or at once when the device is closed.
  void __clamp_off__();
  void __clamp_on__();
  void __clamp_off_and_wait__();
  void __clamp_on_and_wait__();

  // ---- For the vision check, the production run and scripts ------------------------------
  void set_vision_readystatus(const std::string& key, const std::string& value);
  // The entries, leaving the map empty.
  std::map<std::string, std::string> get_vision_readystatus();
  // The S1 / S2 / S3 position check: raises BE_GENERIC on positions too close; false
  // otherwise, also for "S4" and for a layout without those sockets.
  bool validate_ords();
  std::map<std::string, bool> GetReadyMap();
  void ResetHunger();
  // Raises KS_PLACING with 1 or 0.
  void sig_flag_update(bool flag);
  // Nothing to terminate: the device application keeps running.
  int Term();

  // ---- Machine connect ---------------------------------------------------------------------
  // Adopts the device application's configuration: the layout and label options, and a new
  // current project. Every failure raises.
  static int Connect();

  // ---- Results and adapter usage -----------------------------------------------------------
  // Books each socket's code into the histograms, the chips' results and end times.
  void __book__(const device_run_record_t& record);
  // Fetches the site's adapter usage from the device application and keeps it.
  void __usage__();
  // A copy of the kept usage, empty until the first fetch of an object.
  std::optional<device_usage_t> usage();

  // ---- Workers (any thread) -----------------------------------------------------------------
  // Each entry point joins the previous worker within its deadline (Resume: starts only when
  // none is held), starts a thread for one body and returns; the outcome shows in the status,
  // the description, the ready flag and map and the device events. Every entry point here and
  // Open and Close lend the Lua lock of a script that calls them while they wait for the
  // device's state lock and hold it.
  void Ready();
  void Run(const Json::Value& options);
  void Run();
  void Resume();
  // The ready flag as the last empty check left it (joins first), then sets it again.
  bool IsReady();
  // True when no worker is held or it ended within its deadline.
  bool Timed_Join();
  // Fetches the adapter usage on the caller's thread unless a run is going or a body runs;
  // true when the fetch was run, whatever its outcome.
  bool HWInfo();

  // ---- Programming cycle (on the worker thread) ---------------------------------------------
  // The bodies end every failure themselves: event 8, the description, status 0, event 0.
  void Run_(const Json::Value& options);
  void Wait_();
  // The empty check of the used empty sockets; used is the used snapshot of Ready_.
  void __ready__(const std::map<std::string, bool>& used);
  // Ready-to-run with corrections, then the run request for the occupied sockets.
  void __start__(const Json::Value& options);
  // Polls the site until its run is over and returns what there is to book; a Close ends the
  // wait at once with the failure "device closed.".
  device_run_record_t __wait__(const std::string& site);

  // The sockets in name order.
  std::vector<std::shared_ptr<CSocket>> sockets() const;

 protected:
  // Joins the worker within what is left of its deadline, in slices of at most 100 ms; true
  // when none is held or it ended. The caller holds the state lock.
  bool _join();
  // Forgets the joined worker's task and deadline. The caller holds the state lock.
  void forget_worker();
  // The failure of a worker whose device is closed: "device closed.", as a time-out ends.
  [[noreturn]] void raise_closed() const;
  // Raises that failure once the device is closed.
  void stop_point() const;
  // The clamp while the machine still has it (empty without one or after Close).
  std::shared_ptr<CKaClamp> held_clamp();

  // Walks the sockets in name order.
  template <typename F>
  void each_socket(F&& f) const {
    for (const auto& s : sockets()) f(*s);
  }
  std::string trace_name(const char* operation) const;
  // The status in the running state, its key built once: the run asks for it many times a step.
  const running_int_slot status_;
  // Unless a run is going (status 1): empties the ready map and sets the ready flag; false
  // when a run is going.
  bool forget_ready_unless_running();
  void wait_clamp(bool on);

  // Worker machinery: which body a worker runs, its deadline, starting it (the caller holds
  // the state lock) and the body's guard on the worker thread.
  enum class worker_body { ready, run, resume };
  int64_t ready_deadline_ms() const;
  static int64_t run_deadline_ms();
  void start_worker(worker_body body, const std::string& task, int64_t deadline_ms, const Json::Value& options);
  void guarded_body(worker_body body, const std::string& task, const Json::Value& options);
  // The end of a failed body: event 8, the description, status 0, event 0.
  void end_body_failed(const std::string& description);
  // The log records of a body's failures: a botex (its JSON text after the log text when
  // botex_json), a standard exception, and an exception of any other type (also the
  // description then).
  struct body_endings {
    int botex_level;
    const char* botex_log;
    bool botex_json;
    int std_level;
    const char* std_log;
    const char* fatal_log;
  };
  void end_failures(const std::function<void()>& body, const body_endings& endings);
  void finish_run();
  void ready_check();
  // The running key of the session a programming run started under, and its setting by Run:
  // the results are booked there, also when they come after the production run that started
  // it (or after a restart, when Resume takes the run up).
  std::string session_key() const { return KioTag() + ".session"; }
  void note_run_session();

  std::shared_ptr<boost::thread> worker_;
  // Workers whose join gave up at their deadline and that a newer worker replaced: they run on
  // and are joined once they have ended, at the latest by Close (never detached).
  std::vector<std::shared_ptr<boost::thread>> overdue_;
  // Raised by Halt and Close, lowered by Open; every wait of a worker watches it.
  stop_flag stop_;
  // Raised by Close once close_bound has passed since the stop: ends the workers' requests.
  stop_flag abandon_;
  // When the stop was first raised since the last Open, in 100-ns ticks; 0 while it is down.
  std::atomic<int64_t> halted_at_{0};
  static inline std::atomic<int64_t> close_bound_ms_{15'000};
  void fetch_usage(IDevice_ng& client);
  // Guarded by clamp_mutex_, held only to copy or reset it: the state lock is held across
  // joins, and the worker itself reaches the clamp.
  std::weak_ptr<CKaClamp> clamp_;
  std::mutex clamp_mutex_;
  std::optional<device_usage_t> usage_;
  bool ready_ = true;
  std::map<std::string, bool> ready_map_;
  std::mutex worker_lock_;
  std::mutex state_lock_;
  std::map<std::string, std::string> vision_ready_;
  std::string task_name_;
  int64_t start_time_ = 0;  // 100-ns ticks since 1970-01-01 UTC
  int64_t deadline_ = 0;    // milliseconds from start_time_

  // Guards ready_ and ready_map_ (the worker writes them, the run reads them).
  std::mutex ready_mutex_;
  // Guards vision_ready_ for scripts on other threads.
  std::mutex vision_mutex_;
  // Guards usage_: the query thread reads it while a worker may replace it.
  mutable std::mutex usage_mutex_;
};

// True when no socket of the device carries its bad mark.
bool f_device_no_bad_socket(const std::shared_ptr<CKaDevice>& device);

// The device's adapter usage as {"module", "adapters": [{"adapter", "limit", "used"}]}, or
// null while it has none.
Json::Value device_usage_json(const std::shared_ptr<CKaDevice>& device);

#pragma once
// A programmer site ("A1" .. "D2"): up to eight sockets that the device application
// programs together. To the head and the production run a site is a medium whose slots are
// its sockets (named by the socket layout in force); beside that it keeps a status and a
// description in the running-state store, switches its socket clamp, books the results of a
// run into the records and keeps the adapter usage the device application reports. The
// machine instance makes one device per site with the site's clamp and holds it by a
// shared pointer; the production run, the action API and Lua scripts drive it.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/signals2/signal.hpp>
#include <json/value.h>

#include "media/kio.h"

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
  int Open() override;
  // Joins the worker, switches the clamp off and lets go of it.
  void Close() override;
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
  // and give up 4 s after the switch.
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

  // The sockets in name order.
  std::vector<std::shared_ptr<CSocket>> sockets() const;

 protected:
  // Joins the worker within its deadline; true when none is held or it ended. (Placeholder
  // until the workers come: none is ever started.)
  bool _join();

  // Walks the sockets in name order.
  template <typename F>
  void each_socket(F&& f) const {
    for (const auto& s : sockets()) f(*s);
  }
  std::string trace_name(const char* operation) const;
  // Unless a run is going (status 1): empties the ready map and sets the ready flag; false
  // when a run is going.
  bool forget_ready_unless_running();
  void wait_clamp(bool on);

  std::shared_ptr<boost::thread> worker_;
  std::weak_ptr<CKaClamp> clamp_;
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

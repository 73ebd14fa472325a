#pragma once
// The client of the device application: the separate program that drives the programmers and
// answers JSON over HTTP. Every operation of `IDevice_ng` is one blocking GET on the base
// address (configuration ksng_uri + "/api/v1/json/"), read into the shape its callers need;
// every transport or HTTP failure raises a `botex` BE_NETWORK. The programmer devices, their
// workers, the action API, the run engine and its calibration make one client per use.
//
// Two process-wide tables belong to this module: one mutex per scope (a site name, or "global"
// for the application as a whole) that serialises the exchanges of that scope, and the site
// timing tables that record when each timed site exchange began, got its turn and ended. Both
// live until the process ends and are never destroyed, because a device worker left running
// past its deadline may still use them while the program exits.
//
// A device hands its client two flags: a stop that ends the client's wait for its scope, and a
// flag that ends its request in flight (a silent application holds one for up to the transfer
// limit), each with the failure "device closed.". A device's close raises the stop at once and
// the second only after a bound, so that an answer on its way is still booked while a silent
// application cannot hold the close.
//
// libcurl's global initialisation must have run before the first client is made.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "core/remote_query.h"

class stop_flag;

class IDevice_ng {
 public:
  IDevice_ng();
  // A client that gives up once `stop` is raised (see above), its request in flight too; the
  // flag outlives the client.
  explicit IDevice_ng(const stop_flag* stop);
  // One that waits for its scope until `stop`, and for its request until `abandon`.
  IDevice_ng(const stop_flag* stop, const stop_flag* abandon);
  virtual ~IDevice_ng();
  IDevice_ng(const IDevice_ng&) = delete;
  IDevice_ng& operator=(const IDevice_ng&) = delete;

  // The base address: conf ksng_uri followed by "/api/v1/json/".
  static std::string peer();

  // "device/conf" ("global"): every member as text, "mode" translated ("GANG-4" -> "M4"), the
  // value sent kept as "mode_raw". info() is the same under its own trace scope.
  std::pair<int, std::map<std::string, std::string>> conf();
  std::pair<int, std::map<std::string, std::string>> info();
  // "device/hwinfo" and "device/<site>/hwinfo", both "global": the reply whole.
  std::pair<int, Json::Value> hardware_info();
  std::pair<int, Json::Value> hardware_info(const std::string& site);
  // "device/<site>/opinfo/": the per-socket result codes, "SKT<n>" re-keyed to "M<n>".
  std::pair<int, Json::Value> site_info(const std::string& site);
  // "device/<site>/ready?mask=<mask>" and ".../ready_to_run?mask=<mask>": socket -> ready.
  std::pair<int, std::map<std::string, bool>> site_ready(const std::string& site, int mask);
  std::pair<int, std::map<std::string, bool>> site_ready_to_run(const std::string& site, int mask);
  // "device/<site>/run/<op>?mask=<mask>&embed=0": the reply whole. The option is not sent.
  std::pair<int, Json::Value> site_run(const std::string& site, int op, int mask, const Json::Value& option);
  // "device/<site>/status/": 0 BAD, 1 RUNNING, 2 READY, 3 DONE (0 when absent).
  std::pair<int, int> site_status(const std::string& site);
  // "device/<site>/term": 0 when "ack" is "pass", -1 otherwise.
  std::pair<int, int> site_term(const std::string& site);
  // "device/valid" ("global"): the reply whole.
  std::pair<int, Json::Value> valid();

  // The one exchange under every operation: code 0 and the body of a 200 reply; anything else
  // raises BE_NETWORK ("device closed." once the client's abandon flag ends it). Takes no lock: the
  // calling operation holds its scope's mutex.
  std::pair<int, std::string> query(const std::string& url);
  const stop_flag* stop() const { return stop_; }

  // Test hooks the program never uses: a shorter transfer limit than the 100 s, and a client
  // whose handle is gone.
  void set_transfer_limit_for_test(long seconds) { transfer_limit_s_ = seconds; }
  void drop_handle_for_test() { handle_.reset(); }

 private:
  remote_handle handle_;
  long transfer_limit_s_ = 100;
  const stop_flag* stop_ = nullptr;
  const stop_flag* abandon_ = nullptr;
};

// The failure of a device's work ended by its close: BE_GENERIC "device closed.".
[[noreturn]] void idevice_raise_closed();

// Reads a reply body as JSON; a text that is not JSON is logged at fatal ("bad json: ") and
// read as null.
Json::Value idevice_parse_json(const std::string& body);

// The path segment of a site name: everything but letters, digits, "-", ".", "_" and "~"
// percent-encoded, and the names "." and ".." fully encoded so that no URL handling takes them
// for dot segments.
std::string idevice_site_segment(const std::string& site);

// A scope's lock (Lockable, as a mutex). A client with a stop waits for it until the stop is
// raised, so that a close ends a wait behind another's silent request. A flag under a plain
// mutex and a condition, not a timed mutex: the thread sanitizer does not see a timed mutex's
// timed lock and reports its unlock as a fault. A release wakes one waiter, not all (every
// device and the API may wait on "global"); a waiter that leaves on its stop passes that wake on.
class idevice_scope_lock {
 public:
  void lock();
  bool try_lock();
  void unlock();
  // Takes the lock, or raises "device closed." once `stop` is raised while it waits.
  void lock_unless(const stop_flag& stop);

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  bool held_ = false;
};

// One lock per scope, made on first use and never removed.
class idevice_scope_table {
 public:
  idevice_scope_lock& find(const std::string& scope);

 private:
  std::mutex lock_;
  std::map<std::string, std::unique_ptr<idevice_scope_lock>> mutexes_;
};
idevice_scope_table& idevice_scope_mutexes();

// One timing sample, milliseconds since the epoch by the system clock, in this order.
struct idevice_sample {
  int64_t done = 0;     // the exchange returned, before the reply is read
  int64_t locked = 0;   // the operation held its scope's mutex
  int64_t entered = 0;  // the operation began, before it waited
};
using idevice_timing_table = std::map<std::string, std::vector<idevice_sample>>;

// The timing tables of the timed operations, under the labels "site_status", "site_info",
// "site_run", "site_ready" and "site_ready_to_run", each site name -> samples, oldest first.
// Each list keeps the latest kept_per_site samples: a site is polled every second while it
// programs, and a list that grew for the life of the process would cost memory with every
// chip (and the dump at the release a log record of megabytes). Readers get copies taken under
// the tables' lock.
class idevice_timings {
 public:
  static constexpr size_t kept_per_site = 1000;
  static const std::vector<std::string>& labels();
  void append(const std::string& label, const std::string& site, const idevice_sample& sample);
  idevice_timing_table copy(const std::string& label) const;
  std::map<std::string, idevice_timing_table> copy_all() const;

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::map<std::string, std::deque<idevice_sample>>> tables_;
};
idevice_timings& idevice_site_timings();

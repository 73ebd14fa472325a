#pragma once
// The PLC link of the tq03 model: single-byte relay codes to the clamp PLC over a serial
// line, and the PLC's answers published on sig_data for the clamps to follow.
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>

#include <boost/core/noncopyable.hpp>
#include <boost/signals2/signal.hpp>

#include "core/shared_slot.h"

class CallbackAsyncSerial;

class CFP0R : boost::noncopyable {
 public:
  // Every chunk received from the PLC, on the port's reader thread.
  boost::signals2::signal<void(const char* bytes, unsigned count)> sig_data;

  virtual void Write(const char* bytes, size_t count) = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual ~CFP0R();
};

// Stands in when the PLC is not mounted: writes vanish and nothing is ever received.
class CFakeFP0R : public CFP0R {
 public:
  void Write(const char* bytes, size_t count) override;
  void Start() override;
  void Stop() override;
};

class CRealFP0R : public CFP0R {
 public:
  CRealFP0R();
  ~CRealFP0R() override;
  void Write(const char* bytes, size_t count) override;
  void Start() override;
  void Stop() override;

 private:
  void OnRead(const char* bytes, size_t count);

  // Taken by a write for its use; Stop takes it away without waiting for a write in progress,
  // whose Close then ends that write.
  shared_slot<CallbackAsyncSerial> port_;
  std::chrono::steady_clock::time_point last_write_;
  std::chrono::microseconds idle_gap_{std::chrono::seconds(1)};
  // Serialises writes and their pacing.
  std::mutex write_mutex_;
};

// The tq03 PLC link, an entry of the part registry kept here, where the relay clamps reach it;
// empty outside the boot's PLC start-up and shut-down. Device threads take copies while the
// shut-down empties it.
std::shared_ptr<CFP0R> ka_fp0r();
void ka_fp0r_set(std::shared_ptr<CFP0R> link);

// Bootstrap and shutdown of the tq03 model.
void fp0r_create_for_tq03();
void fp0r_destroy_for_tq03();

#pragma once
// Socket clamps of the programmer sites: switching one on opens the tops of its sockets,
// switching it off closes them; callers Wait for the mechanics to settle after a switch.
// A clamp carries the part event signal like every machine part, but raises no events.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include <boost/core/noncopyable.hpp>

#include "core/back_end.h"

class CKaClamp : public CBackEnd<int>, private boost::noncopyable {
 public:
  explicit CKaClamp(const std::string& name) : name_(name) {}
  virtual ~CKaClamp();
  // Attach to the clamp's source of state.
  virtual int Connect();
  virtual int Disconnect() = 0;
  // True when the clamp is on.
  virtual bool State() = 0;
  // Returns once the clamp has settled: by default the settle time of the last switch
  // (Settle) has run out. Returns at once when the quit is raised.
  virtual void Wait();
  virtual void Switch(bool on) = 0;

  const std::string& Name() const { return name_; }

 protected:
  // A switch to `on` has just been made: the mechanics settle for the on or off wait from now.
  void Settle(bool on);

  std::string name_;
  // When the last switch has settled, on the clock of the program's pause; one value, so that
  // a reader on another thread never pairs one switch's time with another's wait.
  std::atomic<std::chrono::steady_clock::time_point> settled_at_{std::chrono::steady_clock::now()};
};

// Relay index of each clamp on the tq03 PLC (Clamp_A1 1, Clamp_B1 2, ... Clamp_D2 8).
const std::map<std::string, int>& ka_clamp_index();
// The relay index of a clamp; 0 for a name without one. Inserts nothing: clamps are made on
// several threads.
int ka_clamp_index_of(const std::string& name);

// Settle times in milliseconds after switching a clamp on or off: the machine-wide options
// clamp_on_wait and clamp_off_wait, read at each switch.
int64_t ka_clamp_on_wait();
int64_t ka_clamp_off_wait();

#pragma once
// tq05-family clamp: switched by a text command through the PLC command service.
#include <chrono>
#include <functional>

#include "motion/ka_clamp.h"

class CKaClamp_05 : public CKaClamp {
 public:
  explicit CKaClamp_05(const std::string& name);
  int Connect() override;
  int Disconnect() override;
  bool State() override;
  void Wait() override;
  void Switch(bool on) override;

 private:
  bool state_ = false;
  std::chrono::steady_clock::time_point last_switch_;
  int64_t settle_ms_ = 0;
  std::function<bool(bool)> switcher;
};

#pragma once
// tq05-family clamp: switched by a text command through the PLC command service.
#include <atomic>
#include <functional>

#include "motion/ka_clamp.h"

class CKaClamp_05 : public CKaClamp {
 public:
  explicit CKaClamp_05(const std::string& name);
  int Connect() override;
  int Disconnect() override;
  bool State() override;
  void Switch(bool on) override;

 private:
  // Switched by device workers while the interface and the API read it.
  std::atomic<bool> state_{false};
  std::function<bool(bool)> switcher;
};

#pragma once
// tq05-family clamp: switched by a text command through the PLC command service.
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
  bool state_ = false;
  std::function<bool(bool)> switcher;
};

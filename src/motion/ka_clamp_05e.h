#pragma once
// tq05e clamp: one digital output of the motion card; its state is the output read back.
#include <cstdint>
#include <functional>

#include "motion/ka_clamp.h"

class CKaClamp_05e : public CKaClamp {
 public:
  explicit CKaClamp_05e(const std::string& name);
  int Connect() override;
  int Disconnect() override;
  bool State() override;
  void Switch(bool on) override;

 private:
  // Bound to the clamp's output channel; empty for a clamp without one.
  std::function<int32_t(int32_t)> put_;
  std::function<int32_t(int32_t*)> get_;
};

#pragma once
// tq03 clamp: switched by one-byte relay codes through the PLC link; its state follows
// the codes the PLC sends back.
#include <memory>
#include <mutex>

#include <boost/signals2/connection.hpp>

#include "motion/ka_clamp.h"

class CKaClamp_03 : public CKaClamp, public std::enable_shared_from_this<CKaClamp_03> {
 public:
  explicit CKaClamp_03(const std::string& name);
  ~CKaClamp_03() override;
  int Connect() override;
  int Disconnect() override;
  bool State() override;
  void Wait() override;
  void Switch(bool on) override;

  // Codes received from the PLC, on the port's reader thread.
  void OnData(const char* bytes, unsigned count);

 private:
  int index_;
  std::mutex mutex_;
  bool state_ = false;
  boost::signals2::connection connection_;
};

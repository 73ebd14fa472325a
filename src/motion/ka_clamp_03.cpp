#include "motion/ka_clamp_03.h"

#include <chrono>
#include <stdexcept>

#include <fmt/format.h>

#include "core/sleep.h"
#include "motion/fp0r.h"

namespace {
constexpr unsigned char all_on = 9;
constexpr unsigned char all_off = 10;
}  // namespace

CKaClamp_03::CKaClamp_03(const std::string& name) : CKaClamp(name), index_(ka_clamp_index_of(name)) {}

CKaClamp_03::~CKaClamp_03() { connection_.disconnect(); }

int CKaClamp_03::Connect() {
  connection_.disconnect();
  if (auto link = ka_fp0r()) {
    using slot_t = boost::signals2::signal<void(const char*, unsigned)>::slot_type;
    // Tracking the clamp keeps it alive through a delivery on the reader thread.
    connection_ = link->sig_data.connect(
        slot_t([this](const char* bytes, unsigned count) { OnData(bytes, count); }).track_foreign(weak_from_this()));
  }
  return 0;
}

int CKaClamp_03::Disconnect() {
  connection_.disconnect();
  return 0;
}

bool CKaClamp_03::State() {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

void CKaClamp_03::Wait() {
  // A fixed second after any switch; the lock stays free meanwhile for the PLC's reports,
  // and the quit ends the pause.
  sleep_interruptible(std::chrono::seconds(1), &quit_stop());
}

void CKaClamp_03::Switch(bool on) {
  const int code = on ? index_ : index_ + 10;
  if (code == 0 || code > 18) throw std::runtime_error(fmt::format("wired value ({})", code));
  const char byte = static_cast<char>(code);
  if (auto link = ka_fp0r()) link->Write(&byte, 1);
}

void CKaClamp_03::OnData(const char* bytes, unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    const int b = static_cast<unsigned char>(bytes[i]);
    std::lock_guard<std::mutex> lock(mutex_);
    if (b == index_ || b == all_on)
      state_ = true;
    else if (b == index_ + 10 || b == all_off)
      state_ = false;
  }
}

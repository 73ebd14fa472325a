#include "media/kio.h"

CSlotFactory::~CSlotFactory() {
  // Every slot pointer is released before the map itself is cleared.
  for (auto& entry : slot_map_) entry.second.reset();
  slot_map_.clear();
}

CKio::CKio(const std::string& name, const std::string& tag) : name_(name), tag_(tag) {}

CKio::~CKio() = default;

void CKio::sig_slot_update(const std::string& slot_name, SLOT_SIG code) { sig_raise(*this, KS_SLOT, code, slot_name); }

#include "media/holder.h"

#include <fmt/format.h>

#include "core/botex.h"
#include "records/parcel.h"

CHolder::CHolder(const std::string& holder_name)
    : holder_name_(holder_name),
      payload_key_(holder_name + ".payload"),
      last_payload_key_(holder_name + ".last_payload") {}

CHolder::~CHolder() = default;

const running_int_place& CHolder::payload_place() const {
  if (!payload_found_.load(std::memory_order_acquire)) {
    // A failed first look (the records not open yet) is tried again at the next use.
    std::lock_guard<std::mutex> lock(payload_find_mutex_);
    if (!payload_place_) payload_place_.emplace(running_int_find(payload_key_, -1));
    payload_found_.store(true, std::memory_order_release);
  }
  return *payload_place_;
}

int64_t CHolder::held_id() const { return payload_place().get(); }

void CHolder::Load(int64_t id) {
  const int64_t held = held_id();
  if (held != -1)
    BOTEX_THROW(BE_GENERIC, botex_info_json(fmt::format("holder({}) with name ({}) contains ({}) which should be empty.",
                                                        holder_name_, payload_key_, held)));
  running_set_int(last_payload_key_, id);
  payload_place().set(id);
}

int64_t CHolder::Unload() {
  if (held_id() == -1)
    BOTEX_THROW(BE_GENERIC,
                botex_info_json(fmt::format("holder({}) with name ({}) contains ({}) which should NOT be empty.",
                                            holder_name_, payload_key_, -1)));
  const int64_t id = held_id();
  payload_place().set(-1);
  return id;
}

std::shared_ptr<CParcel> CHolder::Payload() const {
  const int64_t id = held_id();
  if (id == -1) return nullptr;
  return std::make_shared<CParcel>(id);
}

int64_t CHolder::LastPayload() const { return running_get_int(last_payload_key_, -1); }

/*
 * Keeps a place's held parcel id in the running state, with -1 for empty, and enforces that loads
 * and unloads alternate. The id stays there between calls, and parcel handles are made from it on
 * demand.
 */
#include "media/holder.h"

#include <fmt/format.h>

#include "core/botex.h"
#include "records/parcel.h"

CHolder::CHolder(const std::string& holder_name)
    : holder_name_(holder_name),
      payload_(holder_name + ".payload", -1),
      last_payload_key_(holder_name + ".last_payload") {}

CHolder::~CHolder() = default;

int64_t CHolder::held_id() const { return payload_.get(); }

void CHolder::Load(int64_t id) {
  const int64_t held = held_id();
  if (held != -1)
    BOTEX_THROW(BE_GENERIC, botex_info_json(fmt::format("holder({}) with name ({}) contains ({}) which should be empty.",
                                                        holder_name_, payload_.name(), held)));
  // Written before the held id: if this write throws, the holder still reads as empty. Unload
  // leaves this key alone, so after loading 7 and unloading it, LastPayload gives 7 while held_id
  // gives -1.
  running_set_int(last_payload_key_, id);
  payload_.set(id);
}

int64_t CHolder::Unload() {
  if (held_id() == -1)
    BOTEX_THROW(BE_GENERIC,
                botex_info_json(fmt::format("holder({}) with name ({}) contains ({}) which should NOT be empty.",
                                            holder_name_, payload_.name(), -1)));
  const int64_t id = held_id();
  payload_.set(-1);
  return id;
}

std::shared_ptr<CParcel> CHolder::Payload() const {
  const int64_t id = held_id();
  if (id == -1) return nullptr;
  return std::make_shared<CParcel>(id);
}

int64_t CHolder::LastPayload() const { return running_get_int(last_payload_key_, -1); }

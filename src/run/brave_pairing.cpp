#include "run/brave_pairing.h"

#include "core/botex.h"
#include "engine/bnw_counts.h"
#include "head/ka_nozzle.h"
#include "machine/ka_avatar.h"
#include "media/ka_socket.h"
#include "records/parcel.h"

std::shared_ptr<CKaNozzle> f_nozzle_bound_to_socket(const std::shared_ptr<CSlot>& socket) {
  const auto nozzles = ka_nozzles();
  for (const auto& nozzle : nozzles) {
    const auto chip = nozzle ? nozzle->Payload() : nullptr;
    if (!chip) continue;
    if (!f_payload_device(chip)) BOTEX_THROW(BE_GENERIC, botex_info_json("oops! This is a logic error, device == 0"));
    const auto bound = f_payload_device_socket(chip);
    if (!bound) BOTEX_THROW(BE_GENERIC, botex_info_json("oops! This is a logic error, slot == 0"));
    if (bound.get() == socket.get()) return nozzle;
  }
  return nullptr;
}

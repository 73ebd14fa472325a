#include "run/brave_pairing.h"

#include <utility>

#include "core/botex.h"
#include "engine/bnw_counts.h"
#include "device/ka_device.h"
#include "head/ka_nozzle.h"
#include "machine/ka_avatar.h"
#include "media/ka_socket.h"
#include "records/parcel.h"

std::shared_ptr<CKaNozzle> f_nozzle_bound_to_socket(const std::shared_ptr<CSlot>& socket) {
  const auto nozzles = ka_nozzles();
  for (const auto& nozzle : nozzles) {
    const auto chip = nozzle ? nozzle->Payload() : nullptr;
    if (!chip) continue;
    const auto device = f_payload_device(chip);
    if (!device) BOTEX_THROW(BE_GENERIC, botex_info_json("oops! This is a logic error, device == 0"));
    // Looked up here rather than through f_payload_device_socket, whose own "socket_pair == 0"
    // would hide this routine's text.
    // Read in place: a lookup, for every nozzle at every socket the run asks about.
    const slot_map_t& sockets = std::as_const(*device).GetSlotMap();
    const auto found = sockets.find(f_payload_socket_name(chip));
    const auto bound = found == sockets.end() ? nullptr : std::dynamic_pointer_cast<CSocket>(found->second);
    if (!bound) BOTEX_THROW(BE_GENERIC, botex_info_json("oops! This is a logic error, slot == 0"));
    if (bound.get() == socket.get()) return nozzle;
  }
  return nullptr;
}

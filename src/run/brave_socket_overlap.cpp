// The plausibility check of the taught socket positions at a run start, before any motion.
#include <cmath>
#include <string>
#include <vector>

#include <boost/format.hpp>

#include "core/botex.h"
#include "core/ka_head_parse.h"
#include "core/ka_point.h"
#include "device/ka_device.h"
#include "machine/ka_avatar.h"
#include "media/ka_slot.h"
#include "options/options.h"
#include "run/brave_seams.h"

namespace {

// Closer than this in X and Y (millimetres) is the origin or another socket; Z is not looked at.
constexpr double kOverlapTolerance = 5.0;

struct placed_socket {
  std::string medium;
  std::string name;
  ka_point_t at;
};

double xy_distance(double x, double y) { return std::sqrt(x * x + y * y); }

}  // namespace

void brave_socket_overlap_check() {
  std::vector<placed_socket> seen;
  // Every socket of every device, in use or not: one left out of use now may be used later.
  for (const auto& [site, device] : ka_devices()) {
    if (!device) continue;
    const auto slots = device->GetSlotMap();
    for (const auto& [key, slot] : slots) {
      if (!slot) continue;
      const ka_point_t at(slot->x(), slot->y(), slot->z());
      if (xy_distance(at.x(), at.y()) < kOverlapTolerance) {
        const std::string text = (boost::format("I don't think socket %5% (%4%) %3%:%1% (%2%) is properly positioned.") %
                                  slot->GetSlotName() % f_point_text(at) % device->KioName() %
                                  options_get_machine_io_model() % options_get_machine_io_label())
                                     .str();
        BOTEX_THROW(BE_GENERIC, botex_info_json(text));
      }
      for (const auto& other : seen) {
        // Written as "not closer", so a position that is no number passes here; the move refuses it.
        if (!(xy_distance(at.x() - other.at.x(), at.y() - other.at.y()) < kOverlapTolerance)) continue;
        const std::string text = (boost::format("Socket %5%:%1% (%2%) <> Socket %6%:%3% (%4%) overlapped.") %
                                  slot->GetSlotName() % f_point_text(at) % other.name % f_point_text(other.at) %
                                  device->KioName() % other.medium)
                                     .str();
        BOTEX_THROW(BE_GENERIC, botex_info_json(text));
      }
      seen.push_back({device->KioName(), slot->GetSlotName(), at});
    }
  }
}

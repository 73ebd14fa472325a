/*
 * Shows a single chip to the pin checker and throws it out at once if it fails. The presentation
 * turns and moves the nozzle, waits for it to settle, asks the checker and recodes a failed chip
 * before it calls the discard itself. The discard first deals with full NG places, which may end
 * the run by throwing, and then hands the nozzle to the output placing through the seams.
 */
#include "run/brave_output_discard.h"

#include <string>

#include <fmt/format.h>

#include "config/config.h"
#include "core/botex.h"
#include "core/debug.h"
#include "core/locale.h"
#include "engine/bnw_counts.h"
#include "engine/bnw_lists.h"
#include "engine/tarsel3d.h"
#include "head/ka_head.h"
#include "head/ka_nozzle.h"
#include "machine/ka_avatar.h"
#include "media/ka_stations.h"
#include "media/kio.h"
#include "motion/ka_sleep.h"
#include "options/options.h"
#include "records/parcel.h"
#include "run/brave_input_pick.h"
#include "run/brave_seams.h"
#include "run/brave_services.h"

namespace {

// Gives the first entry of the station's slot map and raises BE_GENERIC when the station, the
// entry or its slot is missing, so the caller needs no null check.
std::shared_ptr<CSlot> gate_checkpoint_slot() {
  const auto station = ka_gateguard();
  if (!station) BOTEX_THROW(BE_GENERIC, botex_missing_part_json("ka_gateguard"));
  const slot_map_t slots = station->GetSlotMap();
  if (slots.empty() || !slots.begin()->second) BOTEX_THROW(BE_GENERIC, botex_info_json("gateguard has no slot"));
  return slots.begin()->second;
}

}  // namespace

void output_nozzleto_slot(const std::shared_ptr<CKaNozzle>& nozzle) {
  if (!nozzle) BOTEX_THROW(BE_GENERIC, botex_info_json("Invalid pointer"));
  const auto head = ka_head_required();
  const auto chip = nozzle->Payload();
  // Nothing to show the checker; the output stage only hands over nozzles with a chip.
  if (!chip) {
    BOT_LOG(warning) << "output_nozzleto_slot: no chip on " << nozzle->name();
    return;
  }
  const int n = nozzle->index();
  const auto slot = gate_checkpoint_slot();
  const double point[2] = {slot->x(), slot->y()};

  const auto destination = f_sink_for_code(chip->status_code());
  const double angle = conf_d3_angle_as() == "device" ? 0.0 : destination->Place_Angle();

  // The turn runs during the travel and is awaited after it.
  nozzle->rotate_to(angle);
  brave_checkpoint("output_nozzleto_slot+");
  head->NozzleXYTo(point, n, triplet_t{1.0, 1.0, 1.0}, 1);
  brave_checkpoint("output_nozzleto_slot-");
  nozzle_rotate_to(nozzle, angle);
  // The setting is in milliseconds, the sleep in microseconds: 200 becomes 200000.
  ka_sleep_us(conf_gateguard_stable_time() * 1000);

  if (pin3d_check() == 0) return;
  if (const auto held = nozzle->Payload()) {
    BOT_LOG(warning) << fmt::format("id ({}) code => 99", held->id());
    // The code has to change before the discard, because the placing routes the chip by it.
    held->set_status_code(99);
    f_discard_to_sink(nozzle);
  }
}

void f_discard_to_sink(const std::shared_ptr<CKaNozzle>& nozzle) {
  if (!nozzle) BOTEX_THROW(BE_GENERIC, botex_info_json("Invalid pointer"));
  const bnw_media_t places = io_ng_sinks();
  for (const auto& place : places) {
    if (!place || place->Unoccupied() >= 1) continue;
    place->Next_Reset();
    if (options_get_automatic_stop_at_ng_full()) {
      const std::string text = translate_text("Sink({1}) is full.", place->KioTag());
      // The first full place ends the loop by throwing, so later full places get no reset request
      // in this call.
      f_head_to_zero();
      BOTEX_THROW(BE_NONERROR, botex_info_json(text));
    }
    // When the wait returns false the place is neither reset nor reported, yet the loop goes on
    // and the chip is still handed over.
    if (place->Wait_Reset()) {
      place->Reset();
      place->sig_reset_update();
      place->sig_counter_update();
    }
  }
  if (const auto chip = nozzle->Payload())
    BOT_LOG(warning) << "discarding" << "nozzle: " << nozzle->name() << "\n"
                     << "payload id: " << chip->id() << "\n";
  else
    BOT_LOG(fatal) << "discarding" << nozzle->name();
  brave_seams().output_placeto_slot(nozzle);
}

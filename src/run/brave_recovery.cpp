/*
 * Delivers or drops the chips the nozzles carry and brings the devices to a known state for a new
 * run. The stored head direction ties it together: the stages write it, and f_finish_pending_op
 * reads it to choose between the sockets and the sinks. Both deliveries place through the seam
 * table, so a replaced entry takes effect here too. Clean-up forgets chips only on the nozzle
 * side.
 */
#include "run/brave_recovery.h"

#include <vector>

#include <fmt/format.h>

#include "core/botex.h"
#include "core/debug.h"
#include "device/ka_device.h"
#include "engine/bnw_counts.h"
#include "engine/bnw_lists.h"
#include "head/ka_nozzle.h"
#include "machine/ka_avatar.h"
#include "records/parcel.h"
#include "records/running.h"
#include "run/bnw_automatic.h"
#include "run/brave_output_discard.h"
#include "run/brave_seams.h"
#include "vision/ka_vision.h"

namespace {

constexpr const char* kHeadDirection = "head.direction";

// Shared end of both forget routines. It tests neither nozzle nor chip, so callers must have found
// a payload first; `why` is the start of the log line.
void forget(const std::shared_ptr<CKaNozzle>& nozzle, const CParcel& chip, const char* why) {
  BOT_LOG(warning) << fmt::format("{}{} from {}", why, chip.id(), nozzle->index());
  nozzle->shut();
  nozzle->Unload();
}

bool carries(const std::shared_ptr<CKaNozzle>& nozzle) { return nozzle && nozzle->Payload() != nullptr; }

bool any_carried(const std::vector<std::shared_ptr<CKaNozzle>>& nozzles) {
  for (const auto& n : nozzles)
    if (carries(n)) return true;
  return false;
}

}  // namespace

void f_forget_lost_chip(const std::shared_ptr<CKaNozzle>& nozzle) {
  const auto chip = nozzle ? nozzle->Payload() : nullptr;
  // A chip still held by vacuum is kept, so that it can be delivered.
  if (chip && !nozzle->is_sucked()) forget(nozzle, *chip, "forgetting: ");
}

void f_forget_chip_forced(const std::shared_ptr<CKaNozzle>& nozzle) {
  const auto chip = nozzle ? nozzle->Payload() : nullptr;
  if (chip) forget(nozzle, *chip, "forgetting with force: ");
}

// The "OUT" default means that carried chips go to the sinks when no direction was ever stored.
std::string head_direction_get() { return running_get_string(kHeadDirection, "OUT"); }
void head_direction_set(const std::string& text) { running_set_string(kHeadDirection, text); }

namespace brave {

void f_in_to_devices() {
  scope_tracer trace("brave::f_in_to_devices");
  const std::vector<std::shared_ptr<CKaNozzle>> nozzles = io_nozzles();
  for (const auto& nozzle : nozzles) {
    const auto chip = nozzle ? nozzle->Payload() : nullptr;
    if (!chip) continue;
    // Tested chip by chip, not up front: with codes -1 and 0 on two nozzles, the first chip is
    // placed before the second raises.
    if (chip->status_code() != -1)
      BOTEX_THROW(BE_GENERIC, botex_info_json("oops! This is a logic error, placing a burnt ic into socket."));
    brave_seams().f_place_to_socket(nozzle);
  }
}

}  // namespace brave

void f_out_to_sinks() {
  std::vector<std::shared_ptr<CKaNozzle>> carried;
  for (const auto& n : io_nozzles())
    if (carries(n)) carried.push_back(n);
  // Codes 0, 5 and 2 are placed as 5, 2, 0.
  carried = nozzles_by_code_desc(carried);
  const bnw_media_t sinks = io_sinks();
  for (const auto& s : sinks)
    if (s) s->BeginPlace();
  for (const auto& n : carried) brave_seams().output_placeto_slot(n);
  for (const auto& s : sinks)
    if (s) s->EndPlace();
}

void f_out_nozzleto_slot_passed() {
  for (const auto& n : io_nozzles()) {
    const auto chip = n ? n->Payload() : nullptr;
    // Code 0 alone qualifies; -1 (no result yet) and failure codes stay on their nozzles.
    if (chip && chip->status_code() == 0) output_nozzleto_slot(n);
  }
}

void f_nozzles_to_zero() {
  for (const auto& n : ka_nozzles())
    if (n) n->rotate_to(0.0);
}

namespace brave {

void f_finish_pending_op() {
  scope_tracer trace("brave::f_finish_pending_op");
  // Lost chips go first, so no delivery is tried for a chip that is no longer on its nozzle.
  for (const auto& n : io_nozzles()) f_forget_lost_chip(n);
  const std::string direction = head_direction_get();
  // Asked after the forgetting above, so the devices are bracketed only if something is left to
  // deliver.
  if (direction == "IN" && any_carried(io_nozzles())) {
    const bnw_devices_t devices = io_devices();
    for (const auto& d : devices)
      if (d) d->BeginPick();
    f_in_to_devices();
    for (const auto& d : devices)
      if (d) d->EndPick();
  } else if (direction == "OUT" && any_carried(io_nozzles())) {
    const bnw_media_t sinks = io_sinks();
    for (const auto& s : sinks)
      if (s) s->BeginPick();
    f_out_to_sinks();
    for (const auto& s : sinks)
      if (s) s->EndPick();
  }
  // Whatever is still carried, also after another direction text, is not carried into the new run.
  for (const auto& n : io_nozzles()) f_forget_chip_forced(n);
}

void f_mrproper() {
  scope_tracer trace("brave::f_mrproper");
  if (const auto vision = ka_vision()) vision->Mute();
  const bnw_devices_t devices = io_devices();
  for (const auto& d : devices)
    if (d && d->GetDeviceStatus() == DEVICE_RUNNING) d->Resume();
  // Read afresh: a resumed device's worker may have ended its run meanwhile.
  for (const auto& d : devices)
    if (d && d->GetDeviceStatus() != DEVICE_RUNNING) d->SetDeviceStatus(DEVICE_READY);
  // A running device is not opened here, even when loaded; one without loaded sockets is left as
  // it is.
  for (const auto& d : devices)
    if (d && d->GetDeviceStatus() != DEVICE_RUNNING && f_count_loaded_sockets(d) > 0) d->OpenTop();
}

}  // namespace brave

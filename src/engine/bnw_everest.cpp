/*
 * Re-teaches slot heights by touching a chip down with the first nozzle and writing each measured
 * Z back to its slot. The loop first measures the tape inputs where their chips lie, then carries
 * one of those chips to a calibrated socket and through the cells of the tape output. Measurements
 * go through ever_socket_result into one shared result, and ever_take_chip reads that same result
 * to choose its cell, so the tapes must be measured before a chip is taken. Failures travel as
 * exceptions: a step that fails ends the remaining work, and the loop returns the chip before
 * passing the error on.
 */
#include "engine/bnw_everest.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/botex.h"
#include "core/debug.h"
#include "core/locale.h"
#include "device/ka_device.h"
#include "engine/bnw_cali.h"
#include "engine/bnw_engine.h"
#include "engine/bnw_lists.h"
#include "engine/bnw_result.h"
#include "head/ka_head.h"
#include "head/ka_nozzle.h"
#include "machine/ka_avatar.h"
#include "media/kio.h"
#include "media/kio_manual_tray.h"
#include "media/kio_reelin.h"
#include "media/kio_reelout.h"
#include "media/kio_tubein.h"
#include "media/kio_tubeout.h"
#include "vision/cv_utils.h"

namespace {

// A function-local static: built on first use and then shared by the run, ever_cell_passed and the
// copy that ever_info_json hands out.
bnw_result_json& ever_result() {
  static bnw_result_json result;
  return result;
}

const triplet_t ever_full_speed{1.0, 1.0, 1.0};

// The medium's cell with the smallest name, or none.
std::shared_ptr<CSlot> ever_first_cell(const std::shared_ptr<CKio>& medium) {
  if (!medium) return nullptr;
  const slot_map_t slots = medium->GetSlotMap();
  return slots.empty() ? nullptr : slots.begin()->second;
}

// The key under which ever_cell_passed looks up the slot's medium in the result. The slot holds
// its medium weakly, so the slot's own name stands in when the medium is gone.
std::string ever_tag_of(const CSlot& slot) {
  const auto medium = slot.GetKio().lock();
  return medium ? medium->KioTag() : slot.GetSlotName();
}

void ever_nozzle_over(CKaHead& head, const std::shared_ptr<CSlot>& slot, int n) {
  head.NozzleTo(slot, n, ka_point_t(0.0, 0.0, 0.0), 0.0, ever_full_speed, 1);
}

// Runs ahead of each step that reads nozzle->index() or the slot's position, so a null pointer
// raises before the head is asked to move.
void ever_need(const std::shared_ptr<CSlot>& slot, const std::shared_ptr<CKaNozzle>& nozzle) {
  if (!slot || !nozzle) BOTEX_THROW(BE_GENERIC, botex_info_json("bad arguments."));
}

// A head step that failed to do its work: BE_GENERIC with the slot named.
[[noreturn]] void ever_head_failed(const char* text, CSlot& slot) {
  BOTEX_THROW(BE_GENERIC, botex_info_json(translate_text(text, slot.node_name())));
}

// The slot takes z, keeping its own X and Y, and raises its position event.
void ever_take_height(CSlot& slot, double z) {
  // The new height is stored before the event is raised, so a listener that reads the slot finds
  // the new Z.
  slot.set_org(slot.x(), slot.y(), z);
  slot.update_position();
}

}  // namespace

bool ever_start() {
  return bnw::bnw_try_start(0, [] { return bnw::bnw_start(ever::_ever_loop_, "ever") != nullptr; });
}

void ever::_ever_loop_() {
  // The nozzle lookup sits inside the bracket, so a missing nozzle is handled like a failure later
  // in the run.
  bnw_result_bracket(ever_result(), [] {
    const auto nozzles = ka_nozzles();
    if (nozzles.empty() || !nozzles.front()) BOTEX_THROW(BE_GENERIC, botex_info_json("abnormal nozzle number."));
    __ever_loop__(nozzles.front(), ever_probe_margin);
  });
}

void ever::__ever_loop__(const std::shared_ptr<CKaNozzle>& nozzle, double margin) {
  for (const auto& tape : {std::shared_ptr<CKio>(ka_reelin1()), std::shared_ptr<CKio>(ka_reelin2())}) {
    if (!tape || !tape->IsUsed()) continue;
    // Must come before ever_medium, because ever_check_chip raises for a cell in which the camera
    // finds no chip.
    if (const auto first = ever_first_cell(tape)) cv_make_chip_in_slot(first);
    ever_medium(tape, nozzle, margin);
  }
  // Taken outside the try: if the pick itself raises, there is no reference cell yet and nothing
  // to put back.
  const auto reference = ever_take_chip(nozzle);
  try {
    ever_devices(nozzle, margin);
    if (const std::shared_ptr<CKio> output = ka_reelout()) {
      for (const auto& cell : output->key_cells()) {
        // The chip has to lie in the cell to be measured and be back on the nozzle for the next
        // one. Spreading comes last, so the next cell starts from the fresh height: after a
        // reading of 31.4 with a margin of 2.0, its probe limit is 33.4.
        ever_place_into(cell, nozzle);
        ever_socket_result(cell, nozzle, margin);
        ever_pick_from(cell, nozzle);
        ever_spread_height(cell);
      }
    }
  } catch (...) {
    // The chip goes back while the first error unwinds; a failure of the return is only logged.
    try {
      // Caught here because an exception leaving this handler would replace the error that ended
      // the run.
      ever_return_chip(reference, nozzle);
    } catch (const botex& e) {
      BOT_LOG(error) << "the reference chip's return failed: " << botex_text(e);
    } catch (const std::exception& e) {
      BOT_LOG(error) << "the reference chip's return failed: " << e.what();
    } catch (...) {
      BOT_LOG(error) << "the reference chip's return failed.";
    }
    // The inner handlers have finished by now, so this rethrows the run's own error with its type
    // and code unchanged; a user's stop stays BE_NONERROR.
    throw;
  }
  // Kept outside the try so that a failed return after good work is raised to the caller, and is
  // not attempted a second time by the handler.
  ever_return_chip(reference, nozzle);
}

Json::Value ever_info_json() { return ever_result().copy(); }

void ever_medium(const std::shared_ptr<CKio>& medium, const std::shared_ptr<CKaNozzle>& nozzle, double margin) {
  if (!medium) BOTEX_THROW(BE_GENERIC, botex_info_json("bad arguments."));
  for (const auto& cell : medium->key_cells()) {
    ever_socket_result(cell, nozzle, margin);
    ever_spread_height(cell);
  }
}

// Only the first cell of each tape is considered: if that of the first tape has no good entry, the
// second tape is tried, not the first tape's other cells. The pick precedes the return, so a cell
// handed back is one whose pick succeeded.
std::shared_ptr<CSlot> ever_take_chip(const std::shared_ptr<CKaNozzle>& nozzle) {
  for (const auto& tape : {std::shared_ptr<CKio>(ka_reelin1()), std::shared_ptr<CKio>(ka_reelin2())}) {
    if (!tape) continue;
    const auto first = ever_first_cell(tape);
    if (!first || !ever_cell_passed(first)) continue;
    ever_pick_from(first, nozzle);
    return first;
  }
  return nullptr;
}

void ever_devices(const std::shared_ptr<CKaNozzle>& nozzle, double margin) {
  const Json::Value cal = cali_info_json();
  if (cal.isNull()) BOTEX_THROW(BE_GENERIC, botex_info_json("Please do calibration first."));
  // A null calibration raises above, while any other value that is not an object ends the step
  // quietly.
  if (!cal.isObject()) return;
  const bnw_devices_t devices = io_devices();
  for (const auto& device : devices) {
    if (!device) continue;
    // cal is const, so looking up a missing tag or socket name yields a null value and adds
    // nothing; the isObject tests then skip it.
    const Json::Value& entries = cal[device->KioTag()];
    if (!entries.isObject()) continue;
    for (const auto& socket : device->key_cells()) {
      const Json::Value& entry = entries[socket->GetSlotName()];
      // A socket qualifies only with a "delta" and no "error": an entry holding both is passed
      // over, as is an empty one.
      if (!entry.isObject() || !entry.isMember("delta") || entry.isMember("error")) continue;
      ever_place_into(socket, nozzle);
      ever_socket_result(socket, nozzle, margin);
      ever_pick_from(socket, nozzle);
      ever_spread_height(socket);
      // One socket is enough, since ever_spread_height has just given its Z to the sockets of all
      // devices.
      return;
    }
  }
}

void ever_return_chip(const std::shared_ptr<CSlot>& reference, const std::shared_ptr<CKaNozzle>& nozzle) {
  if (reference) ever_place_into(reference, nozzle);
}

void ever_socket_result(const std::shared_ptr<CSlot>& slot, const std::shared_ptr<CKaNozzle>& nozzle, double margin) {
  // Checked before the result is touched, so bad arguments leave no entry behind.
  ever_need(slot, nozzle);
  bnw_result_slot(ever_result(), slot, [&] { ever_check_chip(slot, nozzle, margin); });
}

void ever_check_chip(const std::shared_ptr<CSlot>& slot, const std::shared_ptr<CKaNozzle>& nozzle, double margin) {
  // The camera looks first, so the nozzle is not lowered into an empty slot, where the touch would
  // not give the height of a chip.
  if (!cv_chip_in_slot_check(slot)) BOTEX_THROW(BE_GENERIC, botex_info_json("there isn't a chip inside the slot."));
  ever_probe_height(slot, nozzle, margin);
}

void ever_probe_height(const std::shared_ptr<CSlot>& slot, const std::shared_ptr<CKaNozzle>& nozzle, double margin) {
  ever_need(slot, nozzle);
  // The one place in this work where a stop request is noticed, before the head moves. It leaves
  // as an exception, so a chip on the nozzle is still returned.
  if (bnw_paused()) BOTEX_THROW(BE_NONERROR, botex_info_json(translate("User requested a stop")));
  const auto head = bnw_result_part(ka_head(), "ka_head");
  const int n = nozzle->index();
  ever_nozzle_over(*head, slot, n);
  // A probe that refuses, or answers without a height, leaves nothing to store.
  double height = std::numeric_limits<double>::quiet_NaN();
  // The limit follows the stored Z: a slot at 30.0 with a margin of 2.0 is probed to 32.0.
  const int rc = head->auto_height(slot, slot->z() + margin, height, n);
  if (rc == -1 || !std::isfinite(height)) ever_head_failed("Failed to probe height at {1}.", *slot);
  ever_take_height(*slot, height);
}

void ever_pick_from(const std::shared_ptr<CSlot>& slot, const std::shared_ptr<CKaNozzle>& nozzle) {
  ever_need(slot, nozzle);
  const auto head = bnw_result_part(ka_head(), "ka_head");
  const int n = nozzle->index();
  ever_nozzle_over(*head, slot, n);
  std::vector<int> failed;
  // Pick can report trouble in two ways, by returning -1 or by listing the nozzle in failed, and
  // either one raises.
  const int rc = head->Pick(slot, {n}, failed, 1);
  // Without the chip on the nozzle every later step would measure and place nothing.
  if (rc == -1 || std::find(failed.begin(), failed.end(), n) != failed.end())
    ever_head_failed("Failed to pick at {1}.", *slot);
}

void ever_place_into(const std::shared_ptr<CSlot>& slot, const std::shared_ptr<CKaNozzle>& nozzle) {
  ever_need(slot, nozzle);
  const auto head = bnw_result_part(ka_head(), "ka_head");
  const int n = nozzle->index();
  ever_nozzle_over(*head, slot, n);
  // Some heads leave the nozzle set in the list after a place; only a refusal counts.
  std::vector<int> listed;
  if (head->Place(slot, {n}, listed, 1) == -1) ever_head_failed("Failed to place at {1}.", *slot);
}

bool ever_cell_passed(const std::shared_ptr<CSlot>& slot) {
  if (!slot) return false;
  const std::string tag = ever_tag_of(*slot);
  const std::string& name = slot->GetSlotName();
  // Descends from the result to the medium's tag to the slot's name. Each level is checked to be
  // an object before it is indexed, so a slot never measured answers false.
  return ever_result().test([&](const Json::Value& r) {
    if (!r.isObject()) return false;
    const Json::Value& medium = r[tag];
    if (!medium.isObject()) return false;
    const Json::Value& entry = medium[name];
    return entry.isObject() && !entry.isMember("error");
  });
}

void ever_spread_height(const std::shared_ptr<CSlot>& slot) {
  if (!slot) return;
  const auto medium = slot->GetKio().lock();
  if (!medium) return;
  const double z = slot->z();
  CKio* const m = medium.get();
  if (dynamic_cast<CKaDevice*>(m)) {
    for (const auto& [site, device] : ka_devices()) {
      if (!device) continue;
      // The loop walks its own copy, so a change to the device's map while position events are
      // raised cannot disturb it.
      const slot_map_t sockets = device->GetSlotMap();
      for (const auto& [name, socket] : sockets)
        if (socket) ever_take_height(*socket, z);
    }
    return;
  }
  // Tape inputs match none of these types and keep their own heights, as ever_medium measures each
  // of their key cells separately.
  if (dynamic_cast<CTapeOut*>(m) || dynamic_cast<CTubeOut*>(m) || dynamic_cast<CTubeIn*>(m) ||
      dynamic_cast<CManualTray*>(m))
    ever_spread_height_medium(medium, z);
}

void ever_spread_height_medium(const std::shared_ptr<CKio>& medium, double z) {
  if (!medium) return;
  for (const auto& cell : medium->key_cells())
    if (cell) ever_take_height(*cell, z);
}

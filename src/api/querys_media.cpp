/*
 * Finds one place of the machine from the request's text, then reads it or sets a flag on it. The
 * queries by name refuse a missing parameter first and then look the object up, through helpers
 * that return a shared pointer or throw. The setters convert the flag text after the lookup and
 * before the first change, and reply with the value read back from the object. Nozzle offsets go
 * by number and cells through f_cell_by_name instead.
 */
#include "api/querys_media.h"

#include <boost/lexical_cast.hpp>

#include "core/botex.h"
#include "core/convert.h"
#include "device/ka_device.h"
#include "engine/bnw_counts.h"
#include "head/ka_nozzle.h"
#include "machine/ka_avatar.h"
#include "media/kio_manual_tray.h"
#include "media/kio_reelin.h"
#include "media/kio_reelout.h"
#include "media/kio_trash_tray.h"
#include "media/kio_tubein.h"
#include "media/kio_tubeout.h"

namespace {

using qm_param = const std::optional<std::string>&;

// Must run before the parameter is dereferenced. The word given completes the message: "io" gives
// "need io.".
void querys_media_need(qm_param param, const char* what) {
  if (!param) BOTEX_THROW(BE_GENERIC, botex_info_json(std::string("need ") + what + "."));
}

// Marked noreturn so that the lookups can end in this call without a return value.
[[noreturn]] void querys_media_refuse(const char* info) { BOTEX_THROW(BE_GENERIC, botex_info_json(info)); }

// Compares names exactly and takes the first match, so if two media shared a name, the order of
// querys_io_list would decide.
std::shared_ptr<CKio> querys_medium(const std::string& name) {
  for (auto& medium : querys_io_list())
    if (medium->KioName() == name) return medium;
  querys_media_refuse("io not found.");
}

// The slot by its key in a copy of the medium's slot map, after the medium by its name.
std::shared_ptr<CSlot> querys_slot(const std::string& io, const std::string& name) {
  const auto medium = querys_medium(io);
  // The iterator found below points into this copy, so it must live until the slot is returned;
  // the returned pointer then keeps the slot alive by itself.
  const slot_map_t slots = medium->GetSlotMap();
  const auto found = querys_find_slot(slots, name);
  if (found == slots.end() || !found->second) querys_media_refuse("slot not found.");
  return found->second;
}

std::shared_ptr<CKaNozzle> querys_nozzle(const std::string& name) {
  for (auto& nozzle : ka_nozzles())
    if (nozzle && nozzle->name() == name) return nozzle;
  querys_media_refuse("nozzle not found.");
}

// The library's own text-to-flag conversion and its error, as hosts know them.
bool querys_flag(const std::string& text) { return boost::lexical_cast<bool>(text); }

}  // namespace

std::vector<std::shared_ptr<CKio>> querys_io_list() {
  std::vector<std::shared_ptr<CKio>> list;
  for (const auto& [site, device] : ka_devices())
    if (device) list.push_back(device);
  for (const auto& tray : ka_trashtrays())
    if (tray) list.push_back(tray);
  // The array brings the different media to one base pointer. A getter that gives null has its
  // medium left out, so the list holds no null entry and callers need not test for one.
  const std::shared_ptr<CKio> single[] = {ka_tray(),   ka_ancillary_tray(), ka_reelin1(), ka_reelin2(),
                                          ka_reelout(), ka_tubein(),        ka_tubeout()};
  for (const auto& medium : single)
    if (medium) list.push_back(medium);
  return list;
}

// The iterator points into the caller's map; passing a temporary would leave it dangling.
slot_map_t::const_iterator querys_find_slot(const slot_map_t& slots, const std::string& name) {
  for (auto it = slots.begin(); it != slots.end(); ++it)
    if (it->first == name) return it;
  return slots.end();
}

Json::Value qry_io_used(qm_param io) {
  querys_media_need(io, "io");
  return querys_medium(*io)->Used();
}

Json::Value qry_io_use(qm_param io, qm_param use) {
  querys_media_need(io, "io");
  querys_media_need(use, "use");
  const auto medium = querys_medium(*io);
  // Converted before anything is set: "1" and "0" convert, while "true" throws and leaves the
  // medium as it was.
  const bool flag = querys_flag(*use);
  medium->Use(flag);
  // Raised after the flag is set, so a receiver that reads the medium finds the new value.
  sig_raise(*medium, KS_STATE);
  return medium->Used();
}

Json::Value qry_slot_used(qm_param io, qm_param slot) {
  querys_media_need(io, "io");
  querys_media_need(slot, "slot");
  return querys_slot(*io, *slot)->Used();
}

Json::Value qry_slot_use(qm_param io, qm_param slot, qm_param use) {
  querys_media_need(io, "io");
  querys_media_need(slot, "slot");
  querys_media_need(use, "use");
  const auto found = querys_slot(*io, *slot);
  const bool flag = querys_flag(*use);
  found->Use(flag);
  // Has to follow the change, since run earlier it would still work with the old flag.
  found->update_usable();
  return found->Used();
}

Json::Value qry_slot_is_bad(qm_param io, qm_param slot) {
  querys_media_need(io, "io");
  querys_media_need(slot, "slot");
  return querys_slot(*io, *slot)->IsBad();
}

Json::Value qry_slot_mark_bad(qm_param io, qm_param slot, qm_param bad) {
  querys_media_need(io, "io");
  querys_media_need(slot, "slot");
  querys_media_need(bad, "bad");
  const auto found = querys_slot(*io, *slot);
  const bool flag = querys_flag(*bad);
  found->MarkBad(flag);
  found->update_usable();
  // Reads the mark back instead of echoing the request, so the reply can still show the old mark
  // after a successful call.
  return found->IsBad();
}

Json::Value qry_nozzle_used(qm_param nozzle) {
  querys_media_need(nozzle, "nozzle");
  return querys_nozzle(*nozzle)->Used();
}

// Sets the flag alone: unlike qry_io_use it raises no signal, and unlike qry_slot_use it updates
// nothing further.
Json::Value qry_nozzle_use(qm_param nozzle, qm_param use) {
  querys_media_need(nozzle, "nozzle");
  querys_media_need(use, "use");
  const auto found = querys_nozzle(*nozzle);
  const bool flag = querys_flag(*use);
  found->Use(flag);
  return found->Used();
}

Json::Value qry_nozzle_offset(qm_param nozzle) {
  // A number beyond 32 bits is no nozzle either.
  const auto n = nozzle ? conv::atoi(*nozzle) : std::optional<int32_t>(0);
  const auto nozzles = ka_nozzles();
  // The order matters: the number must exist and lie in range before it is used as an index. With
  // 4 nozzles, 0 to 3 pass if the entry is not null, and 4 or -1 is refused.
  if (!n || *n < 0 || static_cast<size_t>(*n) >= nozzles.size() || !nozzles[*n])
    querys_media_refuse("invalid nozzle id.");
  // A reference into the nozzle, which the local copy of the list keeps alive until the reply is
  // built.
  const CSlot_p& offset = nozzles[*n]->offset_slot();
  Json::Value reply(Json::objectValue);
  reply["_x"] = offset.x();
  reply["_y"] = offset.y();
  return reply;
}

// A missing parameter is refused, whereas a name that matches no cell is a normal answer of null.
Json::Value qry_cell_pos(qm_param cell) {
  querys_media_need(cell, "cell");
  const auto slot = f_cell_by_name(*cell);
  if (!slot) return Json::Value();
  Json::Value reply(Json::objectValue);
  reply["x"] = slot->x();
  reply["y"] = slot->y();
  reply["z"] = slot->z();
  return reply;
}

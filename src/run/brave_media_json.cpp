/*
 * Builds a JSON snapshot by passing the four media lists through one template and then adding the
 * machine-io option.
 */
#include "run/brave_media_json.h"

#include "device/ka_device.h"
#include "engine/bnw_lists.h"
#include "media/kio.h"
#include "options/options.h"

namespace {

template <typename List>
Json::Value media_entries(const List& media) {
  Json::Value out;  // null while no medium is listed
  for (const auto& m : media) {
    if (!m) continue;
    Json::Value e(Json::objectValue);
    e["name"] = m->KioName();
    e["tag"] = m->KioTag();
    e["used"] = m->IsUsed();
    // The first append turns the null value into an array. Null pointers are skipped above, so a
    // list holding nothing else stays null too.
    out.append(e);
  }
  return out;
}

}  // namespace

Json::Value brave_media_json() {
  Json::Value out(Json::objectValue);
  out["sink"] = media_entries(io_sinks());
  out["source"] = media_entries(io_sources());
  out["ng"] = media_entries(io_ng_sinks());
  out["device"] = media_entries(io_devices());
  out["io"] = options_get_machine_io();
  return out;
}

#include "engine/kip.h"

#include <memory>
#include <utility>

#include "core/botex.h"
#include "core/debug.h"
#include "core/shared_slot.h"

namespace {

shared_slot<const std::function<bool()>>& manager_open() {
  static shared_slot<const std::function<bool()>> slot;
  return slot;
}

// Opening the manager for connecting. Opening the service for a status query and the query
// itself change nothing whatever they give, so here they are not made at all.
bool open_service_manager() {
  const auto open = manager_open().get();
  return open && *open ? (*open)() : true;
}

}  // namespace

void kip_set_manager_open(std::function<bool()> open) {
  manager_open().set(open ? std::make_shared<const std::function<bool()>>(std::move(open)) : nullptr);
}

void kip_boot() {
  scope_tracer trace("kip_boot");
  if (!open_service_manager()) BOTEX_THROW(BE_GENERIC, botex_info_json("NULL == schSCManager"));
}

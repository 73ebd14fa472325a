// Placeholders until the device, site, media, slot, nozzle and cell queries are built.
#include "api/querys_pending.h"

#include "core/botex.h"

namespace {
[[noreturn]] void querys_pending_refuse() { BOTEX_THROW(BE_GENERIC, botex_info_json("n/a")); }
using qp = const std::optional<std::string>&;
}  // namespace



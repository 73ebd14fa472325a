// Placeholders until the device, site, media, slot, nozzle and cell queries are built.
#include "api/querys_pending.h"

#include "core/botex.h"

namespace {
[[noreturn]] void querys_pending_refuse() { BOTEX_THROW(BE_GENERIC, botex_info_json("n/a")); }
using qp = const std::optional<std::string>&;
}  // namespace


Json::Value qry_nozzle_offset(qp) { querys_pending_refuse(); }
Json::Value qry_cell_pos(qp) { querys_pending_refuse(); }
Json::Value qry_nozzle_use(qp, qp) { querys_pending_refuse(); }
Json::Value qry_nozzle_used(qp) { querys_pending_refuse(); }
Json::Value qry_slot_use(qp, qp, qp) { querys_pending_refuse(); }
Json::Value qry_slot_used(qp, qp) { querys_pending_refuse(); }
Json::Value qry_io_use(qp, qp) { querys_pending_refuse(); }
Json::Value qry_io_used(qp) { querys_pending_refuse(); }
Json::Value qry_slot_mark_bad(qp, qp, qp) { querys_pending_refuse(); }
Json::Value qry_slot_is_bad(qp, qp) { querys_pending_refuse(); }

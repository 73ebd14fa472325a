// Placeholders until the device, site, media, slot, nozzle and cell queries are built.
#include "api/querys_pending.h"

#include "core/botex.h"

namespace {
[[noreturn]] void querys_pending_refuse() { BOTEX_THROW(BE_GENERIC, botex_info_json("n/a")); }
using qp = const std::optional<std::string>&;
}  // namespace

Json::Value qry_device_status(qp) { querys_pending_refuse(); }
Json::Value qry_device_opinfo(qp) { querys_pending_refuse(); }
Json::Value qry_device_conf(qp) { querys_pending_refuse(); }
Json::Value qry_device_hwinfo(qp) { querys_pending_refuse(); }
Json::Value qry_device_used(qp) { querys_pending_refuse(); }
Json::Value qry_device_info(qp) { querys_pending_refuse(); }
Json::Value qry_profiler_info() { querys_pending_refuse(); }


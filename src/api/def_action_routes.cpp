// The action routes made from the rows of the action list, each with its columns.
#include "api/def_action_routes.h"

#include "api/am_list_handlers.h"
#include "core/debug.h"
#include "engine/bnw.h"

void mg_action_refuse_early(const char* file, int line) {
  if (qubel_busy_p()) bnw_engine_busy(file, line);
}

void mg_action_reply(am_response* res, const mg_header_map_t& headers, const std::string& text, const char* file,
                     int line) {
  if (klog::enabled(klog::debug)) klog::record(klog::debug, file, line).stream() << mg_request_dump(headers, text);
  mg_reply_json(res, text);
}

#pragma push_macro("ACTION")
#undef ACTION
#define ACTION(...) DEF_ACTION_ROUTE(__VA_ARGS__)
#include "api/def_action_api"
#undef ACTION
#pragma pop_macro("ACTION")

// Interim: the list handlers whose rows do not carry their columns yet. Each refuses with
// BE_GENERIC {"info":"n/a"}, so every route of the map exists with its methods; the handlers
// made from the rows with their columns take their place here, block by block.
#include "api/am_list_handlers.h"
#include "core/botex.h"

namespace {
[[noreturn]] void am_interim_refuse() { BOTEX_THROW(BE_GENERIC, botex_info_json("n/a")); }
}  // namespace

// Interim: the action routes whose rows carry their name alone.
#define AM_INTERIM_ACTION_(name) \
  void mg_post_##name##_action(am_response*, am_request*) { am_interim_refuse(); }
#define AM_INTERIM_ACTION_X(name)
#define ACTION(name, ...) AM_INTERIM_ACTION_##__VA_OPT__(X)(name)
#include "api/def_action_api"
#undef ACTION

#include "boot/lua_registrations.h"

#include "api/lua_am.h"
#include "api/lua_api.h"
#include "device/lua_device.h"
#include "lua/lua_options.h"
#include "lua/lua_parcel.h"
#include "lua/lua_records.h"
#include "lua/scriptify.h"
#include "machine/lua_machine.h"
#include "media/lua_media.h"
#include "media/lua_slot.h"
#include "motion/lua_cmm.h"

// Each area's registration goes into its own slot here (lua_globals_add), whatever the order
// of these lines: the slots fix the order the state sees. The card pair is also installed by
// the card binding when it loads; installing a filled slot again changes nothing.
void lua_registrations_install() {
  lua_cmm_install();
  lua_records_install();
  lua_device_install();
  lua_media_install();
  lua_slot_install();
  lua_parcel_install();
  lua_am_install();
  lua_machine_install();
  lua_api_install();
  lua_options_install();
}

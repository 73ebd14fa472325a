#include "engine/bnw_links.h"

#include "engine/bnw.h"
#include "engine/reelout_check.h"
#include "machine/ka_avatar.h"
#include "machine/ka_validation_links.h"
#include "machine/lua_machine.h"
#include "machine/ka_vision_links.h"
#include "media/kio_ancillary_tray.h"
#include "media/kio_manual_tray.h"
#include "media/kio_reelout.h"
#include "media/kio_reelout_io.h"

void bnw_boot_links_install() {
  lua_machine_set_busy_query(qubel_busy_p);
  // The tray's place angle asks the engine whether the tray serves only as the NG sink.
  manual_tray_set_trash_test(&is_tray_as_trash);
  // The ancillary tray derives its corners from the main tray in the part registry.
  ancillary_tray_set_main_tray([] { return ka_tray(); });
  // The pick validation reaches the head and the vision object of the part registry.
  ka_validation_links_install();
  // The vision object finds the registry's cameras and the vision queue.
  ka_vision_links_install();
  // The tape output asks the engine how many nozzles still hold a chip, and has each pocket
  // checked by the engine's reel-out check.
  reelout_set_used_nozzles(&f_count_used_nozzles);
  reelout_io_set_check(&reelout_check_wait, &reelout_check_match);
}

// The engine on every machine code, brought up on the card library stand-in as the boot does
// it: its lists set up from the machine as built, the ready light, and a reset of every medium.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/machine_id.h"
#include "core/machine_models.h"
#include "device/ka_device.h"
#include "engine/bnw_engine.h"
#include "engine/bnw_links.h"
#include "engine/bnw_lists.h"
#include "engine_test_util.h"
#include "machine/ka_avatar.h"
#include "media/kio_trash_tray.h"

using namespace engine_test;
using namespace machine_test;

TEST(engine_models, EveryMachineCodeSetsUpItsListsAndResets) {
  struct row {
    const char* model;
    int code;  // through the code seam; 0: the model's own
  };
  for (const row& r : {row{"tq02", 0}, row{"tq02m", 0}, row{"tq03", 0}, row{"tq05", 0}, row{"tq05a", 0},
                       row{"tq05ex", 0}, row{"tq02", 110}, row{"tq02", 111}}) {
    SCOPED_TRACE(std::string(r.model) + " " + std::to_string(r.code));
    machine_env env(r.model, card::sim);
    std::optional<code_override> seam;
    if (r.code) seam.emplace(r.code);
    if (model_row_of(machine_code())->variant_build) wire_variant_clamp();
    plc_if_needed plc;
    bnw_boot_links_install();
    {
      built_machine machine;
      bnw::bnw_setup();
      std::vector<std::string> sites;
      for (const auto& [site, device] : ka_devices()) sites.push_back(site);
      EXPECT_EQ(tags(io_devices()), sites);
      EXPECT_FALSE(sites.empty());
      EXPECT_EQ(tags(io_sources()), (std::vector<std::string>{"Tray"}));  // the default Tray-to-Tray
      EXPECT_EQ(tags(io_sinks()), (std::vector<std::string>{"Tray"}));
      EXPECT_EQ(tags(io_ng_sinks()), tags(ka_trashtrays()));
      EXPECT_EQ(io_nozzles().size(), static_cast<size_t>(model_row_of(machine_code())->nozzles));
      machine_conf.alarm_ready_status = "yellow";
      bnw_light_ready();
      EXPECT_EQ(lamps(), (bnw_light_words{false, true, false, false}));
      EXPECT_TRUE(bnw_reset());
      EXPECT_EQ(tags(io_devices_in_use()), sites);
      io_devices_set({});
      io_devices_in_use_set({});
      io_sources_set({});
      io_sinks_set({});
      io_ng_sinks_set({});
    }
    EXPECT_TRUE(ka_devices().empty());
  }
}

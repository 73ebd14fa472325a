// The part registry: which clamps each model is built with.
#include "machine/ka_avatar.h"

#include <string>
#include <typeinfo>

#include <gtest/gtest.h>

#include "core/machine_id.h"
#include "head/ka_head.h"
#include "head/ka_nozzle.h"
#include "media/ka_stations.h"
#include "vision/ka_carried_camera.h"
#include "vision/ka_fixed_camera.h"
#include "motion/ka_clamp_03.h"
#include "motion/ka_clamp_05.h"
#include "motion/ka_clamp_05e.h"
#include "support/expect.h"
#include "support/test_env.h"

// Each row gives the expected sites as one string, in the map's order and with a space after each
// site, so a single comparison catches a missing, extra or renamed clamp. The kind is read only
// inside the loop over clamps, which is why rows without clamps can hold null.
TEST(ClampMap, ClampsByModel) {
  struct {
    const char* model;
    std::string sites;
    const std::type_info* kind;
  } cases[] = {
      {"tq05", "A1 A2 B1 B2 C1 C2 D1 D2 ", &typeid(CKaClamp_05)},
      {"tq05a", "A1 A2 B1 B2 C1 C2 D1 D2 ", &typeid(CKaClamp_05)},
      {"tq07", "A1 A2 B1 B2 C1 C2 D1 D2 ", &typeid(CKaClamp_05)},
      {"tq05x", "A1 A2 B1 B2 C1 C2 ", &typeid(CKaClamp_05)},
      {"tq03", "A1 A2 B1 B2 C1 C2 D1 D2 ", &typeid(CKaClamp_03)},
      {"tq05e", "A1 A2 B1 B2 ", &typeid(CKaClamp_05e)},
      {"tq05ex", "A1 A2 B1 B2 ", &typeid(CKaClamp_05e)},
      {"tq02", "", nullptr},
      {"tq02m", "", nullptr},
  };
  for (const auto& c : cases) {
    // A fresh home for the row's model is made before machine_code() is asked for it.
    test_home home(c.model);
    auto clamps = ka_clamps_make(machine_code());
    std::string sites;
    for (const auto& [site, clamp] : clamps) {
      sites += site + " ";
      EXPECT_EQ(clamp->Name(), "Clamp_" + site) << c.model;
      // typeid on this reference gives the class of the object itself, not CKaClamp, and the
      // comparison is exact: a class derived from the expected one would fail.
      const auto& object = *clamp;
      EXPECT_TRUE(typeid(object) == *c.kind) << c.model << " " << site;
    }
    EXPECT_EQ(sites, c.sites) << c.model;
  }
}

// Relies on the head and nozzle entries being empty at the start. An empty head entry reads as
// null through ka_head(), while ka_head_required() raises and names the part.
TEST(Registry, TheHeadKeepsTheNozzlesItWasMadeWith) {
  EXPECT_FALSE(ka_head());
  EXPECT_TRUE(expect_botex(BE_GENERIC, "machine part is missing: ka_head", [] { ka_head_required(); }));
  EXPECT_TRUE(ka_nozzles().empty());
  ka_nozzles_set({std::make_shared<CKaNozzle>("Nozzle1", nullptr), std::make_shared<CKaNozzle>("Nozzle2", nullptr)});
  ka_head_set(std::make_shared<CKaHead>(ka_nozzles()));
  EXPECT_EQ(ka_head_required(), ka_head());
  EXPECT_EQ(ka_head()->nozzles(), ka_nozzles());
  EXPECT_EQ(ka_head()->nozzle_at(1)->name(), "Nozzle2");
  // A copy handed out is the caller's own: changing it leaves the registry and the head alone,
  // and emptying the registry leaves the copy and the head their nozzles.
  auto copy = ka_nozzles();
  // The copy shrinks to one nozzle while the registry still counts two.
  copy.pop_back();
  EXPECT_EQ(ka_nozzles().size(), 2u);
  ka_nozzles_set({});
  EXPECT_TRUE(ka_nozzles().empty());
  EXPECT_EQ(copy.at(0)->name(), "Nozzle1");
  EXPECT_EQ(ka_head()->nozzle_at(1)->name(), "Nozzle2");
  // Together with the nozzles emptied above, this leaves both entries as the test found them.
  ka_head_set(nullptr);
}

TEST(Registry, TheCamerasStartEmptyAndHoldWhatTheBuildPuts) {
  EXPECT_EQ(ka_carried_camera(), nullptr);
  EXPECT_EQ(ka_fixed_camera(), nullptr);
  ka_carried_camera_set(std::make_shared<CKaCarriedCamera>());
  ka_fixed_camera_set(std::make_shared<CKaFixedCamera>());
  EXPECT_EQ(ka_carried_camera()->Name(), "Carried");
  EXPECT_EQ(ka_fixed_camera()->Name(), "Fixed");
  // A camera that was just made and never opened has no device.
  EXPECT_EQ(ka_fixed_camera()->GetDevice(), nullptr);
  // The entries are emptied again, because the registry outlives the test and the opening checks
  // here need them null.
  ka_carried_camera_set(nullptr);
  ka_fixed_camera_set(nullptr);
}

// The stations follow the same rule as the cameras: null at first, then the object that was put
// in, then null again for whoever reads the registry next.
TEST(Registry, TheStationsStartEmptyAndHoldWhatTheBuildPuts) {
  EXPECT_FALSE(ka_fixer());
  EXPECT_FALSE(ka_gateguard());
  ka_fixer_set(std::make_shared<CKaFixer>());
  ka_gateguard_set(std::make_shared<CKaGateguard>());
  EXPECT_EQ(ka_fixer()->KioTag(), "Fixer");
  EXPECT_EQ(ka_gateguard()->KioTag(), "Gateguard");
  ka_fixer_set(nullptr);
  ka_gateguard_set(nullptr);
}

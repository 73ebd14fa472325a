// The machine hands the pick validation its head and its vision object.
#include "machine/ka_validation_links.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "core/botex.h"
#include "head/bnw_validator.h"
#include "head/ka_head.h"
#include "machine/ka_avatar.h"
#include "support/expect.h"
#include "vision/ka_vision.h"

TEST(ValidationLinks, ValidatesThroughTheMachinesHeadAndVision) {
  machine_conf.comizoa_mounted = "fake";
  // A head without nozzles: the vision is activated and muted, nothing else happens.
  std::vector<std::shared_ptr<CKaNozzle>> none;
  ka_head_set(std::make_shared<CKaHead>(none));
  ka_vision_set(nullptr);
  ka_validation_links_install();

  std::vector<int> seen;
  boost::signals2::scoped_connection c =
      vision_scenario_sig.connect([&seen](CKaVision::SCENARIO s) { seen.push_back(s); });
  // The vision is looked up at the call: none yet.
  EXPECT_TRUE(expect_botex(BE_GENERIC, "the vision is not available.", [] { bnw_validate(); }));

  ka_vision_set(std::make_shared<CKaVision>());
  EXPECT_EQ(bnw_validate(), 0);
  EXPECT_EQ(seen, (std::vector<int>{4, 0}));

  // A vision that fails in Activate ends the validation before anything else; no Mute.
  seen.clear();
  boost::signals2::scoped_connection failing = vision_scenario_sig.connect(
      [](CKaVision::SCENARIO s) {
        if (s == CKaVision::footprint) BOTEX_THROW(BE_GENERIC, botex_info_json("camera gone"));
      });
  EXPECT_TRUE(expect_botex(BE_GENERIC, "camera gone", [] { bnw_validate(); }));
  EXPECT_EQ(seen, std::vector<int>{4});

  bnw_links_install({});
  ka_vision_set(nullptr);
  ka_head_set(nullptr);
}

// What the tape output asks of the engine: the nozzles still holding a chip, and the reel-out
// check pair while no station is connected.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/settings_db.h"
#include "core/machine_id.h"
#include "core/paths.h"
#include "engine/bnw.h"
#include "engine/reelout_check.h"
#include "engine_test_util.h"
#include "head/ka_nozzle.h"
#include "machine/ka_avatar.h"
#include "records/db_s.h"
#include "records/parcel.h"
#include "support/test_env.h"

namespace {

class engine_counts : public ::testing::Test {
 protected:
  engine_counts() {
    paths_setup();
    db_settings_init();
    db_s_init();
    parcel_init_next_id();
    machine_conf = conf_set_defaults().at(machine_code());
  }
  // The nozzle list and the check pair outlive the fixture object, so both are emptied here to
  // keep them from the next test; the databases then close in reverse order of opening.
  ~engine_counts() override {
    ka_nozzles_set({});
    reelout_check_set(nullptr, nullptr);
    db_s_uninit();
    db_settings_close();
  }
  // As a member it is built before the constructor's body and destroyed after the destructor's, so
  // it spans both databases' opening and closing.
  test_home home_;
};

TEST(engine_used_nozzles, UsedNozzlesAreThoseHoldingAChip) {
  engine_test::engine_machine machine;
  const auto nozzles = ka_nozzles();
  // Stops the test on a shorter list, since indexes 1 and 3 are used below.
  ASSERT_EQ(nozzles.size(), 4u);
  EXPECT_EQ(f_count_used_nozzles(), 0);
  // Only the id is passed on; the temporary parcel ends with this statement.
  nozzles[1]->Load(CParcel().id());
  nozzles[3]->Load(CParcel().id());
  EXPECT_EQ(f_count_used_nozzles(), 2);
  nozzles[1]->Unload();
  EXPECT_EQ(f_count_used_nozzles(), 1);
}

TEST_F(engine_counts, ReeloutCheckAnswersAsDisconnectedUntilSet) {
  EXPECT_EQ(reelout_check_wait(), "disconnected.");
  EXPECT_FALSE(reelout_check_match());
  reelout_check_set([] { return std::string("{id:1,status=ok}"); }, [] { return true; });
  EXPECT_EQ(reelout_check_wait(), "{id:1,status=ok}");
  EXPECT_TRUE(reelout_check_match());
  // Null functions remove the pair, and with no worker started the answer is "disconnected."
  // again.
  reelout_check_set(nullptr, nullptr);
  EXPECT_EQ(reelout_check_wait(), "disconnected.");
}

}  // namespace

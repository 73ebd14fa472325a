// The run's hand-over point and the order in which carried chips go out.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "head/ka_nozzle.h"
#include "media/media_fixture.h"
#include "records/parcel.h"
#include "handover_fixture.h"
#include "run/bnw_automatic.h"
#include "support/log_capture.h"

using namespace run_test;

namespace {

std::shared_ptr<CKaNozzle> nozzle_with(int n, std::optional<int> code) {
  auto nozzle = std::make_shared<CKaNozzle>("Nozzle" + std::to_string(n), nullptr);
  if (code) {
    CParcel chip;
    chip.set_status_code(*code);
    nozzle->Load(chip.id());
  }
  return nozzle;
}

std::vector<std::string> names(const std::vector<std::shared_ptr<CKaNozzle>>& nozzles) {
  std::vector<std::string> out;
  for (const auto& n : nozzles) out.push_back(n->GetSlotName());
  return out;
}

}  // namespace

TEST(handover_point, WithNoCorrectionWaitingItGivesAndTakesBackInOrder) {
  run_holds_token run;
  log_capture log;
  bool parked_seen = false;
  handover_point([&] { parked_seen = BusyState.load() && handover_token.count() == 1; });
  EXPECT_TRUE(parked_seen);
  EXPECT_EQ(handover_lines(log), kHandoverLines);
  EXPECT_EQ(handover_token.count(), 0);
  EXPECT_FALSE(BusyState.load());
  // No wait at a cycle start.
  handover_point(nullptr);
  EXPECT_EQ(handover_token.count(), 0);
}

TEST(handover_point, AParkedWaitThatRaisesStillTakesTheTokenBackAndLowersTheFlag) {
  run_holds_token run;
  log_capture log;
  EXPECT_THROW(handover_point([] { throw std::runtime_error("device wait"); }), std::runtime_error);
  EXPECT_EQ(handover_lines(log), kHandoverLines);
  EXPECT_EQ(handover_token.count(), 0);
  EXPECT_FALSE(BusyState.load());
}

// The nozzles "Nozzle1".. carrying chips of these codes (none: empty), in the order
// nozzles_by_code_desc gives them; the nozzles are emptied again (their payload persists).
std::vector<std::string> order_of(const std::vector<std::optional<int>>& codes) {
  std::vector<std::shared_ptr<CKaNozzle>> nozzles;
  for (size_t i = 0; i < codes.size(); ++i) nozzles.push_back(nozzle_with(static_cast<int>(i) + 1, codes[i]));
  const auto sorted = nozzles_by_code_desc(nozzles);
  for (const auto& n : nozzles)
    if (n->Payload()) n->Unload();
  return names(sorted);
}

TEST(chip_order, CarriedChipsGoOutByFallingCodeAndEqualCodesKeepNozzleOrder) {
  media_test::media_env env;
  using names_t = std::vector<std::string>;
  EXPECT_EQ(order_of({-1, 2, 0}), (names_t{"Nozzle2", "Nozzle3", "Nozzle1"}));
  EXPECT_EQ(order_of({0, 5, 0, 5}), (names_t{"Nozzle2", "Nozzle4", "Nozzle1", "Nozzle3"}));
  // A holder without a chip goes last.
  EXPECT_EQ(order_of({std::nullopt, -1}), (names_t{"Nozzle2", "Nozzle1"}));
  EXPECT_TRUE(order_of({}).empty());
}

// Pick validation on the card stand-in: the steps per empty nozzle in list order, the nozzles
// skipped, the warning of a nozzle whose vacuum is stuck on, the simulated card, and the errors
// that end the validation. The vision is stood in for by the links' two calls.
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "core/botex.h"
#include "guarded_head.h"
#include "head/bnw_validator.h"
#include "step_recorder.h"
#include "support/expect.h"
#include "support/log_capture.h"

using namespace head_test;
using calls = std::vector<std::string>;

namespace {

constexpr int kWarning = 3;

// A nozzle whose suction fails.
class refusing_nozzle : public CKaNozzle {
 public:
  explicit refusing_nozzle(const std::string& name) : CKaNozzle(name, nullptr) {}
  int suck() override { BOTEX_THROW(BE_GENERIC, botex_info_json("suction refused")); }
};

class validation : public guarded_head, public step_recorder {
 public:
  void SetUp() override {
    guarded_head::SetUp();
    // Cylinders that travel at once: the validation's waits return at once here, and the next
    // nozzle's move checks that every cylinder is home.
    start_guarded_card(4, 0);
    head->Conf_Load();
    install([this] { return clock.now(); });
    ASSERT_EQ(head->Open(), 0);
    for (auto& n : nozzles) ASSERT_EQ(ka_nozzle_open(*n), 0);
    unload_all();
    link();
    journal_clear();
  }
  void TearDown() override {
    unload_all();
    bnw_links_install({});
    guarded_head::TearDown();
  }

  // The head over a swapped nozzle, opened as the set-up opens it; its set-up steps are not
  // the test's.
  void remake_head() {
    make_head();
    ASSERT_EQ(head->Open(), 0);
    clear_steps();
    journal_clear();
  }

  // The running store outlives the test: leave no chip on a nozzle behind.
  void unload_all() {
    for (auto& n : nozzles)
      if (n->Payload()) n->Unload();
  }

  // The links with a vision stand-in that records its calls (and the journal's length then).
  void link() {
    bnw_links_install({[this] { return std::static_pointer_cast<CKaHead>(head); },
                       [this](int scenario) {
                         if (activate_fails) BOTEX_THROW(BE_GENERIC, botex_info_json("no light"));
                         vision.push_back(fmt::format("activate {} after {}", scenario, steps().size()));
                         return 0;
                       },
                       [this] {
                         vision.push_back(fmt::format("mute after {}", steps().size()));
                         return 7;
                       }});
  }

  calls steps() { return step_recorder::steps({"cmmDoPutOne(", "cmmIxLineTo("}); }

  // What the journal shows for one empty nozzle (numbered 1 to 4): the move, then the air and
  // cylinder steps with their waits. The first lowering of a nozzle carries the cylinder's
  // auto delay.
  static calls nozzle_steps(int n) {
    const int suck = static_cast<int>(conf_value_json(fmt::format("nozzle{}_suck_o", n)).asInt());
    const int puff = static_cast<int>(conf_value_json(fmt::format("nozzle{}_puff_o", n)).asInt());
    const int cyl = static_cast<int>(conf_value_json(fmt::format("nozzle{}_cylinder_o", n)).asInt());
    auto put = [](int ch, int v) { return fmt::format("cmmDoPutOne({},{})", ch, v); };
    return {"line",          put(puff, 0),      put(suck, 1),  put(cyl, 1),  "sleep 500000", "sleep 200000",
            put(puff, 1),    put(suck, 0),      put(cyl, 0),   "sleep 200000", put(puff, 0),  put(suck, 0)};
  }

  // The steps with the line moves shown as "line"; their targets go to `targets`.
  calls steps_with_lines(std::vector<std::pair<double, double>>* targets = nullptr) {
    calls out;
    for (auto& s : steps()) out.push_back(s.rfind("cmmIxLineTo(", 0) == 0 ? "line" : s);
    if (targets)
      for (const auto& r : card_journal("cmmIxLineTo"))
        targets->emplace_back(r["args"][1][0].asDouble(), r["args"][1][1].asDouble());
    return out;
  }

  std::vector<std::string> vision;
  bool activate_fails = false;
};

calls join(std::initializer_list<calls> parts) {
  calls out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

TEST_F(validation, EveryEmptyNozzleInListOrderOverTheReference) {
  // Nozzle 2 holds a chip; nozzle 3 has no rotation axis; nozzle 1 stands turned.
  nozzles[1]->Load(42);
  nozzles[2] = std::make_shared<CKaNozzle>("Nozzle3", nullptr);
  ASSERT_EQ(ka_nozzle_open(*nozzles[2]), 0);
  remake_head();
  nozzles[0]->rotate_to(30.0);
  nozzles[0]->rotate_wait();
  journal_clear();
  log_capture log;

  EXPECT_EQ(bnw_validate(), 7);

  std::vector<std::pair<double, double>> targets;
  EXPECT_EQ(steps_with_lines(&targets), join({{"sleep 200000"}, nozzle_steps(1), nozzle_steps(3), nozzle_steps(4)}));
  // Over "Ref" less the nozzle's offset, in pulses of 20 mm per 10000.
  ASSERT_EQ(targets.size(), 3u);
  const int validated[] = {0, 2, 3};
  for (std::size_t i = 0; i < targets.size(); ++i) {
    CKaNozzle& n = *nozzles[validated[i]];
    EXPECT_DOUBLE_EQ(targets[i].first, std::trunc((head->x() - n.offset_slot().x()) * 500)) << i;
    EXPECT_DOUBLE_EQ(targets[i].second, std::trunc((head->y() - n.offset_slot().y()) * 500)) << i;
  }
  nozzles[0]->rotate_wait();
  EXPECT_NEAR(nozzles[0]->angle(), 0.0, 1e-9);
  // The vision: activated before any step, muted after the last.
  EXPECT_EQ(vision, (std::vector<std::string>{"activate 4 after 0", fmt::format("mute after {}", steps().size())}));
  EXPECT_EQ(count_at(log, kWarning, "Abnormal air pressure"), 0);
  // The chip stays where it was.
  EXPECT_TRUE(nozzles[1]->Payload());
}

TEST_F(validation, AllNozzlesHoldingChipsOnlyActivateWaitAndMute) {
  for (int i = 0; i < 4; ++i) nozzles[i]->Load(100 + i);
  EXPECT_EQ(bnw_validate_empty_nozzles(), 7);
  EXPECT_EQ(steps_with_lines(), calls{"sleep 200000"});
  EXPECT_EQ(vision, (std::vector<std::string>{"activate 4 after 0", "mute after 1"}));
}

TEST_F(validation, StuckVacuumIsOnlyAWarning) {
  force_input(static_cast<int>(conf_nozzle2_air_sensor_i()), "1");
  log_capture log;
  EXPECT_EQ(bnw_validate(), 7);
  EXPECT_EQ(count_at(log, kWarning, "Abnormal air pressure sensor status at nozzle 2"), 1);
  EXPECT_EQ(count_at(log, kWarning, "Abnormal air pressure"), 1);
  EXPECT_EQ(steps_with_lines(),
            join({{"sleep 200000"}, nozzle_steps(1), nozzle_steps(2), nozzle_steps(3), nozzle_steps(4)}));
}

TEST_F(validation, ErrorsEndItWhereTheyHappen) {
  // The vision fails: no nozzle is touched.
  activate_fails = true;
  EXPECT_TRUE(expect_botex(BE_GENERIC, "no light", [] { bnw_validate(); }));
  EXPECT_TRUE(steps_with_lines().empty());
  EXPECT_TRUE(vision.empty());

  // A nozzle operation fails: the nozzles before it are done, the later ones untouched, and
  // the vision stays active.
  activate_fails = false;
  nozzles[1] = std::make_shared<refusing_nozzle>("Nozzle2");
  remake_head();
  EXPECT_TRUE(expect_botex(BE_GENERIC, "suction refused", [] { bnw_validate(); }));
  EXPECT_EQ(steps_with_lines(), join({{"sleep 200000"}, nozzle_steps(1), {"line"}}));
  EXPECT_EQ(vision, std::vector<std::string>{"activate 4 after 0"});

  // Without links there is nothing to validate with.
  bnw_links_install({});
  EXPECT_TRUE(expect_botex(BE_GENERIC, "pick validation has no vision.", [] { bnw_validate(); }));
}

TEST(validation_fake, NoPauseNoWarningButEveryMove) {
  head_env env;
  start_fake_card();
  machine_conf.head_axis_x_ppt = machine_conf.head_axis_y_ppt = machine_conf.head_axis_z_ppt = 10000;
  machine_conf.head_axis_x_pitch = machine_conf.head_axis_y_pitch = 20;
  machine_conf.head_axis_z_pitch = 10;
  machine_conf.physical_limit = "1000 1000 50";
  manual_clock clock;
  running_io io;
  ka_nozzle_list nozzles;
  for (int i = 1; i <= 4; ++i) nozzles.push_back(std::make_shared<CKaNozzle>(fmt::format("Nozzle{}", i), nullptr));
  auto head = std::make_shared<CKaHead>(nozzles);
  head->Conf_Load();
  head->Open();
  for (auto& n : nozzles) ka_nozzle_open(*n);
  motion_set_machine_safe(true);
  int activations = 0;
  bnw_links_install({[head] { return head; }, [&](int) { return ++activations; }, [] { return 0; }});
  log_capture log;
  for (int round = 0; round < 5; ++round) EXPECT_EQ(bnw_validate(), 0);
  EXPECT_EQ(activations, 5);
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_EQ(count_at(log, kWarning, "Abnormal air pressure"), 0);
  // The last move put nozzle 4 over the reference, and its outputs are off again.
  EXPECT_NEAR(head->get_x(), head->x() - nozzles[3]->offset_slot().x(), 0.01);
  EXPECT_NEAR(head->get_y(), head->y() - nozzles[3]->offset_slot().y(), 0.01);
  EXPECT_FALSE(nozzles[3]->is_suck_on());
  EXPECT_FALSE(nozzles[3]->is_puff_on());
  bnw_links_install({});
  motion_set_machine_safe(false);
}

// The chip-in-slot check against the matching service of the peers' stand-in: the scenario of
// each kind of slot, the two looks and their boundaries, and the tape steps that bring a chip.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "device/ka_device.h"
#include "head/ka_head.h"
#include "media/kio_ancillary_tray.h"
#include "media/kio_automatic_tray.h"
#include "media/kio_manual_tray.h"
#include "media/kio_reelin_ele.h"
#include "media/kio_reelout_io.h"
#include "media/kio_trash_tray.h"
#include "media/kio_tubein.h"
#include "media/kio_tubeout.h"
#include "motion/ka_motion.h"
#include "motion/ka_sleep.h"
#include "records/db_cv.h"
#include "vision/cv_utils.h"
#include "vision/ka_vp.h"
#include "vision_fixture.h"
#include "vision_service.h"

namespace vision_test {
namespace {

// Tests the chip check with a head and vision on a simulated card, while scripted matching answers
// stand for what the camera sees. A look first matches the scenario of the slot's medium, and a
// good match there means an empty slot. Otherwise identity is matched: a good match means a chip,
// and a poor one raises because the state is unclear. The fixture hands head and vision to the
// checked functions through installed links, which a test can replace. The service's log shows
// which looks were taken and in what order.
constexpr const char* kGood = R"({"result": true, "offset": {"x": 0, "y": 0}, "quality": 0.05})";
// Differs from the good answer in its quality alone: lower is better, and 0.5 misses the limit of
// 0.1.
constexpr const char* kPoor = R"({"result": true, "offset": {"x": 0, "y": 0}, "quality": 0.5})";

// A slot of a medium, at a place of its own.
class test_slot : public CSlot {
 public:
  // The owner may be null, which the scenario table uses. Values 0 and 1 are the x and y that the
  // head travels to.
  test_slot(const std::shared_ptr<CKio>& owner, double x, double y) : CSlot(owner, "S1") {
    set<0>(x);
    set<1>(y);
  }
};

// A tape input that counts its steps and tells the test about each.
class counting_tape : public CTapeIn_air {
 public:
  using CTapeIn_air::CTapeIn_air;
  // Replaces the tape's real step. The count goes up before the callback, so the first call
  // reports step 1.
  int Step() override {
    ++steps;
    if (on_step) on_step(steps);
    return 0;
  }
  std::atomic<int> steps{0};
  std::function<void(int)> on_step;
};

class ChipInSlot : public VisionFixture {
 public:
  vision_service service;
  std::shared_ptr<CKaHead> head;
  ka_nozzle_list nozzles;

  void SetUp() override {
    // The configuration file's structured values (the axes' speed limits) for the head's moves.
    conf_init();
    VisionFixture::SetUp();
    // No air or door sensor on the simulated card.
    machine_conf.machine_air_ensure = false;
    machine_conf.machine_door_ensure = false;
    // Points the matching requests at this test's service; without it the scripted answers would
    // not be reached.
    machine_conf.cv_uri = service.base();
    db_cv_init();
    queue = std::make_shared<CProcQueue>(1, 100);
    queue->start();
    head = std::make_shared<CKaHead>(nozzles);
    head->Conf_Load();
    motion_set_machine_safe(true);
    // The links read the members when they are called, so they return whatever head and vision
    // hold at that moment.
    cv_utils_links_install({[this] { return head; }, [this] { return vision; }});
  }
  void TearDown() override {
    // The links go first, so that nothing can fetch the head while it is being taken apart. The
    // queue is stopped after the head is gone, and its object is released only after the base
    // class has finished.
    cv_utils_links_install({});
    motion_set_machine_safe(false);
    head.reset();
    queue->stop();
    db_cv_uninit();
    VisionFixture::TearDown();
    queue.reset();
  }

  std::vector<std::string> scenarios_asked() const {
    std::vector<std::string> out;
    for (const auto& entry : service.log()) out.push_back(entry.target);
    return out;
  }
  std::shared_ptr<CSlot> socket_slot(double x = 30, double y = 40) {
    // Held in a member so that the device lives on after this function returns. A second call
    // replaces it and drops the fixture's hold on the earlier one.
    device = std::make_shared<CKaDevice>("A1", nullptr);
    return std::make_shared<test_slot>(device, x, y);
  }
  std::shared_ptr<CKaDevice> device;
};

TEST_F(ChipInSlot, TheScenarioFollowsTheKindOfTheSlotsMedium) {
  struct {
    const char* what;
    std::shared_ptr<CKio> owner;
    int scenario;
  } cases[] = {
      {"manual tray", std::make_shared<CManualTray>("MT", "Tray"), 3},
      {"automatic tray", std::make_shared<CAutoTray>("AT", "Tray"), 3},
      {"ancillary tray", std::make_shared<CAncillaryTray>("AncTray", "AncTray"), 3},
      {"trash tray", std::make_shared<CTrashTray>("NG1", "NG1"), 3},
      {"tape input", std::make_shared<CTapeIn_air>("TapeIn1/air", "TapeIn1"), 6},
      {"tube input", std::make_shared<CTubeIn>("TubeIn1", "TubeIn1"), 6},
      {"tape output", std::make_shared<CTapeOut_io>("TapeOut1/io", "TapeOut1"), 7},
      {"tube output", std::make_shared<CTubeOut>("TubeOut1", "TubeOut1"), 7},
      {"socket", std::make_shared<CKaDevice>("A1", nullptr), 5},
      {"no owner", nullptr, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(cv_scenario_of_slot(std::make_shared<test_slot>(c.owner, 0, 0)), c.scenario) << c.what;
  // A missing slot gives 0 just like a slot without an owner, so the lookup itself does not raise.
  EXPECT_EQ(cv_scenario_of_slot(nullptr), 0);
}

TEST_F(ChipInSlot, AnEmptySocketMatchesItsOwnScenarioOnce) {
  // Quality 0.05 with no offset is a good match, so the slot counts as empty and identity is never
  // asked. The single logged request proves it.
  service.answer_always("socket_cell", reply(200, kGood));
  const auto slot = socket_slot(31, 41);
  EXPECT_FALSE(cv_chip_in_slot_check(slot));
  EXPECT_EQ(scenarios_asked(), std::vector<std::string>{"/scenarios/socket_cell"});
  double x = 0, y = 0;
  // The check leaves the head above the slot; it does not travel back.
  head->current_xyz(&x, &y, nullptr);
  EXPECT_DOUBLE_EQ(x, 31);
  EXPECT_DOUBLE_EQ(y, 41);
  // The vision stays on the last scenario.
  EXPECT_EQ(vision->scenario_text_now(), "socket_cell");
}

TEST_F(ChipInSlot, ASocketWithAChipMatchesIdentityAfterItsOwnScenario) {
  service.answer_always("socket_cell", reply(200, kPoor));
  service.answer_always("identity", reply(200, kGood));
  EXPECT_TRUE(cv_chip_in_slot_check(socket_slot()));
  EXPECT_EQ(scenarios_asked(), (std::vector<std::string>{"/scenarios/socket_cell", "/scenarios/identity"}));
  EXPECT_EQ(vision->scenario_text_now(), "identity");
}

// The limits are strict: x and y must lie between -50 and 50 and quality below 0.1, so a value
// exactly on a limit is a poor match. An answer whose result is false raises at once and is not
// treated as a poor match.
TEST_F(ChipInSlot, OnlyAStrictlyGoodMatchCounts) {
  const auto answer = [](bool result, double x, double y, double quality) {
    // Doubled braces are how fmt writes a literal brace; the single ones take the values.
    return fmt::format(R"({{"result": {}, "offset": {{"x": {}, "y": {}}}, "quality": {}}})", result, x, y, quality);
  };
  struct {
    const char* what;
    std::string socket_cell;
    std::string identity;
    std::string error;  // "" when the check answers
    bool chip;
  } cases[] = {
      {"quality 0.1", answer(true, 0, 0, 0.1), answer(true, 0, 0, 0.1), "I am not sure if there is chip inside the slot.", false},
      {"x exactly 50", answer(true, 50, 0, 0), answer(true, -49.9, 49.9, 0.09), "", true},
      {"y exactly -50", answer(true, 0, -50, 0), answer(true, 0, 0, 0), "", true},
      {"neither good", answer(true, 60, 0, 0), answer(true, 0, 50, 0), "I am not sure if there is chip inside the slot.", false},
      {"no result on the slot", answer(false, 0, 0, 0), answer(true, 0, 0, 0), "Calc() failed", false},
      {"no result on identity", answer(true, 99, 0, 0), answer(false, 0, 0, 0), "Calc() failed", false},
      {"just good", answer(true, 49.99, -49.99, 0.0999), answer(false, 0, 0, 0), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    service.answer_always("socket_cell", reply(200, c.socket_cell));
    service.answer_always("identity", reply(200, c.identity));
    const auto slot = socket_slot();
    if (c.error.empty()) {
      // Starts as the opposite of the expected answer, so a check that never assigned it would
      // fail.
      bool chip = !c.chip;
      EXPECT_EQ(catch_botex([&] { chip = cv_chip_in_slot_check(slot); }).thrown, false);
      EXPECT_EQ(chip, c.chip);
    } else {
      EXPECT_TRUE(expect_botex(BE_GENERIC, c.error, [&] { cv_chip_in_slot_check(slot); }));
    }
  }
}

TEST_F(ChipInSlot, MissingPartsAndANullSlotRaiseBeforeAnythingMoves) {
  double x0 = -1;
  head->current_xyz(&x0, nullptr, nullptr);
  // The null slot is refused while both links still work; then the vision and the head are taken
  // away in turn.
  EXPECT_TRUE(expect_botex(BE_GENERIC, "bad arguments.", [] { cv_chip_in_slot_check(nullptr); }));
  cv_utils_links_install({[this] { return head; }, [] { return std::shared_ptr<CKaVision>(); }});
  EXPECT_TRUE(expect_botex(BE_GENERIC, "machine part is missing: ka_vision", [&] { cv_chip_in_slot_check(socket_slot()); }));
  cv_utils_links_install({[] { return std::shared_ptr<CKaHead>(); }, [this] { return vision; }});
  EXPECT_TRUE(expect_botex(BE_GENERIC, "machine part is missing: ka_head", [&] { cv_chip_in_slot_check(socket_slot()); }));
  EXPECT_TRUE(scenarios_asked().empty());
  double x = -1;
  head->current_xyz(&x, nullptr, nullptr);
  // Together with the empty request log this shows that the refusals come before any move or
  // match.
  EXPECT_EQ(x, x0);
}

TEST_F(ChipInSlot, ATapeInputIsSteppedUntilItsPocketHoldsAChip) {
  auto tape = std::make_shared<counting_tape>("TapeIn1/air", "TapeIn1");
  const auto slot = std::make_shared<test_slot>(tape, 10, 10);
  // Empty pocket until the second step brings a chip.
  service.answer_always("input_cell", reply(200, kGood));
  service.answer_always("identity", reply(200, kPoor));
  // The answers change during the second step, so the next look finds a poor match on the pocket
  // and a good one on identity, which means a chip.
  tape->on_step = [&](int step) {
    if (step != 2) return;
    service.answer_always("input_cell", reply(200, kPoor));
    service.answer_always("identity", reply(200, kGood));
  };
  cv_make_chip_in_slot(slot);
  EXPECT_EQ(tape->steps, 2);
}

TEST_F(ChipInSlot, ATapeInputThatStaysEmptyGivesUpAfterFourSteps) {
  auto tape = std::make_shared<counting_tape>("TapeIn1/air", "TapeIn1");
  const auto slot = std::make_shared<test_slot>(tape, 10, 10);
  service.answer_always("input_cell", reply(200, kGood));
  EXPECT_TRUE(expect_botex(BE_GENERIC, "I can not make a chip inside the slot in 5 times.", [&] { cv_make_chip_in_slot(slot); }));
  // The limit counts looks and not steps: the fifth look ends the attempt with no step after it,
  // so the message says 5 while the tape moved 4 times.
  EXPECT_EQ(tape->steps, 4);
  // Six looks: the first of the make, then five of the tape's own.
  EXPECT_EQ(scenarios_asked(), std::vector<std::string>(6, "/scenarios/input_cell"));
}

// Only a tape input can be stepped, so an empty slot elsewhere raises after a single look. Calling
// the stepping function directly on a socket raises a text of its own.
TEST_F(ChipInSlot, AnEmptySlotOfAnotherMediumIsNotStepped) {
  auto out = std::make_shared<CTapeOut_io>("TapeOut1/io", "TapeOut1");
  service.answer_always("output_cell", reply(200, kGood));
  EXPECT_TRUE(expect_botex(BE_GENERIC, "I can not make a chip inside the slot.",
                           [&] { cv_make_chip_in_slot(std::make_shared<test_slot>(out, 5, 5)); }));
  EXPECT_EQ(scenarios_asked(), std::vector<std::string>{"/scenarios/output_cell"});
  service.answer_always("socket_cell", reply(200, kGood));
  EXPECT_TRUE(expect_botex(BE_GENERIC, "I can not make a chip inside the slot/reelin",
                           [&] { cv_step_tape_until_chip(socket_slot()); }));
}

// On a real card each look waits for the light and each step for the tape; the waits go
// through the pause that the simulated card skips.
TEST_F(ChipInSlot, LooksWaitForTheLightAndStepsForTheTapeUnlessTheCardIsSimulated) {
  std::mutex mutex;
  std::vector<std::string> pauses;
  // Records each pause and returns at once, so the test can check the waits without spending them.
  // The lock protects the list in case a pause comes from another thread.
  ka_sleep_set_sleeper([&](std::chrono::microseconds us) {
    std::lock_guard<std::mutex> lock(mutex);
    pauses.push_back(std::to_string(us.count()));
  });
  // These settings are in milliseconds while the sleeper receives microseconds: 120 becomes
  // "120000" and 340 becomes "340000".
  machine_conf.carried_camera_light_stable_time = 120;
  machine_conf.unattended_reelin_stable_time = 340;
  auto tape = std::make_shared<counting_tape>("TapeIn1/air", "TapeIn1");
  tape->on_step = [&](int) {
    std::lock_guard<std::mutex> lock(mutex);
    pauses.push_back("step");
  };
  const auto slot = std::make_shared<test_slot>(tape, 10, 10);
  service.answer_always("input_cell", reply(200, kGood));
  // Simulated card: no pause at all.
  EXPECT_TRUE(catch_botex([&] { cv_step_tape_until_chip(slot); }).thrown);
  EXPECT_EQ(pauses, std::vector<std::string>(4, "step"));
  pauses.clear();
  // The card word of a real card: the head was moved by the simulation all the same.
  machine_conf.comizoa_mounted = "card";
  tape->steps = 0;
  EXPECT_TRUE(catch_botex([&] { cv_step_tape_until_chip(slot); }).thrown);
  machine_conf.comizoa_mounted = "fake";
  // The sleeper refers to local variables of this test, so it must be removed before they go out
  // of scope.
  ka_sleep_set_sleeper(nullptr);
  // The first look waits for the light alone. Each of the four steps then adds the step, the
  // tape's wait and the next look's wait, which makes 1 + 4 * 3 = 13 entries.
  std::vector<std::string> expected{"120000"};
  for (int i = 0; i < 4; ++i) expected.insert(expected.end(), {"step", "340000", "120000"});
  EXPECT_EQ(pauses, expected);
}

}  // namespace
}  // namespace vision_test

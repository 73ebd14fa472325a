// The assembled machine of every model on the stand-ins: brought up on the card library
// stand-in as the boot does it, its body check, a pick from the input medium and a place into
// a socket, a chip-in-slot check, then closed and released without a part left behind, and
// brought up a second time in the same process; on two models also with "usb" cameras on the
// camera library stand-ins.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <boost/dll/shared_library.hpp>
#include <gtest/gtest.h>

#include "core/machine_id.h"
#include "core/machine_models.h"
#include "machine/camera_world.h"
#include "machine/machine_fixture.h"
#include "motion/ka_motion.h"
#include "head/ka_head.h"
#include "media/kio_manual_tray.h"
#include "media/kio_reelin.h"
#include "media/kio_tubein.h"
#include "options/kio_mode.h"
#include "device/ka_device.h"
#include "records/db_cv.h"
#include "support/expect.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "vision/ka_camera.h"
#include "vision/cv_utils.h"
#include "vision/vision_service.h"

using namespace machine_test;

namespace {

// How often the card journal shows the output switched to the value.
long writes(int channel, int value) {
  const auto calls = head_test::journal_calls();
  return std::count(calls.begin(), calls.end(), fmt::format("cmmDoPutOne({},{})", channel, value));
}

// The first cell of the input medium the model's media mode feeds from.
std::shared_ptr<CSlot> first_input_cell() {
  std::shared_ptr<CKio> medium;
  switch (ka_machine_io_mode() & 0xffffu) {
    case KIO_IN_TAPE: medium = ka_reelin1(); break;
    case KIO_IN_TUBE: medium = ka_tubein(); break;
    default: medium = ka_tray(); break;
  }
  if (!medium) return nullptr;
  const auto cells = medium->key_cells();
  return cells.empty() ? nullptr : cells.front();
}

std::shared_ptr<CSlot> first_socket_of_a1() {
  const auto devices = ka_devices();
  const auto device = devices.find("A1");
  if (device == devices.end()) return nullptr;
  const auto cells = device->second->key_cells();
  return cells.empty() ? nullptr : cells.front();
}

// Teaches the cell a position and puts "Nozzle1" over it; the head ends there, moved by the
// nozzle's offset.
void nozzle_over(const std::shared_ptr<CSlot>& cell, double x, double y) {
  cell->set_org(x, y, 5.0);
  const auto head = ka_head();
  EXPECT_EQ(head->NozzleTo(cell, 0, ka_point_t(0.0, 0.0, 0.0), 0.0, {1.0, 1.0, 1.0}, 1), 0);
  const ka_point_t& offset = head->nozzle_at(0)->offset_slot();
  EXPECT_NEAR(head->get_x(), x - offset.x(), 0.01);
  EXPECT_NEAR(head->get_y(), y - offset.y(), 0.01);
}

// A chip under "Nozzle1" picked from the first cell of the input medium and placed into the
// first socket of "A1" through the head's entry points, which run the model's own sequences.
// The base models stroke the nozzle's cylinder down and up once in each. The variant has no
// cylinder: set 110 (code 110) closes the clamp for the pick from a slot and not for the place
// into a socket, set 111 (8, 9, 111) the other way round; set 111's places leave the result
// list as the entry point set it (the nozzle set), which the production run does not read.
void pick_and_place(bool variant) {
  SCOPED_TRACE("pick and place");
  const bool set_111 = variant && machine_code() != 110;
  const int cylinder = conf_value_json("nozzle1_cylinder_o").asInt();
  const int suck = conf_value_json("nozzle1_suck_o").asInt();
  const int clamp = variant ? static_cast<int>(conf_nozzle1_clamp_o()) : -1;
  const auto cell = first_input_cell();
  const auto socket = first_socket_of_a1();
  ASSERT_TRUE(cell);
  ASSERT_TRUE(socket);
  EXPECT_EQ(socket->node_name().rfind("A1_", 0), 0u) << socket->node_name();
  motion_set_machine_safe(true);
  nozzle_over(cell, 150.0, 100.0);
  head_test::journal_clear();
  head_test::chip_under(1);
  std::vector<int> failed{7};
  const auto pick = catch_any([&] { ka_head()->PickFromSlot(cell->z(), {0}, failed); });
  EXPECT_FALSE(pick.thrown) << pick.text;
  EXPECT_TRUE(failed.empty());
  EXPECT_GT(writes(suck, 1), 0);
  EXPECT_EQ(writes(cylinder, 1), variant ? 0 : 1);
  if (variant) EXPECT_EQ(writes(clamp, 1), set_111 ? 0 : 1);

  nozzle_over(socket, 240.0, 130.0);
  head_test::journal_clear();
  failed = {7};
  const auto place = catch_any([&] { ka_head()->PlaceToSocket(socket->z(), {0}, failed); });
  EXPECT_FALSE(place.thrown) << place.text;
  EXPECT_EQ(failed, set_111 ? std::vector<int>{0} : std::vector<int>{});
  EXPECT_EQ(writes(cylinder, 1), variant ? 0 : 1);
  if (variant) EXPECT_EQ(writes(clamp, 1), set_111 ? 1 : 0);
  head_test::chip_under(1, false);
  motion_set_machine_safe(false);
}

// One chip-in-slot check of the first socket of "A1" against the matching service of the
// peers' stand-in: its own scenario matches poorly, the identity well, so a chip is there.
void chip_in_first_socket(vision_test::vision_service& service) {
  SCOPED_TRACE("chip in slot");
  const auto socket = first_socket_of_a1();
  ASSERT_TRUE(socket);
  service.answer_always("socket_cell", vision_test::reply(200, R"({"result": true, "offset": {"x": 0, "y": 0}, "quality": 0.5})"));
  service.answer_always("identity", vision_test::reply(200, R"({"result": true, "offset": {"x": 0, "y": 0}, "quality": 0.05})"));
  db_cv_init();
  motion_set_machine_safe(true);
  bool chip = false;
  const auto check = catch_any([&] { chip = cv_chip_in_slot_check(socket); });
  EXPECT_FALSE(check.thrown) << check.text;
  EXPECT_TRUE(chip);
  std::vector<std::string> asked;
  for (const auto& entry : service.log()) asked.push_back(entry.target);
  EXPECT_EQ(asked, (std::vector<std::string>{"/scenarios/socket_cell", "/scenarios/identity"}));
  motion_set_machine_safe(false);
  db_cv_uninit();
}

}  // namespace

TEST(AssembledMachine, EveryModelComesUpChecksGoodAndLetsGoOfEveryPartTwice) {
  struct row {
    const char* model;
    int code;  // through the code seam after the model's set-up; 0: the model's own
    bool usb;  // both cameras "usb" on the library stand-ins instead of "fake"
  };
  const std::vector<row> rows = {{"tq02", 0, false},  {"tq02m", 0, false}, {"tq03", 0, false},
                                 {"tq05", 0, false},  {"tq05a", 0, false}, {"tq05ex", 0, false},
                                 {"tq02", 110, false}, {"tq02", 111, false}, {"tq02", 0, true},
                                 {"tq05a", 0, true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.model) + " " + std::to_string(r.code) + (r.usb ? " usb" : ""));
    machine_env env(r.model, card::sim);
    std::optional<code_override> seam;
    if (r.code) seam.emplace(r.code);
    const bool variant = model_row_of(machine_code())->variant_build;
    const bool fixed_camera = model_row_of(machine_code())->fixed_camera;
    if (variant) wire_variant_clamp();
    plc_if_needed plc;
    std::optional<usb_cameras> usb;
    if (r.usb) usb.emplace();
    vision_test::vision_service service;
    head_test::force_input(machine_conf.air_sensor_i, "1");
    head_test::force_input(machine_conf.door_sensor_i, "1");
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE(round == 1 ? "first bring-up" : "reload");
      log_capture log;
      if (usb) usb->start();
      {
        built_machine machine;
        if (usb) {
          EXPECT_EQ(usb->open(), (std::vector<bool>{true, true}));
          EXPECT_EQ(usb->opens(), 2);
        }
        ASSERT_TRUE(ka_head());
        EXPECT_FALSE(ka_devices().empty());
        EXPECT_EQ(avatar_bodycheck(), (avatar_check_result{0, "all good."}));
        if (round == 1) {
          pick_and_place(variant);
          chip_in_first_socket(service);
        }
      }
      if (usb) {
        EXPECT_EQ(usb->open(), (std::vector<bool>{false, false}));
        EXPECT_EQ(usb->closes(), 2);
        usb->stop();
      }
      EXPECT_FALSE(log.contains("un-released resource found."));
      for (const char* part : {"ka_head", "ka_alarm", "ka_vision", "ka_carried_camera"})
        EXPECT_EQ(log.count(std::string("check ") + part + "().use_count() == 1 failed."), 0) << part;
      EXPECT_EQ(log.count("check ka_fixed_camera().use_count() == 1 failed."), fixed_camera ? 0 : 1);
      EXPECT_FALSE(ka_head());
      EXPECT_TRUE(ka_nozzles().empty());
      EXPECT_TRUE(ka_devices().empty());
    }
  }
}

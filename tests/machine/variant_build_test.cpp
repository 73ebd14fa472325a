// The model variant's machine: the instance the making function picks, the parts its build makes
// for each variant code, its media, and the base lifecycle acting on what it built.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/machine_id.h"
#include "core/machine_models.h"
#include "head/ka_head.h"
#include "machine/ka_avatar_tq02.h"
#include "machine/ka_device_tq02.h"
#include "machine/ka_head_tq02.h"
#include "machine/machine_fixture.h"
#include "media/kio_automatic_tray.h"
#include "media/kio_manual_tray.h"
#include "media/kio_reelin.h"
#include "media/kio_reelout.h"
#include "media/kio_trash_tray.h"
#include "options/options.h"
#include "support/log_capture.h"
#include "vision/ka_camera.h"

using namespace machine_test;

namespace {

// Lists the keys in the map's own iteration order. The comparison with a row's sites therefore
// checks names, number and order at once.
std::vector<std::string> keys(const auto& map) {
  std::vector<std::string> out;
  for (const auto& [k, v] : map) out.push_back(k);
  return out;
}

}  // namespace

TEST(VariantBuild, EachVariantCodeGetsItsHeadNozzleDevicesAndCameras) {
  struct row {
    int code;
    int rotation_axis;  // -1: none
    std::vector<std::string> sites;
    bool fixed_camera;
  };
  const std::vector<row> rows = {
      {8, 3, {"A1", "A2", "B1", "B2"}, true},
      {9, 3, {"A1", "A2", "B1", "B2"}, true},
      {110, -1, {"A1"}, false},
      {111, -1, {"A1"}, false},
  };
  // One pass builds a complete machine per code. The locals end in reverse order, so the machine
  // closes and releases while its code is still overridden and the vision queue of env still runs.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.code);
    machine_env env("tq02");
    code_override code(r.code);
    ASSERT_TRUE(model_row_of(r.code)->variant_build);
    // The making function is asked directly with the row's code, and this instance is dropped at
    // once. The machine under test is made separately by built_machine, from machine_code(), which
    // the override makes return the same code.
    EXPECT_TRUE(dynamic_cast<CKaAvatar_brellund*>(ka_avatar_make(r.code).get()));
    built_machine machine(built_machine::upto::create);
    EXPECT_TRUE(dynamic_cast<CKaHead_brellund*>(ka_head().get()));
    // Comparing shared pointers compares addresses, so this holds only when the head works on the
    // very nozzles the registry has, not on equal copies.
    EXPECT_EQ(ka_head()->nozzles(), ka_nozzles());
    // Fatal on failure, because the checks below index element 0.
    ASSERT_EQ(ka_nozzles().size(), 1u);
    EXPECT_EQ(ka_nozzles()[0]->name(), "Nozzle1");
    EXPECT_TRUE(dynamic_cast<CKaNozzle_brellund*>(ka_nozzles()[0].get()));
    if (r.rotation_axis < 0) {
      EXPECT_FALSE(ka_nozzles()[0]->rotate_axis());
    } else {
      ASSERT_TRUE(ka_nozzles()[0]->rotate_axis());
      EXPECT_EQ(ka_nozzles()[0]->rotate_axis()->axis(), r.rotation_axis);
    }
    EXPECT_EQ(keys(ka_devices()), r.sites);
    for (const auto& [site, device] : ka_devices()) {
      EXPECT_TRUE(dynamic_cast<CKaDevice_brellund*>(device.get())) << site;
      EXPECT_EQ(device->KioName(), site);
    }
    EXPECT_TRUE(ka_clamps().empty());
    // machine_env sets both cameras to "fake" for every row, so the missing fixed camera of 110
    // and 111 follows from the code and not from the configuration.
    EXPECT_EQ(static_cast<bool>(ka_fixed_camera()), r.fixed_camera);
    EXPECT_TRUE(ka_carried_camera());
    EXPECT_TRUE(ka_vision());
    EXPECT_TRUE(ka_alarm());
    EXPECT_FALSE(ka_cpk_mark());
    EXPECT_FALSE(ka_reelin2());
    EXPECT_FALSE(ka_ancillary_tray());
    ASSERT_EQ(ka_trashtrays().size(), 1u);
    EXPECT_EQ(ka_trashtrays()[0]->KioName(), "NG1");
  }
  // The other models keep the base instance.
  for (const auto& model : model_rows())
    if (!model.variant_build)
      EXPECT_FALSE(dynamic_cast<CKaAvatar_brellund*>(ka_avatar_make(model.code).get())) << model.code;
}

TEST(VariantBuild, OneTapeInputForEveryFeederAndTheTraysOfTheBase) {
  struct row {
    const char* mode;
    const char* reelin_if;
    bool tray_inf_io, ancillary, tray_as_trash;
    std::string expected;
  };
  // The interface word is matched with its case: "ele" and "electricity" both give ele, "remote"
  // and "rs232" both give rs232, while "Ele" matches neither pair and ends as air.
  const std::vector<row> rows = {
      {"TapeIn-to-TapeOut", "ele", true, false, false, "in1 TapeIn1/ele/TapeIn1 out TapeOut1/io/TapeOut1 "},
      {"TapeIn-to-TapeOut", "electricity", true, false, false, "in1 TapeIn1/ele/TapeIn1 out TapeOut1/io/TapeOut1 "},
      {"TapeIn-to-TapeOut", "remote", true, false, false, "in1 TapeIn1/rs232/TapeIn1 out TapeOut1/io/TapeOut1 "},
      {"TapeIn-to-TapeOut", "rs232", true, false, false, "in1 TapeIn1/rs232/TapeIn1 out TapeOut1/io/TapeOut1 "},
      {"TapeIn-to-TapeOut", "Ele", true, false, false, "in1 TapeIn1/air/TapeIn1 out TapeOut1/io/TapeOut1 "},
      {"TapeIn-to-TapeOut", "ele", true, false, true,
       "in1 TapeIn1/ele/TapeIn1 out TapeOut1/io/TapeOut1 tray NG/Tray "},
      {"Tray-to-Tray", "ele", true, true, false, "tray AT/Tray "},
      {"Tray-to-Tray", "ele", false, true, false, "tray MT/Tray "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.mode) + " " + r.reelin_if);
    machine_env env("tq02");
    // Options and configuration have to be in place before built_machine below, since its
    // constructor runs Create at once.
    options_set_machine_io(r.mode);
    options_set_tray_inf_io(r.tray_inf_io);
    options_set_use_ancillary_tray(r.ancillary);
    options_set_tray_as_trash(r.tray_as_trash);
    machine_conf.reelin_if = r.reelin_if;
    machine_conf.reelout_if = "io";
    built_machine machine(built_machine::upto::create);
    // Each medium that exists adds its part in a fixed order and a missing one adds nothing, so
    // one comparison proves presence and absence. With Tray-to-Tray the whole text is "tray
    // AT/Tray ", which shows that no tape input, tape output or ancillary tray was made, even with
    // the ancillary option on.
    std::string got;
    auto name = [](const auto& kio) { return kio->KioName() + "/" + kio->KioTag(); };
    if (auto p = ka_reelin1()) got += "in1 " + name(p) + " ";
    if (auto p = ka_reelin2()) got += "in2 " + name(p) + " ";
    if (auto p = ka_reelout()) got += "out " + name(p) + " ";
    if (auto p = ka_tray()) got += "tray " + name(p) + " ";
    if (auto p = ka_ancillary_tray()) got += "anc " + name(p) + " ";
    EXPECT_EQ(got, r.expected);
    // The equality works both ways: a tray named AT must be a CAutoTray, and one named NG or MT
    // must not be.
    if (auto p = ka_tray()) EXPECT_EQ(dynamic_cast<CAutoTray*>(p.get()) != nullptr, p->KioName() == "AT");
  }
}

TEST(VariantBuild, TheBaseLifecycleActsOnWhatTheVariantBuilt) {
  for (const int code : {8, 110}) {
    SCOPED_TRACE(code);
    machine_env env("tq02", card::sim);
    code_override seam(code);
    // Declared outside the inner block so that it outlives the machine and also catches what Close
    // and Release log in its destructor.
    log_capture log;
    {
      built_machine machine;
      EXPECT_FALSE(ka_cpk_mark());
      EXPECT_TRUE(ka_clamps().empty());
      // Drops the calls made while building, so that only those of the Close below are looked at.
      // The destructor closes the machine a second time, after these checks.
      head_test::journal_clear();
      ka_avatar()->Close();
      // The nozzle's turn home is the only call on axis 3.
      const auto on_axis_3 = [] {
        int n = 0;
        // The axis is the first argument, so "(3," right after the name picks it out, and the
        // cmmSx prefix keeps other card calls with a leading 3 from counting.
        for (const auto& c : head_test::journal_calls())
          if (c.find("(3,") != std::string::npos && c.rfind("cmmSx", 0) == 0) ++n;
        return n;
      };
      // Code 8 has a rotation axis, and the check goes through eventually, so the move may reach
      // the journal after Close has returned. Code 110 has none, so its count must be 0.
      if (code == 8)
        EXPECT_TRUE(eventually([&] {
          const auto calls = head_test::calls_of("cmmSxMoveToStart");
          return std::any_of(calls.begin(), calls.end(),
                             [](const std::string& c) { return c.rfind("cmmSxMoveToStart(3,0", 0) == 0; });
        }));
      else
        EXPECT_EQ(on_axis_3(), 0);
    }
    // Code 110 has no fixed camera, and an empty shared pointer has a use count of 0, so the check
    // for exactly one owner fails and is logged once. With code 8 the registry is the sole owner
    // and the line must not appear.
    EXPECT_EQ(log.count("check ka_fixed_camera().use_count() == 1 failed. "), code == 110 ? 1 : 0);
    EXPECT_FALSE(log.contains("un-released resource found."));
  }
}

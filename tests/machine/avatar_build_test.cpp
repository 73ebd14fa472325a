// The machine instance: the registry before and after a build, the build by model and media
// mode, open, close and release as they act on the parts.
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <typeinfo>

#include <gtest/gtest.h>

#include "config/cpk_mark.h"
#include "device/ka_device.h"
#include "head/ka_head.h"
#include "head/ka_nozzle.h"
#include "machine/machine_fixture.h"
#include "media/ka_stations.h"
#include "media/kio_ancillary_tray.h"
#include "media/kio_automatic_tray.h"
#include "media/kio_manual_tray.h"
#include "media/kio_reelin_ele.h"
#include "media/kio_reelin_rs232.h"
#include "media/kio_reelout_io.h"
#include "media/kio_reelout_rs232.h"
#include "media/kio_trash_tray.h"
#include "media/kio_tubein.h"
#include "media/kio_tubeout.h"
#include "motion/ka_alarm.h"
#include "motion/ka_clamp_03.h"
#include "motion/ka_clamp_05.h"
#include "motion/ka_clamp_05e.h"
#include "options/kio_mode.h"
#include "options/options.h"
#include "support/expect.h"
#include "support/log_capture.h"
#include "vision/ka_camera.h"
#include "vision/ka_vision.h"

using namespace machine_test;

namespace {

// Every part entry empty and every container empty; the boot's own entries aside.
void expect_released(const std::string& when) {
  // The same checks run before a build and after a release, so each message carries the moment it
  // belongs to.
  EXPECT_FALSE(ka_alarm()) << when;
  EXPECT_FALSE(ka_head()) << when;
  EXPECT_FALSE(ka_tray()) << when;
  EXPECT_FALSE(ka_ancillary_tray()) << when;
  EXPECT_FALSE(ka_reelin1()) << when;
  EXPECT_FALSE(ka_reelin2()) << when;
  EXPECT_FALSE(ka_reelout()) << when;
  EXPECT_FALSE(ka_tubein()) << when;
  EXPECT_FALSE(ka_tubeout()) << when;
  EXPECT_FALSE(ka_cpk_mark()) << when;
  EXPECT_FALSE(ka_vision()) << when;
  EXPECT_FALSE(ka_fixed_camera()) << when;
  EXPECT_FALSE(ka_carried_camera()) << when;
  EXPECT_TRUE(ka_nozzles().empty()) << when;
  EXPECT_TRUE(ka_trashtrays().empty()) << when;
  EXPECT_TRUE(ka_devices().empty()) << when;
  EXPECT_TRUE(ka_clamps().empty()) << when;
}

// Follows the map's own order and puts a space after each key, the last one too: A1 and A2 give
// "A1 A2 ". The expected site lists therefore end in a space.
std::string join_keys(const auto& map) {
  std::string out;
  for (const auto& [key, value] : map) out += key + " ";
  return out;
}

}  // namespace

TEST(Avatar, RegistryIsEmptyBeforeTheBuildAndAfterReleaseButForTheBootsEntries) {
  expect_released("before");
  EXPECT_FALSE(ka_avatar());
  EXPECT_FALSE(ka_fixer());
  EXPECT_FALSE(ka_gateguard());
  machine_env env("tq05a");
  // Both switches are set before the build, which is what makes the two stations.
  machine_conf.fixer_used = true;
  machine_conf.gateguard_used = true;
  {
    // The end of this block destroys the machine, and the checks after it look at what the release
    // left.
    built_machine machine;
    EXPECT_TRUE(ka_fixer());
    EXPECT_TRUE(ka_gateguard());
  }
  expect_released("after");
  EXPECT_FALSE(ka_avatar());
  EXPECT_TRUE(ka_procqueue());
  // The stations survive Release, and a build with their switches off keeps them.
  auto fixer = ka_fixer();
  // These copies keep the two objects alive, so the pointer comparison after the next build tells
  // the same stations from newly made ones.
  auto gateguard = ka_gateguard();
  ASSERT_TRUE(fixer && gateguard);
  machine_conf.fixer_used = false;
  machine_conf.gateguard_used = false;
  {
    built_machine machine(built_machine::upto::create);
    EXPECT_EQ(ka_fixer(), fixer);
    EXPECT_EQ(ka_gateguard(), gateguard);
  }
  // The entries belong to the whole process, so both the copies and the entries are emptied here.
  // Stations left behind would break the empty registry that the start of this test expects when
  // it runs again.
  fixer.reset();
  gateguard.reset();
  ka_fixer_set(nullptr);
  ka_gateguard_set(nullptr);
}

TEST(Avatar, TheMediaModeFollowsTheOptionAtOnce) {
  machine_env env("tq05a");
  // The parts are made here, before either change of the option, so they reflect the mode in force
  // at this point.
  built_machine machine(built_machine::upto::create);
  options_set_machine_io("Tray-to-Tray");
  EXPECT_EQ(ka_avatar()->ka_machine_io_mode(), KIO_IN_TRAY | KIO_OUT_TRAY);
  // The mode is an input flag joined with an output flag. The member and the free function both
  // report the new pair at once, with no build in between.
  options_set_machine_io("TapeIn-to-TubeOut");
  EXPECT_EQ(ka_avatar()->ka_machine_io_mode(), KIO_IN_TAPE | KIO_OUT_TUBE);
  EXPECT_EQ(ka_machine_io_mode(), KIO_IN_TAPE | KIO_OUT_TUBE);
  // The built media follow only a new build.
  EXPECT_TRUE(ka_tray());
  EXPECT_FALSE(ka_reelin1());
}

TEST(Avatar, CreateMakesEachModelsNozzlesClampsAndDevices) {
  struct {
    const char* model;
    int nozzles;
    // One entry for each nozzle, in nozzle order. The loop below indexes this list by nozzle
    // number, so its length must match the count.
    std::vector<int> axes;
    bool shared_axis;
    // A pointer, because type_info objects cannot be copied.
    const std::type_info* clamp;
    std::string sites;
  } cases[] = {
      {"tq03", 4, {4, 5, 6, 7}, false, &typeid(CKaClamp_03), "A1 A2 B1 B2 C1 C2 D1 D2 "},
      {"tq05", 4, {4, 5, 6, 7}, false, &typeid(CKaClamp_05), "A1 A2 B1 B2 C1 C2 D1 D2 "},
      {"tq05e", 2, {3, 3}, true, &typeid(CKaClamp_05e), "A1 A2 B1 B2 "},
      {"tq05ex", 2, {3, 3}, true, &typeid(CKaClamp_05e), "A1 A2 B1 B2 "},
      {"tq05x", 4, {4, 5, 6, 7}, false, &typeid(CKaClamp_05), "A1 A2 B1 B2 C1 C2 "},
      {"tq05a", 4, {4, 5, 6, 7}, false, &typeid(CKaClamp_05), "A1 A2 B1 B2 C1 C2 D1 D2 "},
      {"tq07", 4, {4, 5, 6, 7}, false, &typeid(CKaClamp_05), "A1 A2 B1 B2 C1 C2 D1 D2 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    // Declared before the machine and so destroyed after it: each round's parts are gone before
    // the model's set-up is undone.
    machine_env env(c.model);
    built_machine machine(built_machine::upto::create);
    // An assertion, since the loop below reads the nozzles by index and a shorter list would be
    // read past its end.
    ASSERT_EQ(static_cast<int>(ka_nozzles().size()), c.nozzles);
    for (int i = 0; i < c.nozzles; ++i) {
      EXPECT_EQ(ka_nozzles()[i]->name(), "Nozzle" + std::to_string(i + 1));
      ASSERT_TRUE(ka_nozzles()[i]->rotate_axis());
      EXPECT_EQ(ka_nozzles()[i]->rotate_axis()->axis(), c.axes[i]);
    }
    // Equal axis numbers do not prove a shared axis, as two objects could both carry 3. Comparing
    // the pointers does.
    if (c.nozzles > 1)
      EXPECT_EQ(ka_nozzles()[0]->rotate_axis() == ka_nozzles()[1]->rotate_axis(), c.shared_axis);
    EXPECT_EQ(join_keys(ka_clamps()), c.sites);
    EXPECT_EQ(join_keys(ka_devices()), c.sites);
    for (const auto& [site, clamp] : ka_clamps()) {
      EXPECT_EQ(clamp->Name(), "Clamp_" + site);
      // typeid is given the object and not the pointer, so it reports the class really built. The
      // comparison is exact: a class derived from the expected one would fail too.
      const auto& object = *clamp;
      EXPECT_TRUE(typeid(object) == *c.clamp) << site;
      EXPECT_EQ(ka_devices().at(site)->KioName(), site);
    }
    ASSERT_EQ(ka_trashtrays().size(), 1u);
    EXPECT_EQ(ka_trashtrays()[0]->KioName(), "NG1");
    EXPECT_EQ(ka_trashtrays()[0]->KioTag(), "NG1");
    ASSERT_TRUE(ka_head());
    // The head has to work on the nozzles that the registry hands out, in the same order.
    EXPECT_EQ(ka_head()->nozzles(), ka_nozzles());
    EXPECT_TRUE(ka_alarm());
    EXPECT_TRUE(ka_fixed_camera());
    EXPECT_TRUE(ka_carried_camera());
    EXPECT_TRUE(ka_vision());
    EXPECT_TRUE(ka_cpk_mark());
  }
}

TEST(Avatar, CreateMakesTheMediaOfTheModeAndSwitches) {
  struct {
    const char* model;
    const char* mode;
    // Compared exactly: "ELE" and an empty text both lead to the air inputs, not the ele ones.
    // "remote" makes TapeIn1 alone, while the other values make two tape inputs.
    const char* reelin_if;
    // "rs232" and "remote" give the same tape output.
    const char* reelout_if;
    // In the rows with a tray in the mode, tray_inf_io chooses AT over MT. With tape at both ends
    // a tray appears only when tray_as_trash is set, and it is then called NG.
    bool tray_inf_io, ancillary, tray_as_trash;
    // Compared as a whole, so a medium that must not exist is tested by its missing label. "tq05"
    // has the ancillary switch on, yet its text has no "anc".
    std::string expected;
  } cases[] = {
      {"tq05a", "Tray-to-Tray", "ele", "io", true, true, false, "tray AT/Tray anc AncTray/AncTray "},
      {"tq05", "Tray-to-Tray", "ele", "io", true, true, false, "tray AT/Tray "},
      {"tq05a", "Tray-to-Tray", "ele", "io", false, false, false, "tray MT/Tray "},
      {"tq05a", "Tray-to-TapeOut", "ele", "io", true, true, false, "out TapeOut1/io/TapeOut1 tray AT/Tray "},
      {"tq05a", "TapeIn-to-TapeOut", "ele", "rs232", true, false, true,
       "in1 TapeIn1/ele/TapeIn1 in2 TapeIn2/ele/TapeIn2 out TapeOut1/rs232/TapeOut1 tray NG/Tray "},
      {"tq05a", "TapeIn-to-TapeOut", "remote", "remote", true, false, false,
       "in1 TapeIn1/rs232/TapeIn1 out TapeOut1/rs232/TapeOut1 "},
      {"tq05a", "TapeIn-to-TapeOut", "ELE", "io", true, false, false,
       "in1 TapeIn1/air/TapeIn1 in2 TapeIn2/air/TapeIn2 out TapeOut1/io/TapeOut1 "},
      {"tq05a", "TapeIn-to-TubeOut", "", "io", true, false, false,
       "in1 TapeIn1/air/TapeIn1 in2 TapeIn2/air/TapeIn2 tubeout TubeOut1/TubeOut1 "},
      {"tq05a", "TubeIn-to-Tray", "ele", "io", false, false, false, "tubein TubeIn1/TubeIn1 tray MT/Tray "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " " + c.mode + " " + c.reelin_if + " " + c.reelout_if);
    machine_env env(c.model);
    // The options and the configuration have to be in place before the machine is made, because
    // media already built do not follow a later change.
    options_set_machine_io(c.mode);
    options_set_tray_inf_io(c.tray_inf_io);
    options_set_use_ancillary_tray(c.ancillary);
    options_set_tray_as_trash(c.tray_as_trash);
    machine_conf.reelin_if = c.reelin_if;
    machine_conf.reelout_if = c.reelout_if;
    built_machine machine(built_machine::upto::create);
    std::string got;
    // Generic, because the media entries point to different classes that share these two calls.
    auto name = [](const auto& kio) { return kio->KioName() + "/" + kio->KioTag(); };
    // The order of these lines fixes the order of the labels in the expected texts: inputs,
    // outputs, then trays.
    if (auto p = ka_reelin1()) got += "in1 " + name(p) + " ";
    if (auto p = ka_reelin2()) got += "in2 " + name(p) + " ";
    if (auto p = ka_tubein()) got += "tubein " + name(p) + " ";
    if (auto p = ka_reelout()) got += "out " + name(p) + " ";
    if (auto p = ka_tubeout()) got += "tubeout " + name(p) + " ";
    if (auto p = ka_tray()) got += "tray " + name(p) + " ";
    if (auto p = ka_ancillary_tray()) got += "anc " + name(p) + " ";
    EXPECT_EQ(got, c.expected);
    // The class behind each name.
    if (auto p = ka_reelin1()) {
      const bool remote = std::string(c.reelin_if) == "remote";
      // Tests both directions: "remote" must give the rs232 class, and every other value must not.
      EXPECT_EQ(dynamic_cast<CTapeIn_rs232*>(p.get()) != nullptr, remote);
    }
    // Only AT may be the automatic class, so trays named MT or NG fail here if they are one.
    if (auto p = ka_tray()) EXPECT_EQ(dynamic_cast<CAutoTray*>(p.get()) != nullptr, p->KioName() == "AT");
    if (auto p = ka_ancillary_tray()) EXPECT_TRUE(dynamic_cast<CAncillaryTray*>(p.get()));
  }
}

TEST(Avatar, OpenEmptiesTheNozzlesAndCloseLogsItsStepsWithoutTheOptionalMedia) {
  machine_env env("tq05a");
  options_set_machine_io("Tray-to-Tray");
  log_capture log;
  {
    built_machine machine(built_machine::upto::create);
    // The build stops after the creation, so the test loads the configuration itself before it
    // opens the machine.
    ka_avatar()->Conf_Load();
    // The first and the last nozzle get a payload, so the check after Open has something that must
    // have been cleared.
    ka_nozzles()[0]->Load(101);
    ka_nozzles()[3]->Load(104);
    EXPECT_EQ(ka_avatar()->Open(), 0);
    for (const auto& nozzle : ka_nozzles()) EXPECT_FALSE(nozzle->Payload()) << nozzle->name();
    EXPECT_FALSE(ka_carried_camera()->IsLightOn());
    EXPECT_EQ(ka_avatar()->Close(), 0);
    for (const char* line : {"Uninitializing trash tray", "Uninitializing Clamp", "Shutdown Nozzle"})
      EXPECT_TRUE(log.contains(line)) << line;
    EXPECT_TRUE(log.contains("Initializing Programmers"));
    // This model opens without the PLC link; the next test shows a model that cannot.
    EXPECT_FALSE(log.contains("Initializing FP0R"));
  }
}

TEST(Avatar, OpenWithoutThePlcLinkOnTheRelayModelIsAMissingPart) {
  machine_env env("tq03");
  // The link is taken away before the build, which still succeeds. The missing part is reported
  // only when Open needs it.
  ka_fp0r_set(nullptr);
  built_machine machine(built_machine::upto::create);
  ka_avatar()->Conf_Load();
  const auto e = catch_botex([] { ka_avatar()->Open(); });
  ASSERT_TRUE(e.thrown);
  EXPECT_EQ(e.code, BE_GENERIC);
  EXPECT_EQ(e.info, "machine part is missing: ka_fp0r");
}

TEST(Avatar, ReleaseOfAnEmptyRegistryWritesEveryLineAndTheFiveFatalChecks) {
  machine_env env("tq05a");
  log_capture log;
  // An instance of its own with nothing built, so Release meets empty entries and containers
  // throughout.
  CKaAvatar avatar;
  EXPECT_EQ(avatar.Release(), 0);
  for (const char* line :
       {"d(ka_tray())", "d(ka_ancillary_tray())", "d(pTapeIn)", "d(pTubeIn)", "d(pTubeOut)", "d(pTapeOut)",
        "d(ka_trashtrays())", "d(ka_clamps())", "d(ka_devices())", "* d(ka_devices()) *", "d(ka_nozzles())",
        "d(m_pHead)", "d(ka_alarm())", "d(ka_vision())", "d(ka_fixed_camera())", "d(ka_carried_camera())"})
    EXPECT_TRUE(log.contains(line)) << line;
  // There are two tape inputs, and both log the same text.
  EXPECT_EQ(log.count("d(pTapeIn)"), 2);
  // An empty entry has a use count of 0, not 1, so each of the five checks fails once even though
  // nothing is held.
  for (const char* name : {"ka_head", "ka_alarm", "ka_vision", "ka_fixed_camera", "ka_carried_camera"})
    EXPECT_EQ(head_test::count_at(log, klog::fatal, std::string("check ") + name + "().use_count() == 1 failed. "), 1)
        << name;
  EXPECT_FALSE(log.contains("un-released resource found."));
}

TEST(Avatar, ReleaseReportsAPartHeldElsewhereAndLetsGoOfItAll) {
  machine_env env("tq05a");
  // Declared outside the block so that both parts outlive the machine and count as its other
  // holders.
  std::shared_ptr<CKaDevice> held;
  std::shared_ptr<CManualTray> tray;
  {
    log_capture log;
    built_machine machine;
    held = ka_devices().at("A1");
    tray = ka_tray();
    // Closed by hand and the log emptied, so that what is captured afterwards starts with the
    // release.
    ka_avatar()->Close();
    log.clear();
    ka_avatar()->Release();
    // The lifecycle's own records, without their source prefix; I/O workers log in between.
    std::vector<std::string> lines;
    // Cuts at the first " - ", which ends the source prefix. A line such as "d(ka_devices()): -
    // A1" has the same separator inside and keeps it.
    for (const auto& m : log.messages())
      if (m.find("ka_avatar_life.cpp") != std::string::npos) lines.push_back(m.substr(m.find(" - ") + 3));
    // The index of the first equal line, or the number of lines when there is none, so "less than
    // the size" means found.
    auto at = [&](const std::string& text) {
      return std::find(lines.begin(), lines.end(), text) - lines.begin();
    };
    const auto minus = at("d(ka_devices()): - A1");
    // Covers a missing line as well as the three reads below: with 20 lines a missing text gives
    // 20, and 23 is not less than 20.
    ASSERT_LT(minus + 3, static_cast<long>(lines.size())) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[minus + 1], "un-released resource found. device A1, 1 other holder");
    EXPECT_EQ(lines[minus + 2], "d(ka_devices()): + A1");
    EXPECT_EQ(lines[minus + 3], "d(ka_devices()): -> A1");
    // The tray's line, and nothing else held.
    EXPECT_LT(at("un-released resource found. tray " + tray->KioName() + ", 1 other holder"),
              static_cast<long>(lines.size()))
        << ::testing::PrintToString(lines);
    // One record for the device and one for the tray held above; a third would mean that something
    // else was still in use.
    EXPECT_EQ(log.count("un-released resource found."), 2);
    EXPECT_EQ(head_test::count_at(log, klog::fatal, "failed."), 0);
    EXPECT_TRUE(ka_devices().empty());
    expect_released("after release");
  }
  EXPECT_EQ(held->KioName(), "A1");
  // The registry and the machine have let go of the device, so this copy is its last owner.
  EXPECT_EQ(held.use_count(), 1);
  held.reset();
  tray.reset();
  // A second machine after the first.
  built_machine again;
  // Four letters with two sites each, A1 to D2.
  EXPECT_EQ(ka_devices().size(), 8u);
}

// Device workers, the tape output's nozzle count and the interface walk the containers on their
// own threads while the boot builds and releases the machine: each walk goes over a list of its
// own, whole and alive, and a walk after the release finds it empty.
TEST(Avatar, ContainerReadersOnOtherThreadsSurviveBuildsAndReleases) {
  machine_env env("tq05a");
  std::atomic<bool> done{false};
  std::atomic<int> walks{0}, broken{0};
  std::thread reader([&] {
    while (!done) {
      // The loop walks the list returned by this one call, so a release on the other thread cannot
      // empty it halfway.
      for (const auto& [site, device] : ka_devices())
        if (!device || device->KioName() != site) ++broken;
      // Taken once, so the size and the elements come from the same list. Asking again for each
      // index could meet a registry emptied in between.
      const auto nozzles = ka_nozzles();
      for (std::size_t i = 0; i < nozzles.size(); ++i)
        if (!nozzles[i] || nozzles[i]->name() != "Nozzle" + std::to_string(i + 1) || nozzles[i]->Payload()) ++broken;
      ++walks;
    }
  });
  // Without this wait the 300 builds could be over before the reader had made a single walk.
  EXPECT_TRUE(eventually([&] { return walks.load() > 0; }));  // the reader is running
  for (int round = 0; round < 300; ++round) {
    built_machine machine(built_machine::upto::create);
    // These checks do not return on failure. Leaving the test with the reader still joinable would
    // end the whole program in the thread's destructor.
    EXPECT_EQ(ka_devices().size(), 8u);
    EXPECT_EQ(ka_nozzles().size(), 4u);
  }
  // Set before the join, which would otherwise wait for a loop that has no other end.
  done = true;
  reader.join();
  EXPECT_EQ(broken.load(), 0);
  expect_released("after the last release");
}

// The order in which configuration load, open and close walk the registry: after the build,
// each entry is swapped for a part that records the calls it gets.
#include <memory>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/cpk_mark.h"
#include "config/settings.h"
#include "device/ka_device.h"
#include "head/ka_head.h"
#include "head/ka_nozzle.h"
#include "machine/machine_fixture.h"
#include "media/ka_stations.h"
#include "media/kio_ancillary_tray.h"
#include "media/kio_manual_tray.h"
#include "media/kio_reelin_ele.h"
#include "media/kio_reelout_io.h"
#include "media/kio_trash_tray.h"
#include "media/kio_tubein.h"
#include "media/kio_tubeout.h"
#include "motion/ka_clamp_05.h"
#include "vision/ka_carried_camera.h"
#include "vision/ka_fixed_camera.h"

using namespace machine_test;

namespace {

// The journal is one list for the whole file, shared by the recorders below. They append through
// walk() and the tests take entries out through walked(), both under this mutex, so a part called
// from another thread cannot corrupt the list. An entry is the part's tag or name, a dot and the
// method, for example "in1.Open".
std::mutex walk_mutex;
std::vector<std::string> walk_calls;

void walk(const std::string& call) {
  std::lock_guard<std::mutex> lock(walk_mutex);
  walk_calls.push_back(call);
}

// Hands over the journal and leaves it empty under one lock, so each comparison sees just the
// calls made since the previous walked(). Calling it twice for one phase would give an empty list
// the second time.
std::vector<std::string> walked() {
  std::lock_guard<std::mutex> lock(walk_mutex);
  return std::exchange(walk_calls, {});
}

// A medium that only records.
template <class Base>
class recording_kio : public Base {
 public:
  // The first argument is the tag used in the journal; the rest go unchanged to Base's
  // constructor. In ("tray", "MT", "Tray") the journal says "tray", while the medium is built with
  // "MT" and "Tray".
  template <class... Args>
  explicit recording_kio(std::string who, Args&&... args) : Base(std::forward<Args>(args)...), who_(std::move(who)) {}
  // The three overrides do not call Base, so a walk leaves its entry without the medium's own work
  // being done.
  void conf_load() override { walk(who_ + ".conf_load"); }
  int Open() override {
    walk(who_ + ".Open");
    return 0;
  }
  void Close() override { walk(who_ + ".Close"); }

 private:
  std::string who_;
};

// Close is not overridden here, so the lists expected from Close can say nothing about the head.
class recording_head : public CKaHead {
 public:
  using CKaHead::CKaHead;
  void Conf_Load() override { walk("head.Conf_Load"); }
  int Open() override {
    walk("head.Open");
    return 0;
  }
};

class recording_nozzle : public CKaNozzle {
 public:
  using CKaNozzle::CKaNozzle;
  int cylinder_up(bool up, bool auto_delay) override {
    // std::to_string turns a bool into 1 or 0, so cylinder_up(true, false) on the first nozzle is
    // recorded as "Nozzle1.cylinder_up(1,0)".
    walk(name() + ".cylinder_up(" + std::to_string(up) + "," + std::to_string(auto_delay) + ")");
    return 0;
  }
  int shut() override {
    walk(name() + ".shut");
    return 0;
  }
  int rotate_zero() override {
    walk(name() + ".rotate_zero");
    return 0;
  }
  int64_t Unload() override {
    walk(name() + ".Unload");
    // The one recorder that goes on to the real method: the test expects the payloads to be gone
    // after Open, which an override that only returned a number could not bring about.
    return CKaNozzle::Unload();
  }
};

class recording_clamp : public CKaClamp_05 {
 public:
  using CKaClamp_05::CKaClamp_05;
  int Connect() override {
    walk(Name() + ".Connect");
    return 0;
  }
  int Disconnect() override {
    walk(Name() + ".Disconnect");
    return 0;
  }
};

template <class Base>
class recording_camera : public Base {
 public:
  explicit recording_camera(std::string who) : who_(std::move(who)) {}
  int Open() override {
    walk(who_ + ".Open");
    return 0;
  }
  int Close() override {
    walk(who_ + ".Close");
    return 0;
  }
  int Light(bool on) override {
    walk(who_ + ".Light(" + std::to_string(on) + ")");
    return 0;
  }

 private:
  std::string who_;
};

// Every medium, both stations, two devices with their clamps, two nozzles, the head and both
// cameras, recording.
void swap_in_recorders() {
  // The nozzles go in before the head, because the head is made from what ka_nozzles() returns at
  // that moment. In the other order it would keep the nozzles of the build, which record nothing.
  ka_nozzles_set({std::make_shared<recording_nozzle>("Nozzle1", nullptr),
                  std::make_shared<recording_nozzle>("Nozzle2", nullptr)});
  ka_head_set(std::make_shared<recording_head>(ka_nozzles()));
  ka_tray_set(std::make_shared<recording_kio<CManualTray>>("tray", "MT", "Tray"));
  ka_ancillary_tray_set(std::make_shared<recording_kio<CAncillaryTray>>("anc", "AncTray", "AncTray"));
  ka_trashtrays_set({std::make_shared<recording_kio<CTrashTray>>("ng1", "NG1", "NG1")});
  ka_reelin1_set(std::make_shared<recording_kio<CTapeIn_air>>("in1", "TapeIn1/air", "TapeIn1"));
  ka_reelin2_set(std::make_shared<recording_kio<CTapeIn_air>>("in2", "TapeIn2/air", "TapeIn2"));
  ka_tubein_set(std::make_shared<recording_kio<CTubeIn>>("tubein", "TubeIn1", "TubeIn1"));
  ka_reelout_set(std::make_shared<recording_kio<CTapeOut_io>>("out", "TapeOut1/io", "TapeOut1"));
  ka_tubeout_set(std::make_shared<recording_kio<CTubeOut>>("tubeout", "TubeOut1", "TubeOut1"));
  ka_fixer_set(std::make_shared<recording_kio<CKaFixer>>("fixer"));
  ka_gateguard_set(std::make_shared<recording_kio<CKaGateguard>>("gateguard"));
  std::map<std::string, std::shared_ptr<CKaClamp>> clamps;
  std::map<std::string, std::shared_ptr<CKaDevice>> devices;
  // Each clamp goes both into the clamp map and into its device, so the two share one object. The
  // maps are ordered by site, which puts A1 ahead of A2.
  for (const char* site : {"A1", "A2"}) {
    auto clamp = std::make_shared<recording_clamp>(std::string("Clamp_") + site);
    clamps[site] = clamp;
    // The first site is the recorder's tag; the second one and the clamp are the arguments of
    // CKaDevice.
    devices[site] = std::make_shared<recording_kio<CKaDevice>>(site, site, clamp);
  }
  ka_clamps_set(std::move(clamps));
  ka_devices_set(std::move(devices));
  ka_fixed_camera_set(std::make_shared<recording_camera<CKaFixedCamera>>("fixed"));
  ka_carried_camera_set(std::make_shared<recording_camera<CKaCarriedCamera>>("carried"));
  // Drops whatever was recorded during the swap or left over from an earlier test, so that the
  // first comparison starts from an empty journal.
  walked();
}

}  // namespace

TEST(AvatarWalk, ConfLoadOpenAndCloseEachWalkTheirOwnOrder) {
  machine_env env("tq05a");
  built_machine machine(built_machine::upto::create);
  swap_in_recorders();
  // Must be stored before Conf_Load, which the test expects to turn the first two numbers into the
  // mark's x of 12.5 and y of 7. The third number is not checked.
  settings_put_text("cpk_mark.ord", "12.5 7 0");

  ka_avatar()->Conf_Load();
  // The whole vector is compared, so an extra, missing or misplaced call fails. The three trays
  // record conf_load too, and their absence here means that Conf_Load leaves them out.
  EXPECT_EQ(walked(), (std::vector<std::string>{"head.Conf_Load", "in1.conf_load", "in2.conf_load", "tubein.conf_load",
                                                "out.conf_load", "tubeout.conf_load", "fixer.conf_load",
                                                "gateguard.conf_load", "A1.conf_load", "A2.conf_load"}));
  EXPECT_EQ(ka_cpk_mark()->x(), 12.5);
  EXPECT_EQ(ka_cpk_mark()->y(), 7);

  // With a payload on both nozzles, Open has something to unload; the two Unload entries close its
  // list, Nozzle2 ahead of Nozzle1.
  ka_nozzles()[0]->Load(501);
  ka_nozzles()[1]->Load(502);
  ka_avatar()->Open();
  // The tube output opens before the tape output, the reverse of their order in Conf_Load and
  // Close. Each camera's light is switched off only after that camera has opened.
  EXPECT_EQ(walked(),
            (std::vector<std::string>{"head.Open", "Nozzle1.cylinder_up(1,0)", "Nozzle1.shut", "Nozzle2.cylinder_up(1,0)",
                                      "Nozzle2.shut", "tray.Open", "anc.Open", "ng1.Open", "in1.Open", "in2.Open",
                                      "tubein.Open", "tubeout.Open", "out.Open", "A1.Open", "A2.Open",
                                      "Clamp_A1.Connect", "Clamp_A2.Connect", "fixed.Open", "fixed.Light(0)",
                                      "carried.Open", "carried.Light(0)", "Nozzle2.Unload", "Nozzle1.Unload"}));
  EXPECT_FALSE(ka_nozzles()[0]->Payload());
  EXPECT_FALSE(ka_nozzles()[1]->Payload());

  ka_avatar()->Close();
  // Here each light goes off before its camera closes. The nozzles are raised, shut and turned
  // home after the clamps have disconnected, and the devices come last.
  EXPECT_EQ(walked(),
            (std::vector<std::string>{"fixed.Light(0)", "fixed.Close", "carried.Light(0)", "carried.Close", "tray.Close",
                                      "anc.Close", "in1.Close", "in2.Close", "tubein.Close", "out.Close",
                                      "tubeout.Close", "ng1.Close", "Clamp_A1.Disconnect", "Clamp_A2.Disconnect",
                                      "Nozzle1.cylinder_up(1,0)", "Nozzle1.shut", "Nozzle1.rotate_zero",
                                      "Nozzle2.cylinder_up(1,0)", "Nozzle2.shut", "Nozzle2.rotate_zero", "A1.Close",
                                      "A2.Close"}));
  ka_fixer_set(nullptr);
  ka_gateguard_set(nullptr);
}

TEST(AvatarWalk, ConfLoadAndOpenWithoutTheirVitalPartsRaiseBeforeTouchingAnything) {
  machine_env env("tq05a");
  built_machine machine(built_machine::upto::create);
  swap_in_recorders();
  // This copy keeps the head alive while its registry entry is empty. Each part is put back before
  // the next is removed, so every message can name only the one part that is missing.
  auto head = ka_head();
  ka_head_set(nullptr);
  EXPECT_TRUE(expect_botex(BE_GENERIC, "machine part is missing: ka_head", [] { ka_avatar()->Conf_Load(); }));
  EXPECT_TRUE(expect_botex(BE_GENERIC, "machine part is missing: ka_head", [] { ka_avatar()->Open(); }));
  ka_head_set(head);
  auto carried = ka_carried_camera();
  ka_carried_camera_set(nullptr);
  EXPECT_TRUE(expect_botex(BE_GENERIC, "machine part is missing: ka_carried_camera", [] { ka_avatar()->Open(); }));
  ka_carried_camera_set(carried);
  auto alarm = ka_alarm();
  ka_alarm_set(nullptr);
  EXPECT_TRUE(expect_botex(BE_GENERIC, "machine part is missing: ka_alarm", [] { ka_avatar()->Open(); }));
  ka_alarm_set(alarm);
  // One check covers all four refused calls: an Open that reached the head before noticing the
  // missing camera or alarm would have left "head.Open" here.
  EXPECT_TRUE(walked().empty());
  ka_fixer_set(nullptr);
  ka_gateguard_set(nullptr);
}

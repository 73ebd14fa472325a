// Socket calibration: which devices the adapter matching lets through, centring by halves
// against scripted measurements (its bounds, its cap, a stop request), the media it visits,
// the life of its result, and the camera closed over a world whose sockets lie off their
// taught places.
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/ka_head_parse.h"
#include "engine/bnw_cali.h"
#include "engine/bnw_engine.h"
#include "engine/service_fixture.h"
#include "machine/camera_world.h"
#include "media/kio_manual_tray.h"
#include "media/kio_reelin.h"
#include "motion/ka_sleep.h"
#include "support/log_capture.h"
#include "support/wait.h"

using namespace service_test;

namespace {

// The socket names of a device of tq05a's socket model.
std::vector<std::string> sockets_of(const std::string& site) {
  std::vector<std::string> out;
  for (const auto& [name, slot] : device(site)->GetSlotMap()) out.push_back(name);
  return out;
}

// The media the body visits after the devices, left out of a test on devices.
void inputs_unused() {
  for (const std::shared_ptr<CKio>& m : {std::shared_ptr<CKio>(ka_reelin1()), std::shared_ptr<CKio>(ka_reelin2()),
                                        std::shared_ptr<CKio>(ka_tray()), std::shared_ptr<CKio>(ka_tubein())})
    if (m) use(*m, false);
}

}  // namespace

// One run over every device, each with its own hardware entry; then the same hardware under no
// project and under a project without "adapter:0", which match every non-empty adapter.
TEST(CaliAdapters, EachHardwareEntryGivesItsDeviceEntry) {
  service_machine m;
  inputs_unused();
  m.vision.answer_always("socket_cell", match(0, 0));
  m.hwinfo(json(R"({
    "A1": {"device": "", "adapter": {"adapter": "ABC-123"}},
    "A2": {"device": "P2", "adapter": {"adapter": ""}},
    "B1": {"device": "P3", "adapter": {"adapter": "ABC-123"}},
    "B2": {"device": "P4", "adapter": {"adapter": "AB"}},
    "C1": {"device": "P5", "adapter": {"adapter": "ABC"}},
    "C2": {"device": "P6", "adapter": {"adapter": "ABC-9"}},
    "D1": 5,
    "D2": {"device": 7, "adapter": "ABC"}})"));
  use(*device("C1"), false);
  use(*socket("C2", "M3"), false);
  service_machine::project(json(R"({"adapter:0": "ABC"})"));
  const auto error = run(cali_start);
  EXPECT_FALSE(error) << info_of(error);
  const Json::Value r = cali_info_json();
  EXPECT_EQ(r["A1"], json(R"({"error": "no_device"})"));
  EXPECT_EQ(r["A2"], json(R"({"error": "no_adapter"})"));
  EXPECT_EQ(r["B2"], json(R"({"error": "no_match"})"));
  EXPECT_EQ(r["C1"], json(R"({"error": "no_used"})"));
  EXPECT_EQ(r["D1"], json(R"({"error": "no_device"})"));
  EXPECT_EQ(r["D2"], json(R"({"error": "no_device"})"));
  EXPECT_EQ(r["B1"].getMemberNames(), sockets_of("B1"));
  for (const auto& name : sockets_of("B1")) EXPECT_TRUE(r["B1"][name].isMember("delta")) << name;
  EXPECT_EQ(r["C2"]["M3"], json(R"({"error": "no_used"})"));
  EXPECT_TRUE(r["C2"]["M4"].isMember("delta"));
  // Only the sockets of the two calibrated devices were looked at, those in use.
  EXPECT_EQ(m.asked().size(), sockets_of("B1").size() + sockets_of("C2").size() - 1);

  // Without a project, and with one that has no adapter text: "AB" matches too.
  for (const bool open : {false, true}) {
    SCOPED_TRACE(open ? "project without adapter" : "no project");
    if (open) service_machine::project(json(R"({"adapter:0": 12})"));
    else project_reset();
    m.hwinfo(json(R"({"B2": {"device": "P4", "adapter": {"adapter": "AB"}}, "A2": {"device": "P2", "adapter": {}}})"));
    log_capture log;
    EXPECT_FALSE(run(cali_start));
    const Json::Value again = cali_info_json();
    EXPECT_TRUE(again["B2"]["M1"].isMember("delta"));
    EXPECT_EQ(again["A2"], json(R"({"error": "no_adapter"})"));
    EXPECT_EQ(log.count("no project is open: every adapter matches."), open ? 0 : 1);
    EXPECT_EQ(log.count("wtf, this is an error;"), 6);  // the six devices the reply leaves out
  }
}

// A reply that is no object is logged; no device gets an entry, the media are still calibrated.
// A refused connection ends the run with the client's error before anything is touched.
TEST(CaliAdapters, AnArrayReplyIsLoggedAndARefusedOneEndsTheRun) {
  service_machine m({"TapeIn-to-Tray"});
  m.vision.answer_always("socket_cell", match(0, 0));
  m.vision.answer_always("output_cell", match(0, 0));
  m.hwinfo(json(R"([{"A1": {"device": "P1"}}])"));
  {
    log_capture log;
    EXPECT_FALSE(run(cali_start));
    EXPECT_EQ(log.count("wtf, this is an error;"), 1);
  }
  Json::Value r = cali_info_json();
  for (const auto& [site, d] : ka_devices()) EXPECT_FALSE(r.isMember(site)) << site;
  EXPECT_TRUE(r.isMember(ka_reelin1()->KioTag()));
}

TEST(CaliAdapters, ARefusedDeviceApplicationEndsTheRunWithTheClientsError) {
  service_machine m({"TapeIn-to-Tray"});
  m.vision.answer_always("output_cell", match(0, 0));
  m.peers.refuse("dev");
  const auto error = run(cali_start);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, BE_NETWORK);
  const Json::Value r = cali_info_json();
  EXPECT_EQ(r.getMemberNames(), (std::vector<std::string>{"begin", "end"}));
  EXPECT_TRUE(r["begin"].isIntegral());
  EXPECT_GE(r["end"].asInt64(), r["begin"].asInt64());
  EXPECT_TRUE(m.vision.log().empty());
}

namespace {

// Only A1 in the device application, the input media out of the run: the run centres A1's
// sockets in order against the answers queued for "socket_cell" (then centred at once).
struct centring : service_machine {
  centring() {
    inputs_unused();
    only_a1();
    vision.answer_always("socket_cell", match(0, 0));
  }
  void queue(const std::vector<peersim::answer>& answers) { vision.peers.enqueue("cv", "socket_cell", answers); }
  std::vector<peersim::answer> px(const std::vector<double>& xs) {
    std::vector<peersim::answer> out;
    for (double x : xs) out.push_back(match(x, 0));
    return out;
  }
};

}  // namespace

// Each case: what M2's centring measures (M1 is centred in two steps before it), then the end
// of the run and M2's entry.
TEST(CaliCentring, BoundsOfTheCentringByHalves) {
  centring m;
  struct row {
    const char* name;
    std::vector<peersim::answer> m2;
    const char* error;  // nullptr: the run ends normally
    int asked_for_m2;
  };
  std::vector<peersim::answer> alternating;
  for (int i = 0; i < 40; ++i) alternating.push_back(match(i % 2 ? -3 : 3, 0));
  const std::vector<row> rows = {
      {"grows by 1.1 mm", m.px({3.2, 7.6}), "Failed to converge: 0.8 -> 1.9;", 2},
      {"grows by exactly 1.0 mm", m.px({4, 8}), nullptr, 3},
      {"walks 5.0 mm", m.px({20, 20, 20}), "Calc() failed, shifted over 5.0 mm.", 2},
      {"no match", {match(0, 0, false)}, "Calc() failed", 1},
      {"never settles", alternating, "Failed to converge: 0.75 -> 0.75;", cali_max_measurements},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto m1 = socket("A1", "M1"), m2 = socket("A1", "M2"), m3 = socket("A1", "M3");
    const std::string m1_before = f_point_text(*m1);
    std::vector<peersim::answer> answers{match(4, 0), match(1, 0)};
    answers.insert(answers.end(), r.m2.begin(), r.m2.end());
    m.vision.peers.reset();
    m.vision.answer_always("socket_cell", match(0, 0));
    m.queue(answers);
    m.vision.peers.clear_log();
    const auto error = run(cali_start);
    const Json::Value a1 = cali_info_json()["A1"];
    const std::string m1_after = a1["M1"]["new_ord"].asString();
    EXPECT_EQ(f_point_text(*m1), m1_after) << "M1's new position is kept";
    EXPECT_NE(m1_after, m1_before);
    if (!r.error) {
      EXPECT_FALSE(error) << info_of(error);
      EXPECT_TRUE(a1["M2"].isMember("delta"));
      EXPECT_TRUE(a1["M3"].isMember("delta"));
      continue;
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, BE_GENERIC);
    EXPECT_EQ(info_of(error), r.error);
    EXPECT_EQ(a1["M2"], json(R"({"error": "no_pass"})"));
    EXPECT_EQ(cali_info_json()["error"], BE_GENERIC);
    EXPECT_EQ(cali_info_json()["error_message"].asString(), botex_text(*error));
    EXPECT_EQ(m.asked().size(), 2u + r.asked_for_m2) << "M3 and later are never tried";
  }
}

// A socket centred at the first look still takes its one half-step, so its position changes.
TEST(CaliCentring, OneHalfStepEvenWhenCentredAtOnce) {
  centring m;
  const auto m1 = socket("A1", "M1");
  m1->set_org(200.0, 100.0, 7.5);
  m.queue({match(1, -1)});
  position_events events;
  events.watch(m1);
  EXPECT_FALSE(run(cali_start));
  const Json::Value e = cali_info_json()["A1"]["M1"];
  EXPECT_EQ(e["orig_ord"], "200.000 100.000 7.500");
  // Half of (0.25, -0.25) mm, as near as the card's pulses come.
  const auto delta = ka_point_parse(e["delta"].asString());
  EXPECT_NEAR(delta->x(), -0.125, 0.002);
  EXPECT_NEAR(delta->y(), 0.125, 0.002);
  EXPECT_EQ(delta->z(), 0.0);
  EXPECT_EQ(f_point_text(*m1), e["new_ord"].asString());
  EXPECT_EQ(events.count(m1), 1);
}

// A stop asked for while M1 is centring lets M1 finish; M2 is not started.
TEST(CaliCentring, AStopIsSeenBeforeTheNextSocket) {
  centring m;
  m.queue(m.px({6, 1}));  // M1 measures twice
  // The camera's move over M1 raises X twice (Z up, then X and Y); its first jog once more.
  int moves = 0;
  boost::signals2::scoped_connection c = sig_head_x.connect([&](double) {
    if (++moves == 3) bnw_request_pause();
  });
  const auto error = run(cali_start);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, BE_NONERROR);
  EXPECT_EQ(info_of(error), "User requested a stop");
  const Json::Value a1 = cali_info_json()["A1"];
  EXPECT_TRUE(a1["M1"].isMember("delta"));
  EXPECT_EQ(a1["M2"], json(R"({"error": "no_pass"})"));
  EXPECT_EQ(cali_info_json()["error"], BE_NONERROR);
  EXPECT_EQ(m.asked().size(), 2u);
}

// The used inputs' key cells are centred with "output_cell": every cell of tape input 1, the
// tray's three corners; an unused input, the ancillary tray, the NG trays and the outputs get
// nothing.
TEST(CaliMedia, TheUsedInputsKeyCellsAreCentredWithTheOutputScenario) {
  service_machine m({"TapeIn-to-Tray", true});
  m.hwinfo(json("{}"));
  m.vision.answer_always("output_cell", match(0, 0));
  const auto tape = ka_reelin1();
  ASSERT_TRUE(tape);
  ASSERT_TRUE(ka_tray());
  if (const auto second = ka_reelin2()) use(*second, false);
  EXPECT_FALSE(run(cali_start));
  const Json::Value r = cali_info_json();
  std::vector<std::string> tape_cells, corners;
  for (const auto& cell : tape->key_cells()) tape_cells.push_back(cell->GetSlotName());
  for (const auto& cell : ka_tray()->key_cells()) corners.push_back(cell->GetSlotName());
  ASSERT_EQ(corners.size(), 3u);
  std::sort(tape_cells.begin(), tape_cells.end());
  std::sort(corners.begin(), corners.end());
  EXPECT_EQ(r[tape->KioTag()].getMemberNames(), tape_cells);
  EXPECT_EQ(r[ka_tray()->KioTag()].getMemberNames(), corners);
  EXPECT_EQ(m.asked(), std::vector<std::string>(tape_cells.size() + 3, "output_cell"));
  std::vector<std::string> expected{"begin", "end", tape->KioTag(), ka_tray()->KioTag()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(r.getMemberNames(), expected);
}

// The result outlives the run: a second run rewrites what it writes and keeps the rest, an old
// "error" included; a reader on another thread copies it while the run writes it.
TEST(CaliResult, LivesOnAcrossRunsAndIsCopiedWhileWritten) {
  centring m;
  m.queue(m.px({3.2, 7.6}));  // M1 fails
  EXPECT_TRUE(run(cali_start));
  const Json::Value first = cali_info_json();
  ASSERT_EQ(first["error"], BE_GENERIC);

  std::atomic<bool> done{false};
  std::atomic<int> copies{0};
  std::thread reader([&] {
    while (!done) {
      const Json::Value r = cali_info_json();
      if (r.isObject()) ++copies;
    }
  });
  EXPECT_FALSE(run(cali_start));
  done = true;
  reader.join();
  EXPECT_GT(copies.load(), 0);
  const Json::Value second = cali_info_json();
  EXPECT_EQ(second["error"], first["error"]) << "an old error stays";
  EXPECT_EQ(second["error_message"], first["error_message"]);
  EXPECT_TRUE(second["A1"]["M1"].isMember("delta"));
  EXPECT_GE(second["begin"].asInt64(), first["begin"].asInt64());
  EXPECT_EQ(cali_start(), true);
  EXPECT_FALSE(cali_start()) << "busy";
  bnw_release();
}

// On the card library stand-in every measurement waits the camera's settle time first; on the
// simulated card none does.
TEST(CaliCentring, EachMeasurementFollowsTheSettleTimeOnARealCard) {
  for (const auto kind : {machine_test::card::sim, machine_test::card::fake}) {
    SCOPED_TRACE(kind == machine_test::card::sim ? "sim card" : "fake card");
    service_machine m({}, kind);
    head_test::force_input(machine_conf.air_sensor_i, "1");
    head_test::force_input(machine_conf.door_sensor_i, "1");
    inputs_unused();
    m.only_a1();
    for (const auto& [name, slot] : device("A1")->GetSlotMap())
      if (name != "M1") use(*slot, false);
    m.vision.answer_always("socket_cell", match(0, 0));
    m.vision.peers.enqueue("cv", "socket_cell", {match(6, 0), match(3, 0)});
    machine_conf.carried_camera_stable_time = 70;
    std::mutex mu;
    std::vector<int64_t> sleeps;
    ka_sleep_set_sleeper([&](std::chrono::microseconds us) {
      std::lock_guard<std::mutex> lock(mu);
      sleeps.push_back(us.count());
    });
    const auto error = run(cali_start);
    ka_sleep_set_sleeper(nullptr);
    EXPECT_FALSE(error) << info_of(error);
    std::lock_guard<std::mutex> lock(mu);
    const auto settles = std::count(sleeps.begin(), sleeps.end(), 70000);
    EXPECT_EQ(settles, kind == machine_test::card::sim ? 3 : 0);
  }
}

// The camera closed over the world: A1's sockets lie (+0.300, -0.200) off their taught places;
// each centring finds them within 0.05 mm and stores the head's place, Z unchanged.
TEST(CaliWorld, CentringFindsShiftedSocketsThroughTheCamera) {
  service_machine m({}, machine_test::card::fake, true);
  int i = 0;
  for (const auto& [name, slot] : device("A1")->GetSlotMap()) slot->set_org(100.0 + 12.0 * i++, 80.0, 5.0);
  machine_test::camera_world world(m.cameras());
  inputs_unused();
  m.only_a1();
  std::map<std::string, std::string> taught;
  position_events events;
  for (const auto& [name, slot] : device("A1")->GetSlotMap()) {
    world.shift(slot, 0.3, -0.2);
    taught[name] = f_point_text(*slot);
    events.watch(slot);
  }
  const auto error = run(cali_start);
  ASSERT_FALSE(error) << info_of(error);
  const Json::Value a1 = cali_info_json()["A1"];
  for (const auto& [name, slot] : device("A1")->GetSlotMap()) {
    SCOPED_TRACE(name);
    const Json::Value& e = a1[name];
    EXPECT_EQ(e["orig_ord"].asString(), taught[name]);
    const auto delta = ka_point_parse(e["delta"].asString());
    EXPECT_NEAR(delta->x(), 0.3, 0.05);
    EXPECT_NEAR(delta->y(), -0.2, 0.05);
    EXPECT_EQ(delta->z(), 0.0);
    EXPECT_EQ(f_point_text(*slot), e["new_ord"].asString());
    EXPECT_EQ(slot->z(), ka_point_parse(taught[name])->z());
    EXPECT_EQ(events.count(slot), 1);
  }
}

// The decisions taken before the head moves: the single and the double pick admission, the
// input-first rule and which nozzle may serve a socket, on a built machine (tq05a, simulated
// card, sockets "M1" .. "M8" unless a test names another model). Each refusal is told apart by
// its own debug text.
#include "run/brave_input_admission.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/bnw_counts.h"
#include "input_fixture.h"
#include "peer_device.h"
#include "peer_sim.h"
#include "records/session.h"
#include "support/curl_environment.h"
#include "support/expect.h"
#include "support/log_capture.h"
#include "support/wait.h"

using namespace input_test;

namespace {

// Every text a refusal of the admissions and of the input-first rule logs.
const std::vector<std::string> kAdmissionTexts = {
    "->all_socket_good()",
    "!f_device_placeable(",
    "BNW_PAUSE == bnw::bnw_semaphore",
    "BNW_STOP == bnw::bnw_semaphore",
    "f_valid_qty_will_reach()",
    "f_source_empty_all()",
    "f_source_empty_any()",
    "f_project_will_full_with_active_nozzles()",
    "f_session_will_full_with_active_nozzles()",
    "f_job_will_full_with_active_nozzles()",
    "f_count_inactive_nozzles()",
    "f_count_valid_sockets",
    "f_count_active_nozzles() >= f_count_valid_sockets_all()",
    "f_job_will_full()",
    "f_project_will_full()",
    "f_session_will_full()",
    "f_count_used_inputs() <= 0",
    "any sinks full.",
    "sink_will_full()",
    "any ng is full.",
    "its_standalone_tray()",
    "none is placeable.",
};

// The records of the log that hold an admission text, each cut to what follows " - ".
std::vector<std::string> admission_lines(const log_capture& log) {
  // Keeps the order of the log, so a test can compare the whole list and notice a second refusal
  // text as well as a missing one.
  std::vector<std::string> seen;
  for (const auto& message : log.messages())
    for (const auto& text : kAdmissionTexts)
      if (message.find(text) != std::string::npos) {
        // Cuts at the first " - " and skips its three characters. A message without the separator
        // is kept whole.
        const auto dash = message.find(" - ");
        seen.push_back(dash == std::string::npos ? message : message.substr(dash + 3));
        // One entry per message, even if several texts match. "f_count_active_nozzles() >=
        // f_count_valid_sockets_all()" also contains "f_count_valid_sockets" and would be listed
        // twice without this.
        break;
      }
  return seen;
}

void job_with(int64_t qty, int passes) { open_job(qty, passes); }

// Loads the first n sockets in the order of the slot map. If n is larger than the map, every
// socket is loaded and nothing is reported.
void chips_inside(const std::string& site, int n) {
  int i = 0;
  for (const auto& [name, s] : device(site)->GetSlotMap())
    if (i++ < n) load(s);
}

// The device application of the peers' stand-in, with that many serial numbers left.
struct serials {
  // The peers member is initialized before this body runs, although it is declared below, so a
  // peer can be added here. The server lives as long as this object, which therefore has to stay
  // in scope while the admissions ask for serial numbers.
  explicit serials(int valid) {
    const uint16_t port = peers.add_peer("dev", "device");
    machine_conf.ksng_uri = "http://127.0.0.1:" + std::to_string(port);
    Json::Value settings;
    settings["valid"]["valid"] = valid;
    peersim::device_configure(port, settings);
    machine_conf.automatic_use_valid_sn_check = true;
  }
  peersim::server peers;
};

// The setting is a function and not a value because it needs the machine, which is built anew for
// each case just before the call.
struct admit_case {
  const char* name;
  std::function<void()> set;
  bool admitted;
  // The one refusal text logged; empty: none.
  std::string text;
};

}  // namespace

// Every case starts from a fresh machine that would admit the pick, as the first case shows, and
// then changes what its name says. Since the whole list of lines is compared, a refusal must stop
// at its first failing test and log that one text.
TEST(brave_input_admission, SinglePickRefusesWithTheFirstFailingTestAndItsText) {
  const std::vector<admit_case> cases = {
      {"free device", [] {}, true, ""},
      {"bad socket and pause: the socket wins",
       [] {
         // Two reasons hold at once. The socket test has to come before the pause test, or the
         // pause text would be logged instead.
         mark_bad(socket("A1", "M8"));
         bnw::bnw_semaphore = BNW_PAUSE;
       },
       false, "!A1->all_socket_good()"},
      {"device programming", [] { device("A1")->SetDeviceStatus(1); }, false, "!f_device_placeable(A1)"},
      {"pause", [] { bnw::bnw_semaphore = BNW_PAUSE; }, false, "BNW_PAUSE == bnw::bnw_semaphore"},
      {"clean-up", [] { bnw::bnw_semaphore = BNW_STOP; }, false, "BNW_STOP == bnw::bnw_semaphore"},
      {"tray picked empty", [] { tray_counts(ka_tray(), 0, 50); }, false, "f_source_empty_all()"},
      {"project covered",
       [] {
         // The project asks for 3: two chips inside and one on a nozzle make 3, so another pick
         // would be one too many.
         machine_conf.automatic_use_project_check = true;
         project_new(parse_json(R"({"name": "PQ3", "info": {}, "qty": 3})"));
         chips_inside("B1", 2);
         carry(0, socket("A1", "M1"));
       },
       false, "f_project_will_full_with_active_nozzles()"},
      {"session covered",
       [] {
         machine_conf.automatic_use_session_check = true;
         session_new(parse_json(R"({"name": "S", "info": {}, "qty": 1})"));
         chips_inside("B1", 1);
       },
       false, "f_session_will_full_with_active_nozzles()"},
      {"job of 10 with 8 passes and 2 chips inside",
       [] {
         // 8 passes and 2 chips inside add up to the 10 ordered, with no chip on a nozzle.
         job_with(10, 8);
         chips_inside("B1", 2);
       },
       false, "f_job_will_full_with_active_nozzles()"},
      {"job over-filled", [] { job_with(5, 7); }, false, "f_job_will_full_with_active_nozzles()"},
      {"job covered but unwatched",
       [] {
         // The same over-filled job as in the case before, 7 passes of 5, but with the job check
         // switched off it no longer refuses.
         job_with(5, 7);
         machine_conf.automatic_use_job_check = false;
       },
       true, ""},
      {"every nozzle out of use",
       [] {
         // Nozzles out of use do not count as inactive ones, so the count drops to 0 although none
         // of them carries a chip.
         for (const auto& n : ka_nozzles()) use(std::static_pointer_cast<CSlot>(n), false);
       },
       false, "f_count_inactive_nozzles() <= 0"},
      {"carried chips fill every ready socket",
       [] {
         // Two ready sockets remain on the whole machine and two chips are carried, each bound for
         // one of them: 2 >= 2 refuses.
         only_device("A1");
         only_sockets("A1", {"M1", "M2"});
         carry(0, socket("A1", "M1"));
         carry(1, socket("A1", "M2"));
       },
       false, "f_count_active_nozzles() >= f_count_valid_sockets_all()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    input_machine machine;
    c.set();
    log_capture log;
    EXPECT_EQ(can_we_pick_any_ic_to(device("A1")), c.admitted);
    EXPECT_EQ(admission_lines(log), c.text.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.text})
        << ::testing::PrintToString(log.messages());
    if (!c.text.empty()) {
      EXPECT_TRUE(log.contains(c.text));
    }
  }
}

// The state of the last case above, reached in two steps. With one chip for two sockets the pick
// is admitted; with the second chip and the extra verification switched on, the same condition
// raises instead of returning false.
TEST(brave_input_admission, CarriedChipsFillingTheReadySocketsRaiseWithTheVerificationKey) {
  input_machine machine;
  only_device("A1");
  only_sockets("A1", {"M1", "M2"});
  carry(0, socket("A1", "M1"));
  EXPECT_TRUE(can_we_pick_any_ic_to(device("A1")));
  carry(1, socket("A1", "M2"));
  machine_conf.automatic_use_extra_logic_verification = true;
  EXPECT_TRUE(expect_botex(BE_GENERIC, "LOGIC ERROR.", [] { can_we_pick_any_ic_to(device("A1")); }));
}

// One serial number is left and the chip on nozzle 0 already claims it, so another pick is
// refused. Switching the key off admits the same pick with nothing else changed.
TEST(brave_input_admission, SerialNumbersLeftAreAskedOnlyWithTheirKey) {
  input_machine machine;
  serials left(1);
  carry(0, socket("A1", "M1"));
  log_capture log;
  EXPECT_FALSE(can_we_pick_any_ic_to(device("A1")));
  EXPECT_EQ(admission_lines(log), std::vector<std::string>{"f_valid_qty_will_reach()"});
  machine_conf.automatic_use_valid_sn_check = false;
  EXPECT_TRUE(can_we_pick_any_ic_to(device("A1")));
  // The peer has logged at least one request, so the number came from the device application.
  EXPECT_TRUE(left.peers.log().size() >= 1u);
}

// The ancillary tray's layout: the tray keeps a free cell for every chip already taken.
TEST(brave_input_admission, TrayToTrayWithTheAncillaryTrayKeepsAPlaceForEveryChipUnderWay) {
  input_machine machine({.ancillary = true});
  ASSERT_TRUE(bnw_ancillary_tray());
  // Two chips inside and the carried one make three under way. Three free cells are just enough
  // for those, so a further pick is refused; with four it is admitted.
  chips_inside("B1", 2);
  carry(0, socket("B1", "M8"));
  tray_counts(ka_tray(), 20, 3);
  log_capture log;
  EXPECT_FALSE(can_we_pick_any_ic_to(device("A1")));
  // The refusal for lack of free cells logs none of the admission texts, so the empty list is what
  // marks it.
  EXPECT_EQ(admission_lines(log), std::vector<std::string>{});
  tray_counts(ka_tray(), 20, 4);
  EXPECT_TRUE(can_we_pick_any_ic_to(device("A1")));
  // Both the tray and the ancillary tray picked empty: refused, still without a line.
  tray_counts(ka_tray(), 0, 40);
  tray_counts(bnw_ancillary_tray(), 0, 40);
  log.clear();
  EXPECT_FALSE(can_we_pick_any_ic_to(device("A1")));
  // With no chips left in either tray the source test refuses, and that one does log its text.
  EXPECT_EQ(admission_lines(log), std::vector<std::string>{"f_source_empty_all()"});
}

// The first job refusal stores the start and a later one leaves it as it is, even after a new job
// has been opened. The state belongs to the process and not to the machine, so it also outlives
// this test.
TEST(brave_input_admission, TheJobWaitStartIsSetOnceForTheProcess) {
  input_machine machine;
  EXPECT_TRUE(can_we_pick_any_ic_to(device("A1")));
  job_with(5, 5);
  EXPECT_FALSE(can_we_pick_any_ic_to(device("A1")));
  const auto start = brave_job_wait_started();
  ASSERT_TRUE(start.has_value());
  job_with(5, 5);
  EXPECT_FALSE(can_we_pick_any_ic_to(device("A1")));
  EXPECT_EQ(brave_job_wait_started(), start);
}

// The job wait belongs to the first job refusal in the life of the process: a program that has
// refused before (another test in the same process) has nothing left to show here.
TEST(brave_input_admission, OnlyTheFirstJobRefusalOfTheProcessWaitsOutItsSecond) {
  // The start cannot be taken back from here, so the test can measure the wait only in a process
  // where no job refusal has come before it.
  if (brave_job_wait_started()) GTEST_SKIP() << "the job wait already ran in this process";
  input_machine machine({.card = machine_test::card::sim});
  job_with(5, 5);
  log_capture log;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(can_we_pick_any_ic_to(device("A1")));
  // 900 ms leaves some slack below the full second, as this clock starts outside the wait.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
  EXPECT_EQ(log.count("job wait: "), 1);
  // Later, past the second, a refusal neither waits nor says so.
  log.clear();
  EXPECT_FALSE(can_we_pick_any_ic_to(device("A1")));
  EXPECT_EQ(log.count("job wait: "), 0);
  EXPECT_TRUE(log.contains("f_job_will_full_with_active_nozzles()"));
}

// Each case leaves one of something where two are needed, except the clean-up, which forbids
// picking altogether. The job case has 4 passes of 5: one more chip fits, two do not.
TEST(brave_input_admission, DoublePickNeedsTwoOfEverything) {
  struct two_case {
    const char* name;
    std::function<void()> set;
    std::string text;
  };
  const std::vector<two_case> cases = {
      {"one free nozzle",
       [] {
         // Nozzles 1 to 3 go out of use, which leaves nozzle 0 as the single free one: 1 < 2.
         for (size_t i = 1; i < 4; ++i) use(std::static_pointer_cast<CSlot>(nozzle(i)), false);
       },
       "f_count_inactive_nozzles() < 2"},
      {"one ready socket", [] { only_sockets("A1", {"M5"}); }, "f_count_valid_sockets("},
      {"one chip left in the job", [] { job_with(5, 4); }, "f_job_will_full_with_active_nozzles()"},
      {"clean-up", [] { bnw::bnw_semaphore = BNW_STOP; }, "BNW_STOP == bnw::bnw_semaphore"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    input_machine machine;
    // The untouched machine admits two chips, so the refusal below is owed to the case's setting
    // alone.
    EXPECT_TRUE(can_we_pick_two_ics_to(device("A1")));
    c.set();
    log_capture log;
    EXPECT_FALSE(can_we_pick_two_ics_to(device("A1")));
    EXPECT_TRUE(log.contains(c.text)) << ::testing::PrintToString(log.messages());
    // Where no pause or clean-up is set, the same state must still admit a single pick. This
    // separates a shortage of the second chip from a general refusal.
    if (bnw::bnw_semaphore.load() == 0) {
      EXPECT_TRUE(can_we_pick_any_ic_to(device("A1")));
    }
  }
  // One serial number left: still one chip, never two.
  input_machine machine;
  serials left(1);
  EXPECT_FALSE(can_we_pick_two_ics_to(device("A1")));
  EXPECT_TRUE(can_we_pick_any_ic_to(device("A1")));
}

// A true answer means that loading goes on before any unloading. The quantity tests here count the
// chips inside: the job of 3 has no passes yet, but three chips in sockets already cover it.
TEST(brave_input_admission, InputFirstHoldsOnlyWithoutAReasonToUnload) {
  const std::vector<admit_case> cases = {
      {"nothing to unload", [] {}, true, ""},
      {"pause", [] { bnw::bnw_semaphore = BNW_PAUSE; }, false, "BNW_PAUSE == bnw::bnw_semaphore"},
      {"tray picked empty", [] { tray_counts(ka_tray(), 0, 50); }, false, "f_source_empty_all()"},
      {"job covered by the chips inside",
       [] {
         job_with(3, 0);
         chips_inside("B1", 3);
       },
       false, "f_job_will_full()"},
      {"project covered",
       [] {
         machine_conf.automatic_use_project_check = true;
         project_new(parse_json(R"({"name": "PQ1", "info": {}, "qty": 1})"));
         chips_inside("B1", 1);
       },
       false, "f_project_will_full()"},
      {"session covered",
       [] {
         machine_conf.automatic_use_session_check = true;
         session_new(parse_json(R"({"name": "S", "info": {}, "qty": 1})"));
         chips_inside("B1", 1);
       },
       false, "f_session_will_full()"},
      {"no input in use", [] { use(ka_tray(), false); }, false, "f_source_empty_all()"},
      {"clean-up", [] { bnw::bnw_semaphore = BNW_STOP; }, false, "BNW_STOP == bnw::bnw_semaphore"},
      {"chips inside fill the tray",
       [] {
         // The tray has 2 free cells and 2 chips are still to come back from the sockets, so it
         // counts as full although 20 chips wait in it.
         tray_counts(ka_tray(), 20, 2);
         chips_inside("B1", 2);
       },
       false, "sink_will_full()"},
      {"every device programming",
       [] {
         // Status 1 marks a device as programming, which takes it out of the placeable ones.
         for (const auto& [name, d] : ka_devices()) d->SetDeviceStatus(1);
       },
       false, "none is placeable."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    input_machine machine;
    c.set();
    log_capture log;
    EXPECT_EQ(brave_input_first(), c.admitted);
    EXPECT_EQ(admission_lines(log), c.text.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.text})
        << ::testing::PrintToString(log.messages());
  }
}

// Reasons that the default tray layout does not show. There, an input out of use is already
// reported as an empty source, so the test on the number of used inputs needs a layout whose input
// counts nothing.
TEST(brave_input_admission, InputFirstReasonsOfOtherLayouts) {
  {
    SCOPED_TRACE("no input in use, with a tape input that counts nothing");
    input_machine machine({.mode = "TapeIn-to-Tray"});
    for (const auto& s : io_sources()) use(s, false);
    log_capture log;
    EXPECT_FALSE(brave_input_first());
    EXPECT_TRUE(log.contains("f_count_used_inputs() <= 0")) << ::testing::PrintToString(log.messages());
  }
  {
    SCOPED_TRACE("serial numbers");
    input_machine machine;
    // No serial number is left, so the refusal needs no chip inside or on a nozzle.
    serials left(0);
    log_capture log;
    EXPECT_FALSE(brave_input_first());
    EXPECT_TRUE(log.contains("f_valid_qty_will_reach()"));
  }
  {
    SCOPED_TRACE("the tray picked empty while the ancillary tray still feeds");
    input_machine machine({.ancillary = true});
    // The ancillary tray still has chips, so the source as a whole is not empty; the main tray at
    // 0 is reason enough to unload.
    tray_counts(ka_tray(), 0, 50);
    log_capture log;
    EXPECT_FALSE(brave_input_first());
    // The line is compared as a whole, so the double space and the trailing space have to match
    // the logged text exactly.
    EXPECT_EQ(admission_lines(log),
              std::vector<std::string>{"its_standalone_tray()  && ka_tray()->Remnant() == 0 "});
  }
  {
    SCOPED_TRACE("a full output that counts its places");
    input_machine machine({.mode = "Tray-to-TubeOut"});
    ASSERT_FALSE(io_sinks().empty());
    const auto out = io_sinks().front();
    // The output is told to count its places and is then given none. The capacity of 0 is set
    // together with the switch that makes it count.
    out->use_iocap_set(true);
    out->iocap_set(0);
    log_capture log;
    EXPECT_FALSE(brave_input_first());
    EXPECT_EQ(admission_lines(log), std::vector<std::string>{"any sinks full."});
  }
}

// The first answer is false with all devices at status 1. Changing D2 alone turns it to true, so
// the answer follows the state at each call and one placeable device is sufficient.
TEST(brave_input_admission, EveryDeviceProgrammingLeavesTheStepToUnload) {
  input_machine machine;
  log_capture log;
  for (const auto& [name, d] : ka_devices()) d->SetDeviceStatus(1);
  EXPECT_FALSE(brave_input_first());
  EXPECT_TRUE(log.contains("none is placeable."));
  // One device finished with room is enough to keep loading.
  device("D2")->SetDeviceStatus(3);
  EXPECT_TRUE(brave_input_first());
}

// The nozzle column is an index from 0. For S4, indexes 0 and 2 take the odd sockets and 1 and 3
// the even ones, so index 2 is refused at S4. The M8 rows cross this pattern on purpose, index 0
// at M2 and index 3 at M1, and are accepted.
TEST(brave_input_admission, NozzlesServeTheOddOrTheEvenSocketsOfTheFourSocketModels) {
  struct compliant_case {
    const char* model;
    size_t nozzle;
    const char* socket;
    bool ok;
  };
  const std::vector<compliant_case> cases = {
      {"S4", 0, "S3", true}, {"S4", 0, "S2", false}, {"S4", 3, "S1", false}, {"S4", 3, "S4", true},
      {"S4", 1, "S2", true}, {"S4", 2, "S4", false}, {"H4", 0, "H3", true}, {"H4", 0, "H2", false},
      {"H4", 3, "H1", false}, {"H4", 3, "H4", true}, {"M8", 0, "M2", true}, {"M8", 3, "M1", true},
  };
  // One machine serves all rows of its model. A row whose model is not in this list would be
  // skipped without any failure, so a new model has to be added here as well.
  for (const char* model : {"S4", "H4", "M8"}) {
    input_machine machine({.io_model = model});
    for (const auto& c : cases) {
      if (std::string(c.model) != model) continue;
      SCOPED_TRACE(std::string(c.model) + " Nozzle" + std::to_string(c.nozzle + 1) + " " + c.socket);
      EXPECT_EQ(nozzle_socket_compliant(socket("A1", c.socket), nozzle(c.nozzle)), c.ok);
    }
  }
}

// The choice is the lowest index that is both in use and empty. Nozzle 0 is loaded and nozzle 1 is
// out of use, so the answer moves on to nozzle 2, and the default chooser agrees for a socket.
TEST(brave_input_admission, FirstFreeNozzleSkipsLoadedAndUnusedNozzles) {
  input_machine machine;
  EXPECT_EQ(first_free_nozzle(), nozzle(0));
  carry(0, socket("A1", "M1"));
  use(std::static_pointer_cast<CSlot>(nozzle(1)), false);
  EXPECT_EQ(first_free_nozzle(), nozzle(2));
  EXPECT_EQ(default_nozzle_chooser(socket("A1", "M5")), nozzle(2));
  carry(2, socket("A1", "M2"));
  carry(3, socket("A1", "M3"));
  // Nozzles 0, 2 and 3 are loaded and nozzle 1 is out of use: the result is then null, which a
  // caller has to expect.
  EXPECT_FALSE(first_free_nozzle());
  // Nozzle 2 is emptied but taken out of use at once, so being empty does not make it free.
  nozzle(2)->Unload();
  use(std::static_pointer_cast<CSlot>(nozzle(2)), false);
  EXPECT_FALSE(first_free_nozzle());
}

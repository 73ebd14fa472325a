#include "motion/fp0r_service.h"

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/message_box.h"
#include "plc_fixture.h"
#include "plc_sim.h"

using namespace std::chrono_literals;

namespace {

const std::string ack = "%01$WC" + plcsim::block_check("%01$WC") + "\r";

// A tq05a machine whose command service talks to a text-mode stand-in; the operator's
// boxes are collected instead of shown.
struct text_machine {
  plcsim::plc_stand_in plc;
  plc_config conf{"tq05a", plc.slave_path()};
  std::mutex mx;
  std::vector<std::pair<std::string, std::string>> boxes;

  text_machine() {
    message_box_set_presenter([this](const std::string& title, const std::string& text) {
      std::lock_guard<std::mutex> lock(mx);
      boxes.emplace_back(title, text);
    });
  }
  ~text_machine() {
    fp0r_stop_srv_for_tq05();
    message_box_set_presenter(nullptr);
  }
  std::vector<std::pair<std::string, std::string>> shown() {
    std::lock_guard<std::mutex> lock(mx);
    return boxes;
  }
};

}  // namespace

TEST(PlcService, SwitchesWriteTheTableCommandAndReadTheAcknowledgement) {
  text_machine m;
  fp0r_start_srv_for_tq05();
  EXPECT_TRUE(clamp05_plc_switch("Clamp_B2", true));
  ASSERT_TRUE(m.plc.wait_frames(1, 5s));
  EXPECT_EQ(m.plc.frames()[0].text, "%01#WCSY00031**\r");
  EXPECT_EQ(m.plc.outputs(), 1u << 3);

  // An acknowledgement that arrives in two pieces (5 then 4) is one reply.
  m.plc.set_chunked(true, 50ms);
  EXPECT_TRUE(clamp05_plc_switch("Clamp_B2", false));
  EXPECT_EQ(m.plc.frames()[1].text, "%01#WCSY00030**\r");
  EXPECT_TRUE(clamp05_plc_switch("Clamp_D1", true));
  EXPECT_EQ(m.plc.frames()[2].text, "%01#WCSY00061**\r");
  EXPECT_EQ(m.plc.outputs(), 1u << 6);
  // The reply quoted, its carriage return escaped.
  EXPECT_TRUE(m.conf.log.contains("serial done:  -> " + ack.substr(0, ack.size() - 1) + "\\r"));
  EXPECT_TRUE(m.shown().empty());
}

// Each machine bring-up starts the service and each shutdown stops it: the one started again
// serves as the first did.
TEST(PlcService, StartedAgainAfterAStopServesAgain) {
  text_machine m;
  fp0r_start_srv_for_tq05();
  EXPECT_TRUE(clamp05_plc_switch("Clamp_A1", true));
  fp0r_stop_srv_for_tq05();
  fp0r_start_srv_for_tq05();
  EXPECT_TRUE(clamp05_plc_switch("Clamp_A1", false));
  ASSERT_TRUE(m.plc.wait_frames(2, 5s));
  EXPECT_EQ(m.plc.frames()[1].text, "%01#WCSY00000**\r");
  EXPECT_TRUE(m.shown().empty());
}

TEST(PlcService, UnknownClampIsRefusedAndNothingIsSent) {
  text_machine m;
  fp0r_start_srv_for_tq05();
  EXPECT_EQ(catch_botex([] { clamp05_plc_switch("Clamp_Z9", true); }).info, "Clamp_Z9 not found in plc commands.");
  // The locks were given back: the next switch goes through.
  EXPECT_TRUE(clamp05_plc_switch("Clamp_A1", true));
  ASSERT_TRUE(m.plc.wait_frames(1, 5s));
  EXPECT_EQ(m.plc.frames().size(), 1u);
  EXPECT_EQ(m.plc.frames()[0].text, "%01#WCSY00001**\r");
}

TEST(PlcService, OneCommandAtATime) {
  text_machine m;
  m.plc.set_delay(300ms);
  fp0r_start_srv_for_tq05();
  bool r1 = false, r2 = false;
  std::thread a([&] { r1 = clamp05_plc_switch("Clamp_A1", true); });
  std::thread b([&] { r2 = clamp05_plc_switch("Clamp_C2", true); });
  a.join();
  b.join();
  EXPECT_TRUE(r1);
  EXPECT_TRUE(r2);
  auto frames = m.plc.frames();
  ASSERT_EQ(frames.size(), 2u);
  // The second command went out only after the first one's (late) reply.
  EXPECT_GE(frames[1].at - frames[0].at, 300ms);
}

TEST(PlcService, ErrorAnswerFailsTheCommandButKeepsTheService) {
  text_machine m;
  m.plc.set_error_answer("61");
  fp0r_start_srv_for_tq05();
  EXPECT_FALSE(clamp05_plc_switch("Clamp_A2", true));
  m.plc.set_error_answer("");
  EXPECT_TRUE(clamp05_plc_switch("Clamp_A2", true));
  EXPECT_TRUE(m.shown().empty());
}

struct lost_reply_case {
  const char* name;
  std::function<void(plcsim::plc_stand_in&)> fault;
  friend void PrintTo(const lost_reply_case& c, std::ostream* os) { *os << c.name; }
};

class PlcServiceLostReply : public ::testing::TestWithParam<lost_reply_case> {};

// A reply that never completes within a second fails the caller, ends the service with a
// box for the operator, and every later switch fails too.
TEST_P(PlcServiceLostReply, FailsAndEndsTheService) {
  text_machine m;
  GetParam().fault(m.plc);
  fp0r_start_srv_for_tq05();
  EXPECT_FALSE(clamp05_plc_switch("Clamp_B1", true));
  EXPECT_TRUE(m.conf.log.contains("timed out.Clamp_B1"));
  ASSERT_TRUE(eventually([&] { return !m.shown().empty(); }));
  EXPECT_TRUE(m.conf.log.contains("serial port write timed out."));
  EXPECT_TRUE(m.conf.log.contains("fp0r srv error; Please check the port;"));
  EXPECT_EQ(m.shown()[0], std::make_pair(std::string("Failed to start fp0r service;"),
                                         std::string("serial port timed out;")));
  m.plc.set_silent(false);
  m.plc.set_short_answer(false);
  m.plc.set_delay(0ms);
  EXPECT_FALSE(clamp05_plc_switch("Clamp_B1", false));
  EXPECT_EQ(m.plc.frames().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PlcServiceLostReply,
    ::testing::Values(lost_reply_case{"silent", [](plcsim::plc_stand_in& p) { p.set_silent(true); }},
                      lost_reply_case{"eight_characters", [](plcsim::plc_stand_in& p) { p.set_short_answer(true); }},
                      lost_reply_case{"late", [](plcsim::plc_stand_in& p) { p.set_delay(1500ms); }}),
    [](const auto& info) { return std::string(info.param.name); });

struct port_problem_case {
  const char* name;
  std::function<void()> setup;
  std::string text_start;
  friend void PrintTo(const port_problem_case& c, std::ostream* os) { *os << c.name; }
};

class PlcServicePortProblem : public ::testing::TestWithParam<port_problem_case> {};

TEST_P(PlcServicePortProblem, EndsTheServiceWithABox) {
  text_machine m;
  GetParam().setup();
  fp0r_start_srv_for_tq05();
  ASSERT_TRUE(eventually([&] { return !m.shown().empty(); }));
  EXPECT_EQ(m.shown()[0].first, "Failed to start fp0r service;");
  EXPECT_EQ(m.shown()[0].second.rfind(GetParam().text_start, 0), 0u) << m.shown()[0].second;
  EXPECT_TRUE(m.conf.log.contains("fp0r srv error; Please check the port;"));
  EXPECT_FALSE(clamp05_plc_switch("Clamp_A1", true));
  EXPECT_TRUE(m.conf.log.contains("timed out.Clamp_A1"));
  EXPECT_TRUE(m.plc.frames().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Ports, PlcServicePortProblem,
    ::testing::Values(port_problem_case{"parity_5", [] { machine_conf.fp0r_parity = 5; }, "invalid parity value"},
                      port_problem_case{"missing_port", [] { machine_conf.fp0r_port = "/dev/no-such-plc"; }, "open"}),
    [](const auto& info) { return std::string(info.param.name); });

// Stray bytes at any moment, during the service's writes too: every switch returns, the
// service goes on, and once the line is quiet again the switches succeed.
TEST(PlcService, StrayBytesWhileCommandsGoOut) {
  text_machine m;
  fp0r_start_srv_for_tq05();
  m.plc.set_stray(true);
  ends_within(300s, "switches beside stray bytes", [&] {
    for (int i = 0; i < 300; ++i) clamp05_plc_switch(i % 2 ? "Clamp_A1" : "Clamp_D2", i % 4 < 2);
  });
  m.plc.set_stray(false);
  ASSERT_TRUE(m.plc.wait_read_by_program(scaled(5s)));
  // Noise read by now may still spoil the reply of the next switch or two, no more.
  ends_within(60s, "switches after the noise", [&] {
    bool succeeded = false;
    for (int i = 0; i < 3 && !succeeded; ++i) succeeded = clamp05_plc_switch("Clamp_B1", true);
    ASSERT_TRUE(succeeded);
    EXPECT_TRUE(clamp05_plc_switch("Clamp_B1", false));
    EXPECT_TRUE(clamp05_plc_switch("Clamp_B1", true));
  });
  EXPECT_EQ(m.plc.outputs() & (1u << 2), 1u << 2);
  EXPECT_TRUE(m.shown().empty());
}

// A line that stops draining: the switch out on it and the one waiting behind it both fail
// within their bounds, the write fails and ends the service, and the stop does not wait on
// the line. Started again on a line that drains, the service serves.
TEST(PlcService, LineThatStopsDrainingFailsTheSwitchesAndNeverHoldsTheStop) {
  text_machine m;
  m.plc.set_deaf(true);
  fp0r_start_srv_for_tq05();
  bool first = true, behind = true;
  std::thread a([&] { first = clamp05_plc_switch("Clamp_A1", true); });
  ASSERT_TRUE(eventually([&] { return m.conf.log.contains("serial write: %01#WCSY00001**"); }));
  std::thread b([&] { behind = clamp05_plc_switch("Clamp_C2", true); });
  ends_within(60s, "the stop beside a stuck write", [] { fp0r_stop_srv_for_tq05(); });
  ends_within(60s, "the switches", [&] {
    a.join();
    b.join();
  });
  EXPECT_FALSE(first);
  EXPECT_FALSE(behind);
  ASSERT_TRUE(eventually([&] { return !m.shown().empty(); }));
  EXPECT_EQ(m.shown()[0].first, "Failed to start fp0r service;");
  EXPECT_EQ(m.shown()[0].second.rfind("write_some: Connection timed out", 0), 0u) << m.shown()[0].second;
  EXPECT_TRUE(m.plc.frames().empty());

  m.plc.set_deaf(false);
  fp0r_start_srv_for_tq05();
  EXPECT_TRUE(clamp05_plc_switch("Clamp_A1", true));
  ASSERT_TRUE(m.plc.wait_frames(1, scaled(5s)));
  EXPECT_EQ(m.plc.frames()[0].text, "%01#WCSY00001**\r");
}

class PlcServiceCutCommand : public ::testing::TestWithParam<size_t> {};

// A line that stalls mid-command: the PLC has the start of it, the rest waits on the line. The
// switch fails and ends the service. Once the line drains and the service is started again,
// the cut command never reaches the PLC whole (its clamp stays as it was) and the next command
// is a frame of its own, answered as itself.
TEST_P(PlcServiceCutCommand, NextCommandIsAnsweredAsItself) {
  const size_t reached = GetParam();
  const std::string cut = "%01#WCSY00001**\r";  // Clamp_A1 on
  const std::string next = "%01#WCSY00031**\r";  // Clamp_B2 on
  text_machine m;
  fp0r_start_srv_for_tq05();
  m.plc.stall_after(reached);
  ends_within(60s, "a switch on a stalled line", [] { EXPECT_FALSE(clamp05_plc_switch("Clamp_A1", true)); });
  ASSERT_TRUE(eventually([&] { return !m.shown().empty(); }));
  EXPECT_EQ(m.plc.unfinished_frame(), cut.substr(0, reached));
  fp0r_stop_srv_for_tq05();

  m.plc.set_deaf(false);
  fp0r_start_srv_for_tq05();
  ends_within(60s, "the next switch", [] { EXPECT_TRUE(clamp05_plc_switch("Clamp_B2", true)); });
  const auto frames = m.plc.frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().text, next);
  for (const auto& f : frames) EXPECT_EQ(f.text.find(cut), std::string::npos) << ::testing::PrintToString(f.text);
  EXPECT_EQ(m.plc.outputs(), 1u << 3);
  EXPECT_EQ(m.plc.unfinished_frame(), "");
}

// Cut after its first two characters (too short for the PLC to answer), after its header, and
// just before its carriage return.
INSTANTIATE_TEST_SUITE_P(Reached, PlcServiceCutCommand, ::testing::Values(2u, 6u, 15u),
                         [](const auto& info) { return std::to_string(info.param); });

TEST(PlcService, HeadlessBoxGoesToTheLog) {
  plc_config conf("tq05a", "/dev/no-such-plc");
  fp0r_start_srv_for_tq05();
  fp0r_stop_srv_for_tq05();  // joins without anyone closing a box
  EXPECT_TRUE(conf.log.contains("Failed to start fp0r service;: open"));
}

TEST(PlcService, StopWhileIdle) {
  text_machine m;
  fp0r_start_srv_for_tq05();
  ASSERT_TRUE(eventually([&] { return m.conf.log.contains("wait for cmd."); }));
  fp0r_stop_srv_for_tq05();
  auto msgs = m.conf.log.messages();
  auto at = [&](const std::string& t) {
    for (size_t i = 0; i < msgs.size(); ++i)
      if (msgs[i].find(t) != std::string::npos) return static_cast<int>(i);
    return -1;
  };
  EXPECT_GE(at("got cmd."), 0);
  EXPECT_GT(at("end fp0r plc!"), at("got cmd."));
  EXPECT_TRUE(m.shown().empty());
}

TEST(PlcService, NotStartedWhenThePlcIsNotMounted) {
  text_machine m;
  machine_conf.fp0r_mounted = "fake";
  fp0r_start_srv_for_tq05();
  fp0r_stop_srv_for_tq05();
  EXPECT_FALSE(m.conf.log.contains("start fp0r plc!"));
}

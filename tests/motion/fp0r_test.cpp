#include "motion/fp0r.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "core/debug.h"
#include "core/logging.h"
#include "motion/ka_clamp.h"
#include "motion/ka_clamp_03.h"
#include "plc_fixture.h"
#include "plc_sim.h"
#include "support/expect.h"
#include "support/test_env.h"
#include "support/threads.h"

using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;

namespace {

// The tq03 clamps by site, named as the machine build names them.
std::map<std::string, std::shared_ptr<CKaClamp>>& clamps() {
  static std::map<std::string, std::shared_ptr<CKaClamp>> by_site;
  return by_site;
}

std::map<std::string, std::shared_ptr<CKaClamp>> relay_clamps() {
  std::map<std::string, std::shared_ptr<CKaClamp>> made;
  for (const char* site : {"A1", "A2", "B1", "B2", "C1", "C2", "D1", "D2"})
    made[site] = std::make_shared<CKaClamp_03>(std::string("Clamp_") + site);
  return made;
}

// A tq03 machine whose PLC link talks to a relay-mode stand-in.
struct relay_machine {
  plcsim::plc_stand_in plc{plcsim::mode::relay};
  plc_config conf{"tq03", plc.slave_path()};
  relay_machine() { machine_conf.fp0r_idle = 0; }
  ~relay_machine() {
    for (auto& [site, clamp] : clamps()) clamp->Disconnect();
    clamps().clear();
    fp0r_destroy_for_tq03();
  }
  void start_with_clamps() {
    fp0r_create_for_tq03();
    clamps() = relay_clamps();
    for (auto& [site, clamp] : clamps()) clamp->Connect();
  }
  bool state(const std::string& site) { return clamps().at(site)->State(); }
};

std::string on_states() {
  std::string s;
  for (auto& [site, clamp] : clamps())
    if (clamp->State()) s += site + " ";
  return s;
}

}  // namespace

TEST(PlcLink, WritesKeepTheIdleGapFromTheEndOfThePreviousWrite) {
  plcsim::plc_stand_in plc(plcsim::mode::relay);
  plc_config conf("tq03", plc.slave_path());
  machine_conf.fp0r_idle = 150;
  machine_conf.comizoa_mounted = "card";
  const auto created = clk::now();
  fp0r_create_for_tq03();
  auto link = ka_fp0r();
  ASSERT_TRUE(std::dynamic_pointer_cast<CRealFP0R>(link));

  const char a = 1, b = 11;
  link->Write(&a, 1);  // waits out the gap counted from the link's construction
  link->Write(&b, 1);  // and this one the whole gap after the first ended
  ASSERT_TRUE(plc.wait_codes(2, 5s));
  auto codes = plc.codes();
  EXPECT_EQ(codes[0].code, 1);
  EXPECT_EQ(codes[1].code, 11);
  EXPECT_GE(codes[0].at - created, 150ms);
  EXPECT_GE(codes[1].at - created, 300ms);
  EXPECT_TRUE(conf.log.contains("write to fp0r: 11"));
  fp0r_destroy_for_tq03();
  EXPECT_FALSE(ka_fp0r());
}

TEST(PlcLink, NoPacingWithASimulatedCard) {
  plcsim::plc_stand_in plc(plcsim::mode::relay);
  plc_config conf("tq03", plc.slave_path());
  machine_conf.fp0r_idle = 60000;  // a paced write would hang the test for a minute
  machine_conf.comizoa_mounted = "fake";
  fp0r_create_for_tq03();
  const auto start = clk::now();
  const char codes[] = {1, 2, 3};
  for (char c : codes) ka_fp0r()->Write(&c, 1);
  ASSERT_TRUE(plc.wait_codes(3, 5s));
  EXPECT_LT(clk::now() - start, 30s);
  fp0r_destroy_for_tq03();
}

TEST(PlcLink, UnexpectedBytesAreLoggedAndStillPublished) {
  relay_machine m;
  fp0r_create_for_tq03();
  std::mutex mx;
  std::vector<std::string> chunks;
  boost::signals2::scoped_connection listening = ka_fp0r()->sig_data.connect([&](const char* p, unsigned n) {
    std::lock_guard<std::mutex> lock(mx);
    chunks.emplace_back(p, n);
  });
  auto received = [&] {
    std::lock_guard<std::mutex> lock(mx);
    return chunks.size();
  };
  const std::string sent[] = {std::string("\x00\x05", 2), "\x13", "\xc8", "\x05", "\x12"};
  for (size_t i = 0; i < std::size(sent); ++i) {
    m.plc.send(sent[i]);
    ASSERT_TRUE(eventually([&] { return received() == i + 1; }));
  }
  EXPECT_EQ(chunks, std::vector<std::string>(std::begin(sent), std::end(sent)));
  EXPECT_EQ(m.conf.log.count("Weird value found: "), 3);
  for (const char* v : {"Weird value found: 0", "Weird value found: 19", "Weird value found: 200"})
    EXPECT_TRUE(m.conf.log.contains(v)) << v;
}

TEST(PlcLink, ClampsSendTheirCodesAndFollowThePlcAnswers) {
  relay_machine m;
  m.start_with_clamps();
  auto b1 = clamps().at("B1");
  b1->Switch(true);
  b1->Switch(false);
  ASSERT_TRUE(m.plc.wait_codes(2, 5s));
  EXPECT_EQ(m.plc.codes()[0].code, 2);
  EXPECT_EQ(m.plc.codes()[1].code, 12);

  // Switching alone changes nothing; the state follows what the PLC sends back.
  m.plc.send("\x05");
  ASSERT_TRUE(eventually([&] { return m.state("A2"); }));
  EXPECT_EQ(on_states(), "A2 ");
  m.plc.send("\x02");
  ASSERT_TRUE(eventually([&] { return m.state("B1"); }));
  m.plc.send("\x0c");
  ASSERT_TRUE(eventually([&] { return !m.state("B1"); }));
  m.plc.send("\x09");
  ASSERT_TRUE(eventually([&] { return on_states() == "A1 A2 B1 B2 C1 C2 D1 D2 "; }));
  // One chunk, two codes: all off, then C1 on.
  m.plc.send("\x0a\x03");
  ASSERT_TRUE(eventually([&] { return on_states() == "C1 "; }));

  // A disconnected clamp no longer follows.
  clamps().at("D2")->Disconnect();
  m.plc.send("\x09");
  ASSERT_TRUE(eventually([&] { return m.state("D1"); }));
  EXPECT_FALSE(m.state("D2"));
}

TEST(PlcLink, ClampFollowsAnEchoingPlc) {
  relay_machine m;
  m.plc.set_echo(true);
  m.start_with_clamps();
  auto c2 = clamps().at("C2");
  c2->Switch(true);
  ASSERT_TRUE(eventually([&] { return c2->State(); }));
  c2->Switch(false);
  ASSERT_TRUE(eventually([&] { return !c2->State(); }));
  EXPECT_EQ(m.plc.outputs(), 0u);
}

// A line that stops draining: a code's write fails within its bound, and a stop beside a
// write stuck on the line ends it. Started again on a line that drains, the link writes.
TEST(PlcLink, LineThatStopsDrainingFailsTheWriteAndNeverHoldsTheStop) {
  relay_machine m;
  fp0r_create_for_tq03();
  m.plc.set_deaf(true);
  const char on = 3, off = 13;
  ends_within(60s, "a write to a held line", [&] {
    EXPECT_EQ(thrown_what<boost::system::system_error>([&] { ka_fp0r()->Write(&on, 1); })
                  .rfind("write_some: Connection timed out", 0),
              0u);
  });

  std::atomic<pid_t> writer{0};
  std::thread write([&] {
    writer = this_thread_tid();
    try {
      ka_fp0r()->Write(&off, 1);
    } catch (const boost::system::system_error&) {
      // cancelled by the stop
    }
  });
  ASSERT_TRUE(eventually([&] { return m.conf.log.contains("write to fp0r: 13") && thread_asleep(writer); }));
  ends_within(60s, "the stop beside a stuck write", [] { fp0r_destroy_for_tq03(); });
  ends_within(60s, "the stuck write", [&] { write.join(); });
  EXPECT_TRUE(m.plc.codes().empty());

  m.plc.set_deaf(false);
  fp0r_create_for_tq03();
  ka_fp0r()->Write(&on, 1);
  ASSERT_TRUE(m.plc.wait_codes(1, scaled(5s)));
  EXPECT_EQ(m.plc.codes()[0].code, on);
}

TEST(PlcLink, ClampWithoutRelayIndexRefusesToSwitchOn) {
  relay_machine m;
  m.start_with_clamps();
  auto odd = std::make_shared<CKaClamp_03>("Clamp_X9");
  EXPECT_EQ(ka_clamp_index().count("Clamp_X9"), 0u);
  EXPECT_EQ(thrown_what<std::runtime_error>([&] { odd->Switch(true); }), "wired value (0)");
}

TEST(PlcLink, StartFailureNamesThePort) {
  plc_config conf("tq03", "/dev/no-such-plc");
  std::string info = catch_botex([] { fp0r_create_for_tq03(); }).info;
  EXPECT_EQ(info.rfind("Failed to open PLC/fp0r at port: /dev/no-such-plc; Error/info: open", 0), 0u) << info;
  // The unstarted link stays registered and ignores writes.
  ASSERT_TRUE(ka_fp0r());
  const char c = 1;
  EXPECT_NO_THROW(ka_fp0r()->Write(&c, 1));
  fp0r_destroy_for_tq03();
}

// The boot gives up after a failed start and the process exits with the link still
// registered: the exit must not crash on its way out (code 0, not a signal).
TEST(PlcLinkDeathTest, ExitAfterAFailedStartIsClean) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  death_test_root root;
  EXPECT_EXIT(
      {
        plc_config conf("tq03", "/dev/no-such-plc");
        log_set_filter(klog::trace);
        try {
          fp0r_create_for_tq03();
        } catch (const botex&) {
        }
        if (!ka_fp0r()) std::exit(3);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(PlcLink, UnmountedPlcGivesALinkThatDoesNothing) {
  plcsim::plc_stand_in plc(plcsim::mode::relay);
  plc_config conf("tq03", plc.slave_path());
  machine_conf.fp0r_mounted = "fake";
  fp0r_create_for_tq03();
  ASSERT_TRUE(std::dynamic_pointer_cast<CFakeFP0R>(ka_fp0r()));
  const char c = 1;
  ka_fp0r()->Write(&c, 1);
  ka_fp0r()->Write(&c, 1);
  EXPECT_TRUE(plc.codes().empty());
  fp0r_destroy_for_tq03();
}

TEST(PlcLink, DeviceThreadsCopyTheLinkWhileShutDownAndStartReplaceIt) {
  plcsim::plc_stand_in plc(plcsim::mode::relay);
  plc_config conf("tq03", plc.slave_path());
  machine_conf.fp0r_mounted = "fake";
  std::atomic<bool> done{false};
  std::vector<std::thread> devices;
  for (int t = 0; t < 4; ++t)
    devices.emplace_back([&, t] {
      const char c = 1;
      for (int i = 0; !done; ++i) {
        if (auto link = ka_fp0r()) link->Write(&c, 1);
        // Clamps are made on device threads too; an unknown name must not touch the shared index.
        if (i % 50 == 0) CKaClamp_03 clamp("Clamp_T" + std::to_string(t) + "_" + std::to_string(i));
      }
    });
  for (int i = 0; i < 300; ++i) {
    fp0r_create_for_tq03();
    fp0r_destroy_for_tq03();
  }
  done = true;
  for (auto& d : devices) d.join();
  EXPECT_FALSE(ka_fp0r());
  EXPECT_EQ(ka_clamp_index().size(), 8u);
}

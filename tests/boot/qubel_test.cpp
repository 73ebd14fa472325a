// The machine sequences the interface runs as tasks: the initialisation with its start scripts,
// a second initialisation, probing home, and the release pair, on the machine fixture.
#include "boot/qubel.h"

#include <atomic>
#include <cmath>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "api/am_reload.h"
#include "api/am_routes.h"
#include "boot/brellund.h"
#include "boot/lifecycle_lock.h"
#include "boot/lua_registrations.h"
#include "brellund_fixture.h"
#include "config/config.h"
#include "core/botex.h"
#include "core/debug.h"
#include "core/paths.h"
#include "core/sleep.h"
#include "engine/bnw.h"
#include "engine/bnw_engine.h"
#include "engine/bnw_timer.h"
#include "engine/engine_test_util.h"
#include "engine/ups.h"
#include "head/ka_head.h"
#include "head/ka_nozzle.h"
#include "lua/scriptify.h"
#include "machine/ka_avatar.h"
#include "motion/fp0r_service.h"
#include "motion/ka_motion.h"
#include "plc_sim.h"
#include "run/brave_run.h"
#include "support/expect.h"
#include "support/gate.h"
#include "support/api/api_clients.h"
#include "support/api/local_server.h"
#include "support/lua_test_util.h"
#include "support/wait.h"

namespace fs = boost::filesystem;
using boot_test::count_of;
using boot_test::in_order;
using boot_test::latched_run;
using boot_test::machine_home;
using boot_test::message_at;

namespace {

// The fixture's machine, released at the end as the interface's quit does.
struct qubel_home : machine_home {
  explicit qubel_home(boot_test::card kind = boot_test::card::fake) : machine_home("tq05a", kind) {
    // The stand-in with the motion inputs too (air, door), so that homing may run.
    if (kind == boot_test::card::sim) head_test::start_guarded_card(model_row_of(machine_code())->nozzles);
  }
  ~qubel_home() {
    try {
      qubel_uninit_pair();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the release at the end raised: " << e.what();
    }
  }
};

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path.string()) << text;
}

std::string thrown_text(const std::function<void()>& body) {
  try {
    body();
  } catch (const botex& e) {
    return "botex: " + botex_text(e);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown";
  }
  return "";
}

TEST(QubelInit, BringsTheMachineUpStepByStep) {
  qubel_home home;
  // Records its look at the machine objects, so the order shows in the state.
  write_file(machine_script_path(), "seen_head = type(head)\n");
  std::promise<std::thread::id> begun, ended;
  boost::signals2::scoped_connection b = qubel_init_begin_signal().connect([&] { begun.set_value(std::this_thread::get_id()); });
  boost::signals2::scoped_connection e = qubel_init_end_signal().connect([&] { ended.set_value(std::this_thread::get_id()); });

  qubel_init();

  auto begun_on = begun.get_future(), ended_on = ended.get_future();
  ASSERT_TRUE(ready_within(begun_on));
  ASSERT_TRUE(ready_within(ended_on));
  EXPECT_NE(begun_on.get(), std::this_thread::get_id()) << "emitted on an I/O thread";
  EXPECT_NE(ended_on.get(), std::this_thread::get_id());
  ASSERT_TRUE(ka_avatar());
  EXPECT_EQ(lua_test::eval("seen_head"), "userdata");
  EXPECT_TRUE(in_order(home.log.messages(),
                       {"Entered into:qubel_init", "Entered into:brellund_bootstrap", "New Avatar",
                        "Locating " + start_script_path().string(), "Locating " + machine_script_path().string(),
                        "Loading " + machine_script_path().string(), "Entered into:brellund_ready"}));
  EXPECT_LT(message_at(home.log.messages(), "Loading " + start_script_path().string()), 0);
  // The tick without UPS monitoring: once, then it ends.
  EXPECT_TRUE(eventually([] { return ups_status() == "#UPS: N/A"; }));
  EXPECT_TRUE(eventually([&] { return count_of(home.log.messages(), "tick") >= 1; }));
}

TEST(QubelInit, ShowsTheConfiguredReadyLight) {
  qubel_home home(boot_test::card::sim);
  qubel_init();
  const bnw_light_words ready = bnw_light_parse(conf_alarm_ready_status());
  ASSERT_TRUE(ready.red || ready.yellow || ready.green) << "a ready light that lights something";
  EXPECT_EQ(engine_test::lamps(), ready);
}

TEST(QubelInit, StartScripts) {
  struct script_case {
    const char* name;
    // Puts the scripts in place.
    std::function<void()> lay;
    // The text of what leaves qubel_init; empty when it succeeds.
    std::string fails_with;
    bool loads_first, loads_second;
    // A Lua expression and its value after a successful initialisation.
    const char* expr = nullptr;
    const char* value = nullptr;
  };
  const script_case cases[] = {
      {"none", [] {}, "", false, false},
      {"only the machine's", [] { write_file(machine_script_path(), "second = (first or 0) + 2\n"); }, "", false,
       true, "second", "2"},
      {"both, in order",
       [] {
         write_file(start_script_path(), "first = 40\n");
         write_file(machine_script_path(), "second = first + 2\n");
       },
       "", true, true, "second", "42"},
      {"a folder", [] { fs::create_directories(machine_script_path()); }, "lua: error: ", false, true},
      {"a link loop",
       [] {
         fs::create_symlink(machine_script_path().string() + ".b", machine_script_path());
         fs::create_symlink(machine_script_path(), machine_script_path().string() + ".b");
       },
       "Too many levels of symbolic links", false, false},
      {"a syntax error", [] { write_file(machine_script_path(), "x = 1\nlocal = = 2\n"); }, "lua: error: ", false,
       true},
  };
  for (const script_case& c : cases) {
    SCOPED_TRACE(c.name);
    qubel_home home;
    c.lay();
    const std::string thrown = thrown_text(qubel_init);
    const auto messages = home.log.messages();
    EXPECT_TRUE(in_order(messages, {"Locating " + start_script_path().string()}));
    EXPECT_EQ(message_at(messages, "Loading " + start_script_path().string()) >= 0, c.loads_first);
    EXPECT_EQ(message_at(messages, "Loading " + machine_script_path().string()) >= 0, c.loads_second);
    if (c.fails_with.empty()) {
      EXPECT_EQ(thrown, "");
      EXPECT_TRUE(in_order(messages, {"Locating " + machine_script_path().string(), "Entered into:brellund_ready"}));
      if (c.expr) EXPECT_EQ(lua_test::eval(c.expr), c.value);
    } else {
      EXPECT_NE(thrown.find(c.fails_with), std::string::npos) << thrown;
      EXPECT_LT(message_at(messages, "Entered into:brellund_ready"), 0) << "nothing after the scripts";
    }
    if (std::string(c.name) == "a folder")
      EXPECT_NE(thrown.find(machine_script_path().string()), std::string::npos) << thrown;
    if (std::string(c.name) == "a syntax error")
      EXPECT_NE(thrown.find("machine05a_init.lua:2:"), std::string::npos) << thrown;
  }
}

TEST(QubelInit, ASecondInitialisationTearsTheFirstDownFirst) {
  qubel_home home;
  plcsim::plc_stand_in plc;
  boot_test::use_plc(plc);
  write_file(machine_script_path(), "runs = (runs or 0) + 1\n");
  qubel_init();
  const auto first = ka_avatar();
  home.log.clear();

  qubel_init();

  const auto messages = home.log.messages();
  EXPECT_TRUE(in_order(messages, {"~brellund_uninit", "ending avatar.", "~brellund_shutdown", "New Avatar"}));
  EXPECT_EQ(count_of(messages, "ending avatar."), 1);
  ASSERT_TRUE(ka_avatar());
  EXPECT_NE(ka_avatar(), first);
  EXPECT_EQ(lua_test::eval("runs"), "1") << "a fresh Lua state ran the script again";
  // One PLC service at a time on the one terminal: the first ended before the second starts.
  EXPECT_TRUE(in_order(messages, {"end fp0r plc!", "Entered into:fp0r_start_srv_for_tq05"}));
  EXPECT_EQ(count_of(messages, "Entered into:fp0r_start_srv_for_tq05"), 1);
  EXPECT_TRUE(clamp05_plc_switch("Clamp_A1", true)) << "the new service serves";
}

TEST(QubelInit, AfterAFailedInitialisationTheFixedScriptBringsTheMachineUp) {
  qubel_home home;
  write_file(machine_script_path(), "local = = 2\n");
  EXPECT_NE(thrown_text(qubel_init).find("lua: error: "), std::string::npos);
  write_file(machine_script_path(), "fixed = true\n");
  home.log.clear();

  ASSERT_NO_THROW(qubel_init());
  EXPECT_TRUE(in_order(home.log.messages(), {"~brellund_shutdown", "New Avatar", "Entered into:brellund_ready"}));
  EXPECT_EQ(lua_test::eval("fixed"), "true");
}

TEST(QubelInit, RefusedDuringARun) {
  qubel_home home;
  qubel_init();
  const auto avatar = ka_avatar();
  home.log.clear();
  {
    latched_run run;
    EXPECT_TRUE(expect_botex(BE_GENERIC, "Machine is busy.", [] { qubel_init(); }));
  }
  EXPECT_EQ(ka_avatar(), avatar);
  EXPECT_LT(message_at(home.log.messages(), "ending avatar."), 0);
  EXPECT_LT(message_at(home.log.messages(), "Entered into:brellund_bootstrap"), 0);
}

// Requests to the API server of the test.
class local_api {
 public:
  api_test::http_reply get(const std::string& other) const {
    return api_test::http_request(server.port(), "GET", std::string(am_other_prefix) + other);
  }
  api_test::http_reply act(const std::string& name, const std::vector<std::pair<std::string, std::string>>& fields) const {
    return api_test::http_request(server.port(), "POST", std::string(am_action_prefix) + "/" + name,
                                  api_test::form_data_body("B", fields),
                                  {{"Content-Type", "multipart/form-data; boundary=B"}});
  }
  api_test::local_server server;
};

// The bring-up holds the machine to its end: while a start script waits, a start, a reset and
// the actions sent over the API are refused and no run begins; a reload the script asks for
// nests in the bring-up's claim and rebuilds.
TEST(QubelInit, OwnsTheMachineWhileItsStartScriptsRun) {
  qubel_home home;
  lua_registrations_install();
  am_reload_hook_set(brellund_reload);
  local_api api;
  std::atomic<int> runs_begun{0};
  boost::signals2::scoped_connection begun = bnw_sig_begin().connect([&](const std::string&) { ++runs_begun; });
  const fs::path go = path_work() / "go";
  write_file(machine_script_path(),
             "action_machine_reload()\n"
             "logi('the script holds')\n"
             "repeat sleep(10) until io.open('" + go.string() + "')\n");

  auto bring_up = std::async(std::launch::async, [] { return thrown_text(qubel_init); });
  ASSERT_TRUE(eventually([&] { return home.log.contains("the script holds"); }));

  EXPECT_TRUE(qubel_busy_p());
  const std::string refused = R"({"ack":false})";
  const std::string busy = R"({"code":1,"error":{"info":"Machine is busy."}})";
  EXPECT_EQ(api.get("/automatic/machine/start").body, refused);
  EXPECT_EQ(api.get("/automatic/machine/reset").body, refused);
  for (const auto& [name, fields] : std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>{
           {"home_dock", {}}, {"head_xyto", {{"x", "10"}, {"y", "20"}}}, {"bnw_reset", {}}, {"brave_start", {}}}) {
    SCOPED_TRACE(name);
    const auto reply = api.act(name, fields);
    EXPECT_EQ(reply.status, 501);
    EXPECT_EQ(reply.body, busy);
  }
  EXPECT_FALSE(brave_start()) << "nor from another thread of the program";
  EXPECT_EQ(runs_begun.load(), 0);
  EXPECT_EQ(count_of(home.log.messages(), "ending avatar."), 1) << "the script's reload rebuilt the machine";

  write_file(go, "");
  ASSERT_TRUE(ready_within(bring_up));
  EXPECT_EQ(bring_up.get(), "");
  EXPECT_FALSE(qubel_busy_p());
  EXPECT_EQ(runs_begun.load(), 0);
  // Once up, the same requests pass.
  EXPECT_EQ(api.get("/automatic/machine/reset").body, R"({"ack":true})");
  EXPECT_EQ(api.get("/automatic/machine/start").body, R"({"ack":true})");
  bnw_release();
  EXPECT_EQ(runs_begun.load(), 1);
  am_reload_hook_set(nullptr);
}

TEST(QubelProbeHome, ProbesHomesAndMarksTheMachineSafe) {
  qubel_home home(boot_test::card::sim);
  qubel_init();
  motion_set_machine_safe(false);
  auto_probe_clock.store(5000000000);
  for (const auto& nozzle : ka_nozzles()) {
    nozzle->rotate_to(30);
    nozzle->rotate_wait();
  }
  ASSERT_NEAR(ka_nozzles().front()->angle(), 30.0, 1e-6);
  home.log.clear();

  ASSERT_EQ(thrown_text(qubel_probe_home), "");

  EXPECT_TRUE(in_order(home.log.messages(), {"Start probing home ... in thread: 0", "Probing home ...",
                                             "Done probing home.", "Done probing."}));
  EXPECT_TRUE(motion_machine_safe_p());
  EXPECT_EQ(auto_probe_clock.load(), 0);
  EXPECT_FALSE(card_journal("cmmHomeMoveAllStart").empty()) << "the axes were homed";
  for (const auto& nozzle : ka_nozzles()) EXPECT_NEAR(nozzle->angle(), 0.0, 1e-6);
  // The safety timer runs again: a servo alarm takes the safe mark away.
  head_test::card_flag("servo_alarm.0", true);
  EXPECT_TRUE(eventually([] { return !motion_machine_safe_p(); }));
  head_test::card_flag("servo_alarm.0", false);
}

TEST(QubelProbeHome, ANozzleThatStaysDownEndsTheProbeUnsafe) {
  qubel_home home(boot_test::card::sim);
  qubel_init();
  motion_set_machine_safe(false);
  auto_probe_clock.store(5000000000);
  // The first nozzle's cylinder never reports up.
  card_control_text(R"({"op":"input","channel":)" + std::to_string(conf_nozzle1_cylinder_sensor_i()) +
                    R"(,"value":0})");
  const auto start = std::chrono::steady_clock::now();

  EXPECT_NE(thrown_text(qubel_probe_home), "");

  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(motion_machine_safe_p());
  EXPECT_EQ(auto_probe_clock.load(), 5000000000);
  EXPECT_LT(message_at(home.log.messages(), "Done probing."), 0);
  card_control_text(R"({"op":"input","channel":)" + std::to_string(conf_nozzle1_cylinder_sensor_i()) +
                    R"(,"value":null})");
}

TEST(QubelProbeHome, WithoutAMachineOnlyTheLines) {
  machine_home home;
  motion_set_machine_safe(false);
  auto_probe_clock.store(7);
  qubel_probe_home();
  EXPECT_TRUE(in_order(home.log.messages(), {"Start probing home ... in thread: 0", "Probing home ...",
                                             "Done probing home.", "Done probing."}));
  EXPECT_FALSE(motion_machine_safe_p());
  EXPECT_EQ(auto_probe_clock.load(), 7);
}

TEST(QubelProbeHome, RefusedDuringARun) {
  qubel_home home(boot_test::card::sim);
  qubel_init();
  head_test::journal_clear();
  home.log.clear();
  {
    latched_run run;
    EXPECT_TRUE(expect_botex(BE_GENERIC, "Machine is busy.", [] { qubel_probe_home(); }));
  }
  EXPECT_LT(message_at(home.log.messages(), "Probing home ..."), 0);
  EXPECT_TRUE(card_journal("cmmHomeMoveAllStart").empty());
}

TEST(QubelUninit, DocksTheHeadWhenConfigured) {
  qubel_home home;
  machine_conf.dock_at_exit = true;
  machine_conf.dock_position = "10 20 5";
  qubel_init();
  qubel_probe_home();
  home.log.clear();

  qubel_prepare_uninit();

  EXPECT_TRUE(in_order(home.log.messages(), {"docking head?", "docking head."}));
  EXPECT_NEAR(ka_head()->get_x(), 10, 1e-6);
  EXPECT_NEAR(ka_head()->get_y(), 20, 1e-6);
}

TEST(QubelUninit, WithoutAMachineOnlyAsks) {
  machine_home home;
  machine_conf.dock_at_exit = true;
  qubel_prepare_uninit();
  EXPECT_EQ(count_of(home.log.messages(), "docking head?"), 1);
  EXPECT_EQ(count_of(home.log.messages(), "docking head."), 0);
}

// A dock refused (the machine was never homed) leaves the rest of the release to run.
TEST(QubelUninit, ARefusedDockStillReleasesEverything) {
  qubel_home home;
  machine_conf.dock_at_exit = true;
  qubel_init();
  motion_set_machine_safe(false);
  home.log.clear();

  EXPECT_NE(thrown_text(qubel_uninit_pair), "");

  EXPECT_TRUE(in_order(home.log.messages(), {"docking head.", "~bnw_release", "~brellund_uninit", "ending avatar.",
                                             "~brellund_shutdown", "~curl_global_cleanup"}));
  EXPECT_FALSE(ka_avatar());
  EXPECT_FALSE(brellund_services_up());
}

// A machine whose close fails, as when a part does not close: the release raises it after
// closing everything else.
class failing_close_avatar : public CKaAvatar {
 public:
  int Close() override {
    CKaAvatar::Close();
    BOTEX_THROW(BE_GENERIC, botex_info_json("a part did not close"));
  }
};

// A release that failed to close the machine still lets it go: the release after it (the
// program's own at its end) and a new bring-up and release never reach the parts of the old
// machine again, whose card is unloaded by then.
TEST(QubelUninit, AReleaseThatFailedToCloseLeavesNoMachineBehind) {
  qubel_home home(boot_test::card::sim);
  ka_avatar_make_override([](int) { return std::make_shared<failing_close_avatar>(); });
  qubel_init();
  ka_avatar_make_override(nullptr);

  EXPECT_NE(thrown_text(qubel_uninit_pair).find("a part did not close"), std::string::npos);
  EXPECT_FALSE(ka_avatar());
  EXPECT_FALSE(brellund_services_up());

  EXPECT_EQ(thrown_text(qubel_uninit_pair), "");
  EXPECT_EQ(thrown_text(qubel_init), "");
  EXPECT_TRUE(ka_avatar());
  EXPECT_EQ(thrown_text(qubel_uninit_pair), "");
  EXPECT_FALSE(ka_avatar());
  for (const auto& message : home.log.messages())
    EXPECT_EQ(message.find("bad_function_call"), std::string::npos) << message;
}

TEST(QubelUninit, ASecondReleaseLogsAgainAndReleasesNothingMore) {
  qubel_home home;
  qubel_init();
  qubel_uninit_pair();
  qubel_uninit_pair();
  const auto messages = home.log.messages();
  EXPECT_EQ(count_of(messages, "docking head?"), 2);
  EXPECT_EQ(count_of(messages, "~curl_global_cleanup"), 2);
  EXPECT_EQ(count_of(messages, "ending avatar."), 1);
  EXPECT_LT(message_at(messages, "~qubel_stop_addon"), 0) << "the add-on is off";
}

// Quit while a run goes on: the run is asked to pause and ends before the head is docked.
TEST(QubelUninit, ThePairEndsARunningRunFirst) {
  qubel_home home;
  qubel_init();
  gate entered;
  const bool started = bnw::bnw_try_start(0, [&] {
    bnw::bnw_start(
        [&] {
          entered.open();
          while (!bnw_paused()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          BOT_LOG(debug) << "the body has ended";
        },
        "looping");
    return true;
  });
  ASSERT_TRUE(started);
  ASSERT_TRUE(entered.wait());
  home.log.clear();

  qubel_uninit_pair();

  EXPECT_TRUE(in_order(home.log.messages(), {"the body has ended", "docking head?", "~brellund_shutdown"}));
  EXPECT_FALSE(qubel_busy_p());
  EXPECT_FALSE(ka_avatar());
}

}  // namespace

namespace {

// No run may start while the pair releases the machine: a run's body never logs between the
// pair's two sequences.
TEST(QubelUninit, NoRunStartsDuringThePair) {
  qubel_home home;
  qubel_init();
  std::atomic<bool> done{false};
  std::thread starter([&] {
    while (!done.load()) {
      bnw::bnw_try_start(0, [] {
        bnw::bnw_start([] { BOT_LOG(debug) << "a late run's body"; }, "late");
        return true;
      });
      std::this_thread::yield();
    }
  });
  qubel_uninit_pair();
  done.store(true);
  starter.join();
  bnw_release();

  const auto messages = home.log.messages();
  const int from = message_at(messages, "Entered into:qubel_prepare_uninit");
  const int to = message_at(messages, "Exited from:qubel_uninit", from);
  ASSERT_GE(from, 0);
  ASSERT_GT(to, from);
  const int late = message_at(messages, "a late run's body", from);
  EXPECT_TRUE(late < 0 || late > to) << "a run's body ran at message " << late;
}

// The machine operations wait for each other: a probe asked while another thread holds the
// machine's lifecycle starts once it is given back.
TEST(QubelProbeHome, WaitsForTheMachinesLifecycle) {
  qubel_home home(boot_test::card::sim);
  qubel_init();
  head_test::journal_clear();
  std::promise<void> taken;
  std::thread holder_thread;
  gate release;
  holder_thread = std::thread([&] {
    std::lock_guard<std::recursive_mutex> lock(brellund_lifecycle_mutex());
    taken.set_value();
    release.pass();
  });
  taken.get_future().wait();
  auto probe = std::async(std::launch::async, [] { return thrown_text(qubel_probe_home); });
  // Not a timing claim: whatever the probe has done by now, it has moved nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(card_journal("cmmHomeMoveAllStart").empty());
  EXPECT_LT(message_at(home.log.messages(), "Start probing home"), 0);
  release.open();
  holder_thread.join();
  ASSERT_TRUE(ready_within(probe));
  EXPECT_EQ(probe.get(), "");
  EXPECT_FALSE(card_journal("cmmHomeMoveAllStart").empty());
}

// Another task's claim (an action, a jog), held on a thread of its own until given back.
struct claim_elsewhere {
  gate taken, release;
  std::atomic<bool> owned{false};
  std::thread holder{[this] {
    const bnw_engine_claim claim;
    owned = static_cast<bool>(claim);
    taken.open();
    release.pass();
  }};
  bool held() { return taken.wait() && owned; }
  void give_back() {
    release.open();
    if (holder.joinable()) holder.join();
  }
  ~claim_elsewhere() { give_back(); }
};

// The probe the bring-up starts waits for a claim that another task (an action, a jog) holds
// when it comes, instead of refusing: it probes once the claim is given back.
TEST(QubelProbeHome, WaitsForAClaimAnotherTaskHolds) {
  qubel_home home(boot_test::card::sim);
  qubel_init();
  head_test::journal_clear();
  home.log.clear();
  claim_elsewhere other;
  ASSERT_TRUE(other.held());
  auto probe = std::async(std::launch::async, [] { return thrown_text(qubel_probe_home); });
  ASSERT_TRUE(eventually([&] { return message_at(home.log.messages(), "Entered into:qubel_probe_home") >= 0; }));
  other.give_back();
  ASSERT_TRUE(ready_within(probe));
  EXPECT_EQ(probe.get(), "");
  EXPECT_FALSE(card_journal("cmmHomeMoveAllStart").empty());
  EXPECT_FALSE(qubel_busy_p());
}

// A probe waiting for a claim that another task holds keeps no lock the machine's release
// needs: the release starts and waits for the claim itself, the quit ends the probe's wait (it
// refuses, having moved nothing), and the release follows once the claim is given back, with no
// homing in between.
TEST(QubelProbeHome, TheQuitEndsTheWaitForAClaimAndTheReleaseNeverQueuesBehindIt) {
  qubel_home home(boot_test::card::sim);
  qubel_init();
  home.log.clear();
  claim_elsewhere other;
  ASSERT_TRUE(other.held());
  auto probe = std::async(std::launch::async, [] { return thrown_text(qubel_probe_home); });
  ASSERT_TRUE(eventually([&] { return message_at(home.log.messages(), "Entered into:qubel_probe_home") >= 0; }));
  {
    std::unique_lock<std::recursive_mutex> lifecycle(brellund_lifecycle_mutex(), std::try_to_lock);
    EXPECT_TRUE(lifecycle.owns_lock()) << "the waiting probe holds the lifecycle lock";
  }
  auto pair = std::async(std::launch::async, [] { return thrown_text(qubel_uninit_pair); });
  quit_stop().request();
  ASSERT_TRUE(ready_within(probe));
  EXPECT_NE(probe.get().find("Machine is busy."), std::string::npos);
  EXPECT_EQ(pair.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "released under a claim";
  other.give_back();
  ASSERT_TRUE(ready_within(pair));
  EXPECT_EQ(pair.get(), "");
  const auto messages = home.log.messages();
  EXPECT_LT(message_at(messages, "Start probing home"), 0);
  EXPECT_GE(message_at(messages, "Exited from:qubel_uninit"), 0);
  EXPECT_FALSE(qubel_busy_p());
}

TEST(QubelDirectHome, PutsTheCameraOverTheZeroPosition) {
  {
    machine_home home;
    EXPECT_NO_THROW(qubel_direct_home()) << "nothing without a machine";
  }
  qubel_home home;
  machine_conf.zero_position = "40 60 0";
  qubel_init();
  qubel_probe_home();
  {
    latched_run run;
    EXPECT_TRUE(expect_botex(BE_GENERIC, "Machine is busy.", [] { qubel_direct_home(); }));
  }
  EXPECT_GT(std::abs(ka_head()->get_x() - 40), 1e-3) << "nothing moved during the run";

  ASSERT_EQ(thrown_text(qubel_direct_home), "");
  EXPECT_NEAR(ka_head()->get_x(), 40, 1e-6);
  EXPECT_NEAR(ka_head()->get_y(), 60, 1e-6);
}

}  // namespace

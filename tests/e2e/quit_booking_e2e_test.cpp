// A quit while the devices are still programming, through the real program on the launcher's
// stand-ins: the devices that end while the machine is released book every socket's result
// through the site's rework hook, and after the restart the session row, the day's counter row
// and the parcel rows hold every one of them.
#include <gtest/gtest.h>

#include <signal.h>

#include <bitset>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <json/value.h>

#include "core/json_utils.h"
#include "launched_program.h"
#include "support/api/api_clients.h"
#include "support/free_port.h"
#include "support/json_text.h"
#include "support/process.h"
#include "support/sqlite_rows.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace fs = boost::filesystem;

namespace {

using e2e_test::env_map;

constexpr int kChips = 4;
// What the device application reports for each socket of a site (the model's S4 layout), and
// the chip's result the site's hook makes of it (a 2 passes).
const std::map<std::string, int> kReported = {{"S1", 1}, {"S2", 0}, {"S3", 2}, {"S4", 0}};
int reworked(int code) { return code == 2 ? 0 : code; }

// The site's start script: both hooks the machine calls, each sleeping a moment and doing some
// work, as a site's hooks may.
constexpr const char* kHooks = R"lua(
function rework_code(d, s, c)
  sleep(0)
  local n = 0
  for i = 1, 2000 do n = n + i end
  if c == 2 then return 0 end
  return c
end
function parcel_triage(c, n)
  sleep(0)
  if c == 0 then return 0 end
  return 1
end
logi('hooks defined')
)lua";

// The same, with a rework hook that fails at its second call, whichever sockets the chips went
// to: the device it fails for has given a chip's result through it already, unless that device
// holds a single chip.
constexpr const char* kFailingHook = R"lua(
local calls = 0
function rework_code(d, s, c)
  calls = calls + 1
  if calls == 2 then error('no rework for ' .. d .. ' ' .. s) end
  return c
end
logi('hooks defined')
)lua";

// A rework hook that never returns.
constexpr const char* kEndlessHook = R"lua(
function rework_code(d, s, c)
  -- Never returns, and spends no processor time on it: a hook's sleep runs on through the quit.
  while true do sleep(1000) end
end
logi('hooks defined')
)lua";

// The rows a restarted program finds for a job.
struct stored_rows {
  Json::Value session_counter;
  // The histograms of every day's counter row, summed.
  std::map<std::string, int> daily;
  std::vector<std::vector<std::string>> parcels;  // code, socket, stop_at
};

// The device requests of a route ("run", "opinfo") by site, in the order they came.
std::map<std::string, std::vector<Json::Value>> device_requests(const Json::Value& log, const std::string& op) {
  std::map<std::string, std::vector<Json::Value>> by_site;
  for (const auto& entry : log) {
    if (entry["peer"].asString() != "device") continue;
    const std::string target = entry["target"].asString();
    const std::string head = "/device/";
    const auto at = target.find(head);
    if (at == std::string::npos) continue;
    const auto slash = target.find('/', at + head.size());
    if (slash == std::string::npos) continue;
    if (target.compare(slash + 1, op.size() + 1, op + "/") != 0 && target.compare(slash + 1, op.size() + 1, op + "?") != 0)
      continue;
    by_site[target.substr(at + head.size(), slash - at - head.size())].push_back(entry);
  }
  return by_site;
}

// The chips a run request puts to work: the sockets of its mask.
int chips_of_run(const Json::Value& entry) {
  const std::string target = entry["target"].asString();
  const auto at = target.find("mask=");
  if (at == std::string::npos) return 0;
  return static_cast<int>(std::bitset<32>(std::stoul(target.substr(at + 5))).count());
}

class quit_booking_e2e : public ::testing::Test {
 protected:
  std::unique_ptr<child_process> start(const std::vector<std::string>& argv, const std::string& name) {
    const env_map env = e2e_test::launcher_env(home_.root(), "tq05a", api_, {{"CMMSIM_MOVE_TIME_SCALE", "0.05"}});
    return std::make_unique<child_process>(argv, env, home_.root() / name);
  }

  fs::path work() const { return home_.root() / "data" / "kestrane-tq05a"; }
  // What a failure shows: what the launcher, the job's tool and the program said last.
  std::string diagnosis() {
    std::string text = "\nthe launcher said:\n";
    if (program_) text += program_->err();
    text += "\nfirst-job said:\n";
    if (job_) text += job_->out() + job_->err();
    return text + "\nthe program said last:\n" + log_.notable_tail();
  }
  // Whether the program's log comes to hold the text while the job's tool runs (and a moment
  // after it ended, for the last lines to be written).
  bool log_comes_to_have(const std::string& text, std::chrono::seconds bound) {
    eventually([&] { return log_.has(text) || (job_ && !job_->running()); }, bound);
    return eventually([&] { return log_.has(text); }, std::chrono::seconds(2));
  }

  // The program through the launcher, with the site's start script, built and homed.
  void start_program(const std::string& start_script) {
    fs::create_directories(work());
    std::ofstream((work() / "machine05a_init.lua").string()) << start_script;
    program_ = start({KESTRANE_SOURCE_DIR "/tools/launch", KESTRANE_BUILD_DIR}, "launch");
    pid_ = e2e_test::program_pid(*program_);
    ASSERT_GT(pid_, 0) << program_->out() << program_->err();
    ASSERT_TRUE(api_up()) << diagnosis();
    ASSERT_TRUE(eventually([&] { return log_.has(" - Done probing.\n"); }, std::chrono::seconds(90))) << diagnosis();
    ASSERT_TRUE(log_.has("hooks defined")) << diagnosis();
  }

  // Every site's device reports these codes, the given time after it was asked.
  void report_codes(int delay_ms) {
    Json::Value codes(Json::objectValue);
    for (const auto& [socket, code] : kReported) codes[socket] = code;
    Json::Value script;
    for (const char* site : {"A1", "A2", "B1", "B2", "C1", "C2", "D1", "D2"}) {
      Json::Value& answer = script["peers"]["device"]["routes"][std::string(site) + "/opinfo"]["default"];
      answer["body"] = json_compact(codes);
      answer["delay_ms"] = delay_ms;
    }
    ASSERT_EQ(api_test::http_request(control_port(), "POST", "/script", json_compact(script)).status, 200);
  }

  // A job of kChips chips, as a host runs it.
  void start_job() {
    job_ = start({KESTRANE_SOURCE_DIR "/tools/first-job", "--chips", std::to_string(kChips), "--api",
                  "http://127.0.0.1:" + std::to_string(api_.port), "--name", kJob, "--settle", "0"},
                 "first-job");
  }

  // SIGTERM, an orderly end, then the program again on the same records, and what it finds.
  void quit_and_restart(stored_rows& rows) {
    ::kill(pid_, SIGTERM);
    EXPECT_EQ(program_->wait_exit(std::chrono::seconds(120)), 0) << program_->err();
    job_->signal(SIGTERM);
    job_->wait_exit();

    auto again = start({KESTRANE_SOURCE_DIR "/tools/launch", KESTRANE_BUILD_DIR}, "launch-again");
    const pid_t again_pid = e2e_test::program_pid(*again);
    ASSERT_GT(again_pid, 0) << again->out() << again->err();
    ASSERT_TRUE(api_up()) << again->err();
    const fs::path records = work() / "sessions8.db";
    const auto sessions = sqlite_rows(
        records, std::string("SELECT s.rowid, s.counter FROM session9 s JOIN job9 j ON s.jid = j.rowid WHERE j.name = '") +
                     kJob + "';");
    ASSERT_EQ(sessions.size(), 1u);
    rows.session_counter = sessions[0][1].empty() ? Json::Value() : parse_json(sessions[0][1]);
    for (const auto& day : sqlite_rows(records, "SELECT counter FROM counter_daily;")) {
      if (day[0].empty()) continue;
      const Json::Value counter = parse_json(day[0]);
      for (const auto& device : counter.getMemberNames()) {
        if (device == "any") continue;
        for (const auto& socket : counter[device].getMemberNames())
          for (const auto& code : counter[device][socket].getMemberNames())
            rows.daily[device + "/" + socket + "/" + code] += counter[device][socket][code].asInt();
      }
    }
    rows.parcels = sqlite_rows(records, "SELECT code, socket, stop_at FROM parcel WHERE sid = " + sessions[0][0] + ";");
    ::kill(again_pid, SIGTERM);
    EXPECT_EQ(again->wait_exit(std::chrono::seconds(120)), 0) << again->err();
  }

  // Once every chip is in a socket whose device has run: the sites whose device is still at work.
  std::set<std::string> await_programming() {
    std::set<std::string> programming;
    const auto reached = [&] {
      const Json::Value log = peer_log();
      const auto runs = device_requests(log, "run");
      const auto infos = device_requests(log, "opinfo");
      int chips = 0;
      programming.clear();
      for (const auto& [site, requests] : runs) {
        for (const auto& r : requests) chips += chips_of_run(r);
        const auto info = infos.find(site);
        if (info == infos.end() || info->second.size() != requests.size()) return false;
        if (info->second.back()["done_us"].asInt64() == -1) programming.insert(site);
      }
      return chips == kChips && !programming.empty();
    };
    // The stand-in's whole log at each look: a look every 50 ms is soon enough. A job's tool that
    // has ended leaves nothing to wait for.
    eventually(
        [&] {
          if (reached()) return true;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          return !job_->running();
        },
        std::chrono::seconds(150));
    EXPECT_TRUE(reached()) << json_compact(peer_log()) << diagnosis();
    return programming;
  }

  bool api_up() const { return e2e_test::api_answers(api_, std::chrono::seconds(90)); }
  uint16_t control_port() const { return e2e_test::peers_control_port(home_.root()); }
  Json::Value peer_log() const {
    const auto reply = api_test::http_request(control_port(), "GET", "/log");
    return reply.status == 200 ? parse_json(reply.body) : Json::Value();
  }

  static constexpr const char* kJob = "quit-while-programming";
  test_home home_{"tq05a"};
  e2e_test::log_watch log_{home_.root() / "tmp" / "kestrane-tq05a" / "logs"};
  const api_port api_ = free_api_port();
  std::unique_ptr<child_process> program_;
  pid_t pid_ = -1;
  std::unique_ptr<child_process> job_;
};

TEST_F(quit_booking_e2e, DevicesEndingDuringTheQuitBookEverySocketThroughTheHooksAndTheRestartFindsThem) {
  ASSERT_NO_FATAL_FAILURE(start_program(kHooks));
  // The devices report their codes only a while after their runs: the quit comes meanwhile.
  ASSERT_NO_FATAL_FAILURE(report_codes(10'000));
  start_job();

  // Every chip is in a socket whose device has run and is still at work.
  const std::set<std::string> programming = await_programming();
  ASSERT_FALSE(programming.empty());


  stored_rows rows;
  ASSERT_NO_FATAL_FAILURE(quit_and_restart(rows));
  const std::string quit_log = log_.text();
  EXPECT_EQ(quit_log.find("script interrupted"), std::string::npos);
  EXPECT_EQ(quit_log.find("none of the device's sockets booked"), std::string::npos);

  // Each socket of a device still at work at the quit: its reported code counted once.
  for (const auto& site : programming) {
    for (const auto& [socket, code] : kReported) {
      SCOPED_TRACE(site + " " + socket);
      EXPECT_EQ(rows.session_counter[site][socket][std::to_string(code)].asInt(), 1)
          << json_compact(rows.session_counter);
      EXPECT_EQ(rows.daily[site + "/" + socket + "/" + std::to_string(code)], 1);
    }
  }
  // Every chip of the job holds the result the hook made of its socket's code, and its end.
  EXPECT_EQ(rows.parcels.size(), static_cast<std::size_t>(kChips));
  for (const auto& p : rows.parcels) {
    SCOPED_TRACE(p[1]);
    const std::string socket = p[1].substr(p[1].rfind('_') + 1);
    ASSERT_EQ(kReported.count(socket), 1u) << p[1];
    EXPECT_EQ(p[0], std::to_string(reworked(kReported.at(socket))));
    EXPECT_FALSE(p[2].empty());
  }
}

TEST_F(quit_booking_e2e, AReworkHookThatFailsForOneSocketBooksNoneOfThatDevicesSocketsAndTheLogSaysWhy) {
  ASSERT_NO_FATAL_FAILURE(start_program(kFailingHook));
  ASSERT_NO_FATAL_FAILURE(report_codes(0));
  start_job();
  // A device's run has ended with the hook's error, and the log names the device and the socket.
  ASSERT_TRUE(log_comes_to_have("the rework hook failed on code", std::chrono::seconds(90))) << diagnosis();
  const std::string log = log_.text();
  std::smatch why;
  ASSERT_TRUE(std::regex_search(log, why,
                                std::regex("([A-D][12]), (S[1-4]): the rework hook failed on code ([0-9]+), none of "
                                           "the device's sockets booked: lua: error: [^\\n]*no rework for ([A-D][12]) "
                                           "(S[1-4])")))
      << diagnosis();
  const std::string site = why[1];
  EXPECT_EQ(why.str(4), site);
  EXPECT_EQ(why.str(5), why.str(2));
  EXPECT_EQ(why.str(3), std::to_string(kReported.at(why.str(2))));

  stored_rows rows;
  ASSERT_NO_FATAL_FAILURE(quit_and_restart(rows));
  // Nothing of that device is counted: neither the socket the hook failed on nor the one it
  // had answered for before.
  EXPECT_FALSE(rows.session_counter.isMember(site)) << json_compact(rows.session_counter);
  for (const auto& [key, count] : rows.daily) EXPECT_NE(key.rfind(site + "/", 0), 0u) << key;
  EXPECT_EQ(rows.parcels.size(), static_cast<std::size_t>(kChips));
  int in_site = 0;
  for (const auto& p : rows.parcels) {
    if (p[1].rfind(site + "_", 0) != 0) continue;
    SCOPED_TRACE(p[1]);
    ++in_site;
    EXPECT_EQ(p[0], "-1");
    EXPECT_EQ(p[2], "");
  }
  EXPECT_GE(in_site, 1);
}

// A hook that never returns holds the release no longer than the quit's own bound: the program
// ends, saying the machine was not released.
TEST_F(quit_booking_e2e, AHookThatNeverReturnsDuringTheQuitIsBoundedByTheQuitsLimit) {
  ASSERT_NO_FATAL_FAILURE(start_program(kEndlessHook));
  ASSERT_NO_FATAL_FAILURE(report_codes(5'000));
  start_job();
  ASSERT_FALSE(await_programming().empty());

  ::kill(pid_, SIGTERM);
  EXPECT_EQ(program_->wait_exit(std::chrono::seconds(120)), 255) << program_->err();
  EXPECT_NE(program_->err().find("Not halted: A machine task did not end; the machine was not released."),
            std::string::npos)
      << program_->err();
  job_->signal(SIGTERM);
  job_->wait_exit();
}

}  // namespace

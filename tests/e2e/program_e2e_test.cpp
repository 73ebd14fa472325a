// The program itself, started through the launcher against the stand-ins as an operator starts
// it: it answers over HTTP, writes both logs, quits in order on SIGTERM and SIGINT, refuses a
// second instance, and ends every early failure with a box line, exit code 255 and nothing left
// running.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "core/json_utils.h"
#include "launched_program.h"
#include "support/api/api_clients.h"
#include "support/free_port.h"
#include "support/json_text.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace fs = boost::filesystem;

namespace {

using e2e_test::program_pid;

using e2e_test::env_map;

class program_e2e : public ::testing::Test {
 protected:
  program_e2e() {
    env_ = e2e_test::launcher_env(home_.root(), "tq05a", api_);
  }

  fs::path tmp() const { return home_.root() / "tmp"; }
  fs::path logs() const { return tmp() / "kestrane-tq05a" / "logs"; }
  fs::path qt_log() const { return tmp() / "kestrane-tq05a" / "kestrane-tq05a.log"; }

  // The launcher with the program (or a named command) and the test's environment.
  std::unique_ptr<child_process> launch(const env_map& extra = {}, const std::string& name = "launch",
                                        const std::string& command = "") {
    env_map env = env_;
    for (const auto& [key, value] : extra) env[key] = value;
    std::vector<std::string> argv{KESTRANE_SOURCE_DIR "/tools/launch", KESTRANE_BUILD_DIR};
    if (!command.empty()) argv.push_back(command);
    return std::make_unique<child_process>(argv, env, home_.root() / name);
  }

  bool api_up() const { return e2e_test::api_answers(api_, std::chrono::seconds(120)); }

  std::string program_log() const { return log_.text(); }

  std::size_t log_files() const {
    if (!fs::is_directory(logs())) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(logs()), fs::directory_iterator()));
  }

  // The stand-ins the launcher started, by the pids their output files' owners had: read from
  // the process table by their command lines under this test's run folder.
  std::vector<pid_t> stand_ins() const {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string cmd = file_text_of(entry.path() / "cmdline");
      if (cmd.find("kestrane-plc-sim") == std::string::npos && cmd.find("kestrane-peer-sim") == std::string::npos)
        continue;
      const std::string environ_text = file_text_of(entry.path() / "environ");
      if (environ_text.find((home_.root() / "run").string()) == std::string::npos) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      if (process_alive(pid)) found.push_back(pid);
    }
    return found;
  }

  test_home home_{"tq05a"};
  // What the program logs, followed as it grows.
  mutable e2e_test::log_watch log_{logs()};
  // Each test's program listens on a port of its own.
  const api_port api_ = free_api_port();
  env_map env_;
};

// The records of an ordinary quit, in order, the last one last. The API server ends before the
// shared services stop: as soon as the quit has closed it to requests when no WebSocket client
// holds it, else when the shutdown ends it.
void expect_ordered_quit(const std::string& log) {
  std::size_t at = 0;
  for (const char* record : {"stopping lighthouse.", "lighthouse stopped.", "io_service_stop", "io_service_thread_join",
                             "Goodbye from Kestrane(r)-TQ!"}) {
    const auto found = log.find(record, at);
    ASSERT_NE(found, std::string::npos) << record << "\n" << log;
    at = found;
  }
  EXPECT_LT(log.find("am server detached;"), log.find("io_service_stop")) << log;
  const auto last_line = log.substr(log.rfind('\n', log.size() - 2) + 1);
  EXPECT_NE(last_line.find("Goodbye from Kestrane(r)-TQ!"), std::string::npos) << last_line;
}

// Whether the program's standard error ends with the box of an orderly end.
bool ends_halted(const std::string& err) {
  const std::string halted = "Halted: Machine halted properly\n";
  return err.size() >= halted.size() && err.compare(err.size() - halted.size(), halted.size(), halted) == 0;
}

// Stops the program as an operator does (SIGTERM) and checks that it ended in order.
void stop_in_order(child_process& launcher, pid_t pid) {
  ::kill(pid, SIGTERM);
  EXPECT_EQ(launcher.wait_exit(std::chrono::seconds(120)), 0) << launcher.err();
  EXPECT_TRUE(ends_halted(launcher.err())) << launcher.err();
}

TEST_F(program_e2e, AnswersThenQuitsInOrderOnTermOrInt) {
  struct quit_case {
    const char* label;
    int signal;
    bool websocket;
  };
  const quit_case cases[] = {{"SIGTERM", SIGTERM, false}, {"SIGINT with a WebSocket client", SIGINT, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(logs());
    auto launcher = launch({}, std::string("launch-") + std::to_string(c.signal));
    const pid_t pid = program_pid(*launcher);
    ASSERT_GT(pid, 0) << launcher->out() << launcher->err();
    ASSERT_TRUE(api_up()) << launcher->err();

    // The API answers while the machine is still being built and homed: busy until both end.
    api_test::http_reply busy;
    EXPECT_TRUE(eventually([&] {
      busy = api_test::http_request(api_.port, "GET", "/api/v3/json/query/machine_busyp");
      return busy.body == R"({"ack":0,"payload":false})";
    })) << busy.body;
    const auto paths = api_test::http_request(api_.port, "GET", "/api/v3/json/query/path_info");
    EXPECT_NE(paths.body.find((home_.root() / "data").string()), std::string::npos) << paths.body;
    EXPECT_NE(program_log().find("MORVIK ELECTRONICS\\nModel: kestrane-tq05a\\n"), std::string::npos);
    EXPECT_TRUE(eventually([&] { return file_text_of(qt_log()).find("-> *Path*") != std::string::npos; }));
    EXPECT_FALSE(stand_ins().empty());

    std::optional<api_test::ws_client> socket;
    if (c.websocket) {
      socket.emplace(api_.port);
      ASSERT_TRUE(socket->connected());
    }
    ::kill(pid, c.signal);
    EXPECT_EQ(launcher->wait_exit(std::chrono::seconds(120)), 0) << launcher->err();
    expect_ordered_quit(program_log());
    EXPECT_TRUE(ends_halted(launcher->err())) << launcher->err();
    EXPECT_TRUE(stand_ins().empty());
    EXPECT_FALSE(tcp_port_open(api_.port));
    if (socket) {
      EXPECT_TRUE(socket->wait_closed());
    }
  }
}

TEST_F(program_e2e, AStartScriptStillRunningIsInterruptedAndTheQuitEnds) {
  struct script_case {
    const char* label;
    const char* script;
  };
  const script_case cases[] = {{"sleeping", "sleep(600000)"}, {"looping", "while true do end"}};
  const fs::path work = home_.root() / "data" / "kestrane-tq05a";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(logs());
    fs::create_directories(work);
    std::ofstream((work / "machine05a_init.lua").string()) << "logi('start script running')\n" << c.script << "\n";
    auto launcher = launch({}, std::string("launch-") + c.label);
    const pid_t pid = program_pid(*launcher);
    ASSERT_GT(pid, 0) << launcher->out() << launcher->err();
    ASSERT_TRUE(api_up()) << launcher->err();
    ASSERT_TRUE(eventually([&] { return log_.has("start script running"); }))
        << program_log();

    ::kill(pid, SIGTERM);
    // A bound to wait with: the script ends at once, the machine's release follows.
    EXPECT_EQ(launcher->wait_exit(std::chrono::seconds(10)), 0) << launcher->err();
    EXPECT_TRUE(ends_halted(launcher->err())) << launcher->err();
    EXPECT_NE(file_text_of(qt_log()).find("script interrupted: the program is quitting"), std::string::npos)
        << file_text_of(qt_log());
    expect_ordered_quit(program_log());
  }
}

TEST_F(program_e2e, NoRequestIsServedOnceTheMachineIsBeingReleased) {
  auto launcher = launch();
  const pid_t pid = program_pid(*launcher);
  ASSERT_GT(pid, 0) << launcher->out() << launcher->err();
  ASSERT_TRUE(api_up()) << launcher->err();

  // Hosts asking for statistics (a read of the records, open once the machine is up) as fast as
  // they are answered, through the quit, until the port is closed; bounded in time all the same.
  std::atomic<int> answered{0};
  std::atomic<bool> stop{false};
  const auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(120));
  std::vector<std::thread> hosts;
  for (int i = 0; i < 3; ++i) {
    hosts.emplace_back([&] {
      while (!stop && std::chrono::steady_clock::now() < deadline) {
        const auto reply =
            api_test::http_request(api_.port, "GET", "/api/v3/json/query/statistics_days");
        if (reply.status == 200) ++answered;
        if (!tcp_port_open(api_.port)) return;
      }
    });
  }
  ASSERT_TRUE(eventually([&] { return answered > 20; })) << launcher->err();
  ::kill(pid, SIGTERM);
  const auto status = launcher->wait_exit(std::chrono::seconds(120));
  stop = true;
  for (auto& host : hosts) host.join();
  EXPECT_EQ(status, 0) << launcher->err();
  EXPECT_TRUE(ends_halted(launcher->err())) << launcher->err();

  // Every request served leaves its dump in the log, an answer or a failure alike.
  const std::string log = program_log();
  const auto release = log.find("Entered into:qubel_uninit_pair");
  ASSERT_NE(release, std::string::npos) << log;
  EXPECT_NE(log.rfind("\\nUrl: ", release), std::string::npos) << log;
  EXPECT_EQ(log.find("\\nUrl: ", release), std::string::npos) << log.substr(release);
}

// Hosts that poll from the moment the API answers, with a status read and with an action that
// switches the machine, never keep the machine from its bring-up and its homing: the read holds
// nothing, and the machine's own tasks wait for the action's moment.
TEST_F(program_e2e, HostsPollingFromTheFirstAnswerNeverKeepTheMachineFromBeingBuiltAndHomed) {
  struct poll {
    const char* action;
    std::map<std::string, std::string> fields;
  };
  const poll polls[] = {{"bnw_info", {}}, {"alarm_with", {{"green", "true"}}}};
  for (int start = 0; start < 3; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    fs::remove_all(logs());
    fs::remove(qt_log());
    auto launcher = launch({}, "polled-" + std::to_string(start));
    const pid_t pid = program_pid(*launcher);
    ASSERT_GT(pid, 0) << launcher->out() << launcher->err();
    ASSERT_TRUE(api_up()) << launcher->err();
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> hosts;
    for (const auto& p : polls) {
      hosts.emplace_back([&, p] {
        while (!stop) {
          const auto reply = api_test::post_form(api_.port, std::string("/api/v3/json/action/") + p.action, p.fields);
          if (reply.status == 200) ++answered;
        }
      });
    }
    const bool homed = eventually([&] { return log_.has("Done probing."); },
                                  std::chrono::seconds(120));
    const bool built = file_text_of(qt_log()).find("init pass.") != std::string::npos;
    // The hosts were answered along the way, not shut out.
    EXPECT_TRUE(eventually([&] { return answered > 10; }));
    stop = true;
    for (auto& host : hosts) host.join();
    EXPECT_TRUE(built) << file_text_of(qt_log());
    EXPECT_TRUE(homed) << program_log();
    stop_in_order(*launcher, pid);
  }
}

// A host's wait of ten minutes ends at the quit, on the card stand-in that waits in time: the
// machine is released and saved, and the program ends in order, at once.
TEST_F(program_e2e, AQuitDuringAHostsLongWaitReleasesTheMachineAndEndsInOrder) {
  auto launcher = launch({{"comizoa_mounted", "card"}});
  const pid_t pid = program_pid(*launcher);
  ASSERT_GT(pid, 0) << launcher->out() << launcher->err();
  ASSERT_TRUE(api_up()) << launcher->err();
  ASSERT_TRUE(eventually([&] { return log_.has("Done probing."); },
                         std::chrono::seconds(120)))
      << program_log();
  std::thread host([this] {
    api_test::post_form(api_.port, "/api/v3/json/action/thread_sleep", {{"duration", "600 s"}});
  });
  ASSERT_TRUE(eventually([&] { return log_.has("thread_sleep: waiting 600000 ms."); }))
      << program_log();
  ::kill(pid, SIGTERM);
  // A bound to wait with: the wait ends at once, the machine's release follows.
  const auto status = launcher->wait_exit(std::chrono::seconds(10));
  host.join();
  EXPECT_EQ(status, 0) << launcher->err();
  EXPECT_TRUE(ends_halted(launcher->err())) << launcher->err();
  const std::string log = program_log();
  EXPECT_NE(log.find("~production_state_save"), std::string::npos) << log;
  expect_ordered_quit(log);
}

// A host that posts large bodies of broken JSON, one after the other, gets the refusal each time
// and cannot fill the disk through the log: each record quotes the start of the body and its
// length, and the log folder stays within its limit.
TEST_F(program_e2e, BrokenJsonBodiesLeaveTheLogFolderWithinItsLimit) {
  auto launcher = launch();
  const pid_t pid = program_pid(*launcher);
  ASSERT_GT(pid, 0) << launcher->out() << launcher->err();
  ASSERT_TRUE(api_up()) << launcher->err();
  // Before the homing ends the action is refused as busy, not for its body.
  ASSERT_TRUE(eventually([&] { return log_.has("Done probing."); }, std::chrono::seconds(120))) << program_log();

  const std::size_t body_size = 900000;
  const std::string js = "{\"name\":\"" + std::string(body_size - 9, 'a');  // never closed
  ASSERT_EQ(js.size(), body_size);
  const std::string body = api_test::form_data_body("B", {{"js", js}});
  const std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "multipart/form-data; boundary=B"}};
  api_test::http_client host(api_.port);
  ASSERT_TRUE(host.connected());
  int refused = 0;
  for (int i = 0; i < 200; ++i) {
    const auto reply = host.request("POST", "/api/v3/json/action/job_fill_info", body, headers);
    ASSERT_TRUE(reply.ok) << "request " << i;
    EXPECT_EQ(reply.status, 501) << "request " << i;
    if (reply.body == R"({"code":1,"error":{"info":"missing key: name."}})") ++refused;
  }
  EXPECT_EQ(refused, 200);

  std::uintmax_t folder = 0;
  for (const auto& entry : fs::directory_iterator(logs())) folder += fs::file_size(entry.path());
  EXPECT_LT(folder, 128ull << 20);
  EXPECT_TRUE(log_.has("bad json: {\"name\":\"aaaa")) << log_.notable_tail();
  EXPECT_TRUE(log_.has("a... (900000 bytes) [ ")) << log_.notable_tail();

  stop_in_order(*launcher, pid);
}

// The lines of the log folder's files that begin with the text.
std::vector<std::string> lines_starting(const std::string& log, const std::string& start) {
  std::vector<std::string> found;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, start.size(), start) == 0) found.push_back(line);
  return found;
}

// The lines of the log that hold the text and are longer than the bound, each shown by its start.
std::vector<std::string> long_lines_with(const std::string& log, const std::string& text, std::size_t bound) {
  std::vector<std::string> found;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.size() > bound && line.find(text) != std::string::npos)
      found.push_back(line.substr(0, 200) + "... (" + std::to_string(line.size()) + ")");
  return found;
}

// A record as the log writes one, but of a day long gone: a line that begins with it could only
// have been written by outside text.
constexpr const char* kForged = "1999-Jan-01 00:00:00.000000: <fatal> - \"forged.cpp\":1 - ";

// A host's body with a line break, then a line shaped like a record: the record that quotes the
// body writes it escaped on its own line, and no line of the log begins like that record.
TEST_F(program_e2e, AHostsBodyCannotWriteALineThatReadsAsARecord) {
  auto launcher = launch();
  const pid_t pid = program_pid(*launcher);
  ASSERT_GT(pid, 0) << launcher->out() << launcher->err();
  ASSERT_TRUE(api_up()) << launcher->err();
  ASSERT_TRUE(eventually([&] { return log_.has("Done probing."); }, std::chrono::seconds(120))) << program_log();

  const std::string js = std::string("{\"name\":\"x\n") + kForged + "forged by a host\r\n";  // never closed
  const auto reply = api_test::post_form(api_.port, "/api/v3/json/action/job_fill_info", {{"js", js}});
  EXPECT_EQ(reply.status, 501);
  EXPECT_EQ(reply.body, R"({"code":1,"error":{"info":"missing key: name."}})");
  ASSERT_TRUE(eventually([&] { return log_.has("forged by a host"); })) << log_.notable_tail();
  EXPECT_TRUE(log_.has(std::string("bad json: {\"name\":\"x\\n") + kForged + "forged by a host\\r\\n [ "))
      << log_.notable_tail();
  EXPECT_EQ(lines_starting(program_log(), "1999-"), std::vector<std::string>{}) << log_.notable_tail();

  stop_in_order(*launcher, pid);
}

// The matching service answers every scenario with 900 KB of garbled bytes (line breaks and
// record-shaped lines among them): the run stops with the error it always gave, "bad json: "
// and the reply's start, but that text is small wherever it goes, in the host's reply and in
// the log, and forges no record.
TEST_F(program_e2e, AGarbledVisionReplyStopsTheRunWithASmallError) {
  auto launcher = launch({{"CMMSIM_MOVE_TIME_SCALE", "0.05"}});
  const pid_t pid = program_pid(*launcher);
  ASSERT_GT(pid, 0) << launcher->out() << launcher->err();
  ASSERT_TRUE(api_up()) << launcher->err();
  ASSERT_TRUE(eventually([&] { return log_.has("Done probing."); }, std::chrono::seconds(120))) << program_log();

  std::string garbled;
  while (garbled.size() < 900000) garbled += std::string("<{\"result\": tru\x01\r\n") + kForged + "forged by a peer\n";
  garbled.resize(900000);
  Json::Value script;
  for (const char* scenario : {"socket_cell", "input_cell", "output_cell", "identity", "footprint", "ng_corner",
                               "rally_point", "ref_point", "bare_nozzle", "cpk_mark"})
    script["peers"]["vision"]["routes"][scenario]["default"]["body"] = garbled;
  ASSERT_EQ(api_test::http_request(e2e_test::peers_control_port(home_.root()), "POST", "/script", json_compact(script))
                .status,
            200);

  child_process job({KESTRANE_SOURCE_DIR "/tools/first-job", "--chips", "2", "--api",
                     "http://127.0.0.1:" + std::to_string(api_.port), "--settle", "0"},
                    env_, home_.root() / "first-job");
  EXPECT_EQ(job.wait_exit(std::chrono::seconds(300)), 1) << job.out() << job.err() << log_.notable_tail();
  const std::string start = "bad json: <{\"result\": tru\\x01\\r\\n" + std::string(kForged);
  EXPECT_NE(job.err().find("first-job: the run ended with an error (code 1): " + start), std::string::npos)
      << job.err();

  // The host's reply: the error text as it was, cut, with the reply's length.
  const auto last = api_test::http_request(api_.port, "GET", "/api/v3/json/query/machine_last_error");
  ASSERT_EQ(last.status, 200);
  const std::string info = parse_json(last.body)["payload"]["last_error"]["info"].asString();
  EXPECT_EQ(info.rfind(start, 0), 0u) << info;
  EXPECT_NE(info.find("... (900000 bytes)"), std::string::npos) << info;
  EXPECT_LT(info.size(), 2048u);
  EXPECT_LT(last.body.size(), 4096u);

  // The log: the error's records, small, and no line of the peer's own.
  const std::string log = program_log();
  // The record quotes the error text, whose own escapes it writes escaped in turn.
  EXPECT_NE(log.find(as_one_line("vision error/string: " + start)), std::string::npos) << log_.notable_tail();
  EXPECT_EQ(long_lines_with(log, "bad json: ", 2048), std::vector<std::string>{});
  EXPECT_EQ(lines_starting(log, "1999-"), std::vector<std::string>{});

  stop_in_order(*launcher, pid);
}

TEST_F(program_e2e, SecondStartIsRefusedWithoutALogOfItsOwn) {
  auto first = launch({}, "first");
  ASSERT_GT(program_pid(*first), 0);
  ASSERT_TRUE(api_up()) << first->err();
  const std::size_t files = log_files();

  auto second = launch({}, "second");
  EXPECT_EQ(second->wait_exit(std::chrono::seconds(120)), 255);
  EXPECT_NE(second->err().find("Quiting!: Single instance only; for reason: 2."), std::string::npos) << second->err();
  EXPECT_EQ(log_files(), files);

  first->signal(SIGTERM);
  EXPECT_EQ(first->wait_exit(std::chrono::seconds(120)), 0);
}

TEST_F(program_e2e, EarlyEndsSayWhyAndLeaveNothingRunning) {
  // A link of a name the catalogue does not know, in the test's own folder.
  const fs::path foo = home_.root() / "tqfoo";
  fs::create_symlink(KESTRANE_BUILD_DIR "/bin/tqany", foo);
  struct early_case {
    const char* label;
    env_map env;
    void (*prepare)(const fs::path& root);
    std::string expected;
    std::string command;
  };
  const early_case cases[] = {
      {"no QML file",
       {{"QUBEL_QT_PATH", "/nonexistent"}},
       nullptr,
       "QML not found.: RELATIVE:\t" KESTRANE_BUILD_DIR "\nQUBEL_QT_PATH:\t/nonexistent\nQUBEL_HOME_PATH:\t\nQML:\t/nonexistent/ui/main.qml",
       ""},
      {"a configuration with a YAML error",
       {},
       [](const fs::path& root) {
         fs::create_directories(root / "data" / "kestrane-tq05a");
         std::ofstream((root / "data" / "kestrane-tq05a" / "machine05a.yaml").string()) << "logger_severity: [\n";
       },
       "Failed to init.: Std Exception: " + (home_.root() / "data" / "kestrane-tq05a" / "machine05a.yaml").string() +
           ": yaml-cpp: error at line 2, column 1: end of sequence flow not found\n",
       ""},
      {"a link naming no model", {{"MODEL", "tqfoo"}}, nullptr, "Failed to init.: Std Exception: bad key tqfoo;",
       foo.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.prepare) c.prepare(home_.root());
    auto launcher = launch(c.env, "early", c.command);
    EXPECT_EQ(launcher->wait_exit(std::chrono::seconds(120)), 255) << launcher->err();
    const std::string err = launcher->err();
    EXPECT_NE(err.find(c.expected), std::string::npos) << err;
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    EXPECT_FALSE(tcp_port_open(api_.port));
    EXPECT_TRUE(stand_ins().empty());
    // A failure about a file names it in the log too.
    if (c.prepare) {
      const std::string told = c.expected.substr(std::string("Failed to init.: Std Exception: ").size());
      EXPECT_NE(program_log().find(told), std::string::npos) << program_log();
    }
    fs::remove_all(home_.root() / "data" / "kestrane-tq05a");
  }
}

TEST_F(program_e2e, TakenDiscoveryPortEndsTheBootAfterTheApiStarted) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  auto launcher = launch({{"discovery_port", std::to_string(ntohs(addr.sin_port))}});
  EXPECT_EQ(launcher->wait_exit(std::chrono::seconds(120)), 255);
  ::close(fd);
  const std::string err = launcher->err();
  EXPECT_NE(err.find("Failed to init.: Std Exception: "), std::string::npos) << err;
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
  const std::string log = program_log();
  EXPECT_NE(log.find("AM APIs are registered."), std::string::npos) << log;
  EXPECT_NE(log.find("am server detached;"), std::string::npos) << log;
  EXPECT_FALSE(tcp_port_open(api_.port));
}

// The API listens where the configuration says, which the launcher's line names; an address
// that cannot be bound is told on stderr with the system's reason, and the program runs on
// without its API and quits in order.
TEST_F(program_e2e, ApiListensOnTheConfiguredAddressOrSaysWhyItCannot) {
  auto launcher = launch({}, "configured");
  const pid_t pid = program_pid(*launcher);
  ASSERT_GT(pid, 0) << launcher->out() << launcher->err();
  EXPECT_NE(launcher->out().find("API http://" + api_.address() + ","), std::string::npos) << launcher->out();
  ASSERT_TRUE(api_up()) << launcher->err();
  ::kill(pid, SIGTERM);
  EXPECT_EQ(launcher->wait_exit(std::chrono::seconds(120)), 0) << launcher->err();

  const held_tcp_port holder(api_.port);
  ASSERT_TRUE(holder.held());
  struct unbound_case {
    std::string address;
    std::string told;
  };
  const unbound_case cases[] = {
      {api_.address(), "API not started: The API cannot listen on " + api_.address() + ": Address already in use.\n"},
      {"localhost:8081",
       "API not started: The API cannot listen on localhost:8081: not an address and port (such as 127.0.0.1:8081).\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    fs::remove_all(logs());
    auto unbound = launch({{"api_serving_address", c.address}}, "unbound");
    const pid_t program = program_pid(*unbound);
    ASSERT_GT(program, 0) << unbound->out() << unbound->err();
    EXPECT_TRUE(unbound->err_has(c.told)) << unbound->err();
    // The boot went on to its end and the pages load.
    EXPECT_TRUE(eventually([&] { return file_text_of(qt_log()).find("-> *Path*") != std::string::npos; },
                           std::chrono::seconds(120)));
    EXPECT_TRUE(process_alive(program));
    EXPECT_NE(program_log().find(c.told.substr(0, c.told.size() - 1)), std::string::npos) << program_log();
    ::kill(program, SIGTERM);
    EXPECT_EQ(unbound->wait_exit(std::chrono::seconds(120)), 0) << unbound->err();
    EXPECT_NE(program_log().find("Goodbye from Kestrane(r)-TQ!"), std::string::npos);
  }
}

TEST_F(program_e2e, QtLogThatCannotOpenIsReportedAndTheProgramRunsOn) {
  fs::create_directories(qt_log());
  auto launcher = launch();
  const pid_t pid = program_pid(*launcher);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(api_up()) << launcher->err();
  // The boot starts the API before the program opens its Qt log.
  EXPECT_TRUE(launcher->err_has("Fail to open log file: Error code: 5.")) << launcher->err();
  ::kill(pid, SIGTERM);
  EXPECT_EQ(launcher->wait_exit(std::chrono::seconds(120)), 0) << launcher->err();
  expect_ordered_quit(program_log());
}

}  // namespace

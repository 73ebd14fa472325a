// The tools a new user meets first, where the program around them does something they do not
// expect: tools/first-job against a stand-in host API on 127.0.0.1 that answers as the test
// says (or not at all), and tools/launch with a build folder whose model list is not the one it
// reads, or that reaches no stand-in, stopped by a signal or written over while it runs.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "launched_program.h"
#include "support/free_port.h"
#include "support/process.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace fs = boost::filesystem;

namespace {

// A host API stand-in: one thread, one connection at a time, HTTP/1.1 with "Connection: close".
// A reply is looked up by the request's path (its query left out): the replies queued for the
// path first, one each, then the one set for it; a path it does not know answers 404.
class host_stand_in {
 public:
  struct reply {
    int status = 200;
    std::string body;
  };

  host_stand_in() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), size) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size) != 0)
      ADD_FAILURE() << "the stand-in cannot listen";
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~host_stand_in() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  host_stand_in(const host_stand_in&) = delete;
  host_stand_in& operator=(const host_stand_in&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void set(const std::string& path, reply r) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_[path] = std::move(r);
    queued_.erase(path);
  }
  // A reply for one later request of the path: the queued ones go out in order, one each,
  // before the one set for it.
  void queue(const std::string& path, reply r) {
    std::lock_guard<std::mutex> lock(mutex_);
    queued_[path].push_back(std::move(r));
  }
  // The targets asked for so far, query included.
  std::vector<std::string> asked() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      answer(c);
      ::close(c);
    }
  }
  void answer(int c) {
    std::string in;
    char buffer[4096];
    std::size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      in.append(buffer, static_cast<std::size_t>(n));
    }
    // The body (a form) is read and left: the replies do not depend on it.
    std::size_t length = 0;
    const auto at = in.find("Content-Length: ");
    if (at != std::string::npos && at < head_end) length = std::stoul(in.substr(at + 16));
    while (in.size() < head_end + 4 + length) {
      const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      in.append(buffer, static_cast<std::size_t>(n));
    }
    const auto first = in.find(' ');
    const std::string target = in.substr(first + 1, in.find(' ', first + 1) - first - 1);
    const std::string path = target.substr(0, target.find('?'));
    reply r{404, R"({"code":1,"error":{"info":"no such route"}})"};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      asked_.push_back(target);
      if (auto q = queued_.find(path); q != queued_.end() && !q->second.empty()) {
        r = std::move(q->second.front());
        q->second.pop_front();
      } else if (auto it = replies_.find(path); it != replies_.end()) {
        r = it->second;
      }
    }
    const std::string out = "HTTP/1.1 " + std::to_string(r.status) + (r.status == 200 ? " OK" : " Internal error.") +
                            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(r.body.size()) +
                            "\r\nConnection: close\r\n\r\n" + r.body;
    ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
  }

  int fd_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::map<std::string, reply> replies_;
  std::map<std::string, std::deque<reply>> queued_;
  std::vector<std::string> asked_;
  std::thread thread_;
};

constexpr const char* kApi = "/api/v3/json";

std::string payload(const std::string& json) { return R"({"ack":0,"payload":)" + json + "}"; }

// A program that builds at once, runs a job of two chips to "Job done." in session 77 of job 5,
// among a hundred busier sessions of other jobs.
void serve_a_good_job(host_stand_in& host) {
  const std::string a = kApi;
  host.set("/hello", {200, "hello"});
  host.set(a + "/query/machine_status", {200, payload(R"({"usage":{"A1":{}},"status":"idle"})")});
  host.set(a + "/action/machine_connect", {200, payload(R"({"ack":"pass","model":"S4","name":"device-sim"})")});
  host.set(a + "/action/job_fill_info", {200, payload("true")});
  host.set(a + "/action/bnw_reset", {200, payload("true")});
  host.set(a + "/other/automatic/machine/start", {200, R"({"ack":true})"});
  host.set(a + "/query/bnw_busyp", {200, payload("false")});
  host.set(a + "/other/job/conf", {200, R"({"rowid":5,"name":"J","pass":2,"fail":0})"});
  host.set(a + "/query/machine_last_error", {200, payload(R"({"code":0,"last_error":{"info":"Job done."}})")});
  host.set(a + "/query/statistics_session_info", {200, payload(R"({"rowid":77,"jid":5,"pass":2,"fail":0})")});
  std::string others = "[";
  for (int i = 0; i < 100; ++i)
    others += (i ? "," : "") + std::string(R"({"rowid":)") + std::to_string(1000 + i) + R"(,"jid":9,"pass":500})";
  host.set(a + "/query/statistics_sessions", {200, payload(others + "]")});
}

class first_job_tool : public ::testing::Test {
 protected:
  std::unique_ptr<child_process> run(const std::vector<std::string>& args) {
    std::vector<std::string> argv{KESTRANE_SOURCE_DIR "/tools/first-job", "--settle", "0", "--chips", "2"};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<child_process>(argv, std::map<std::string, std::optional<std::string>>{},
                                           home_.root() / ("first-job-" + std::to_string(++runs_)));
  }
  // The tool's error output is one line of its own, with no interpreter's trace in it.
  static void expect_one_line(const child_process& tool, const std::string& part) {
    const std::string err = tool.err();
    EXPECT_EQ(err.rfind("first-job: ", 0), 0u) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    EXPECT_EQ(err.find("Traceback"), std::string::npos) << err;
    EXPECT_NE(err.find(part), std::string::npos) << err;
  }

  test_home home_;
  int runs_ = 0;
  host_stand_in host_;
};

TEST_F(first_job_tool, FindsTheJobsSessionAmongBusierOnes) {
  serve_a_good_job(host_);
  auto tool = run({"--api", host_.base(), "--name", "J"});
  ASSERT_EQ(tool->wait_exit(), 0) << tool->out() << tool->err();
  EXPECT_NE(tool->out().find("job J: 2 passed, 0 failed of 2 chips, session 77, "), std::string::npos) << tool->out();
  EXPECT_NE(tool->out().find(": Job done.\n"), std::string::npos) << tool->out();
  EXPECT_EQ(tool->err(), "");
}

TEST_F(first_job_tool, AProgramThatCannotBeReachedShowsTheLastConnectionError) {
  const uint16_t nobody = free_tcp_port();
  auto tool = run({"--api", "http://127.0.0.1:" + std::to_string(nobody), "--timeout", "1"});
  ASSERT_EQ(tool->wait_exit(), 1) << tool->out() << tool->err();
  expect_one_line(*tool, "cannot reach the program at http://127.0.0.1:" + std::to_string(nobody));
  EXPECT_NE(tool->err().find("Connection refused"), std::string::npos) << tool->err();
}

// A reply it cannot read, at each stage after the machine is ready: the tool names the route and
// stops at once (it does not wait out its time-out), with one line.
TEST_F(first_job_tool, AReplyItCannotReadEndsWithOneLine) {
  const std::string a = kApi;
  const struct {
    std::string path;
    std::string body;
    std::string says;
  } cases[] = {
      {a + "/action/machine_connect", payload(R"({"ack":"pass"})"), "machine_connect: no \"model\""},
      {a + "/other/automatic/machine/start", "{\"ack\":", "automatic/machine/start: the reply is not JSON"},
      {a + "/query/bnw_busyp", payload(R"("no")"), "bnw_busyp: unexpected reply \"no\""},
      {a + "/other/job/conf", R"({"pass":"two"})", "job/conf: \"pass\": unexpected reply \"two\""},
      {a + "/query/machine_last_error", payload(R"({"code":0,"last_error":"Job done."})"), "machine_last_error"},
      {a + "/query/statistics_sessions", payload("{}"), "statistics_sessions: unexpected reply {}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    serve_a_good_job(host_);
    // The current session is another job's: the tool looks among the sessions of the run's span.
    host_.set(a + "/query/statistics_session_info", {200, payload(R"({"rowid":78,"jid":6})")});
    host_.set(c.path, {200, c.body});
    auto tool = run({"--api", host_.base(), "--timeout", "600"});
    ASSERT_EQ(tool->wait_exit(), 1) << tool->out() << tool->err();
    expect_one_line(*tool, c.says);
  }
}

// While the program starts, its status may be unreadable for a moment (a proxy's page, a reply cut
// short): the tool asks again, as after a connection error, and goes on once it reads one; a
// status that stays unreadable ends the tool at its time-out with one line that names the reply.
TEST_F(first_job_tool, AnUnreadableStatusWhileTheProgramStartsIsAskedAgainUntilTheTimeOut) {
  const std::string status = std::string(kApi) + "/query/machine_status";
  const struct {
    std::string body;
    std::string says;
  } cases[] = {
      {"<html>Bad gateway</html>", "machine_status: the reply is not JSON"},
      {R"({"ack":0})", "no \"payload\""},
      {payload("[1,2]"), "machine_status: unexpected reply [1, 2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    serve_a_good_job(host_);
    for (int i = 0; i < 3; ++i) host_.queue(status, {200, c.body});
    auto later_good = run({"--api", host_.base(), "--name", "J"});
    ASSERT_EQ(later_good->wait_exit(), 0) << later_good->out() << later_good->err();
    EXPECT_NE(later_good->out().find(": Job done.\n"), std::string::npos) << later_good->out();

    host_.set(status, {200, c.body});
    auto never_good = run({"--api", host_.base(), "--timeout", "1"});
    ASSERT_EQ(never_good->wait_exit(), 1) << never_good->out() << never_good->err();
    expect_one_line(*never_good, "gave up waiting for the machine after 1 s (last: ");
    expect_one_line(*never_good, c.says);
  }
}

// A run that goes on: the tool's own time-out and Ctrl+C end the tool, not the run, and say how
// to stop it.
TEST_F(first_job_tool, LeavingARunSaysItGoesOnAndHowToStopIt) {
  serve_a_good_job(host_);
  host_.set(std::string(kApi) + "/query/bnw_busyp", {200, payload("true")});
  const std::string stop = "curl " + host_.base() + kApi + "/other/automatic/machine/stop";

  auto timed_out = run({"--api", host_.base(), "--timeout", "1"});
  ASSERT_EQ(timed_out->wait_exit(), 1) << timed_out->out() << timed_out->err();
  expect_one_line(*timed_out, "the run did not end within 1 s; the run goes on in the program");
  EXPECT_NE(timed_out->err().find(stop), std::string::npos) << timed_out->err();

  auto interrupted = run({"--api", host_.base()});
  ASSERT_TRUE(interrupted->out_has("chips, started\n")) << interrupted->err();
  interrupted->signal(SIGINT);
  ASSERT_EQ(interrupted->wait_exit(), 130) << interrupted->out() << interrupted->err();
  expect_one_line(*interrupted, "interrupted; the run goes on in the program");
  EXPECT_NE(interrupted->err().find(stop), std::string::npos) << interrupted->err();

  // Before the start there is no run to leave.
  host_.set(std::string(kApi) + "/query/machine_status", {200, payload(R"({"usage":null,"status":"idle"})")});
  auto waiting = run({"--api", host_.base()});
  ASSERT_TRUE(waiting->out_has("waiting for the machine")) << waiting->err();
  waiting->signal(SIGINT);
  ASSERT_EQ(waiting->wait_exit(), 130) << waiting->out() << waiting->err();
  expect_one_line(*waiting, "interrupted; no run was started");
}

// A build folder whose model list names another model than tq05a: the launcher starts no
// stand-in for tq05a and runs the command in the program's place at once.
fs::path build_reaching_no_stand_in(const fs::path& root) {
  const fs::path build = root / "build-bare";
  fs::create_directories(build / "run");
  std::ofstream((build / "run" / "models.txt").string()) << "tq02 none hv tq02 S4 4\n";
  return build;
}

// A build folder from before the model list had the columns the launcher reads, or without the
// list: the launcher says so and how to mend it, and starts nothing (no device stand-in script
// with an empty layout).
TEST(launch_tool, AModelListWithoutItsColumnsIsRefusedWithTheMend) {
  const struct {
    std::optional<std::string> models;
    std::string says;
  } cases[] = {
      {std::nullopt, "run/models.txt is missing: build again"},
      {"tq05a plc_text gx tq05\n", "does not hold the columns"},
      {"tq05a\n", "does not hold the columns"},
      {"tq05a plc_text gx tq05 8 S4\n", "does not hold the columns"},
      {"tq02 none hv tq02 S4 4\ntq05a plc_text gx tq05 S4\n", "does not hold the columns"},
  };
  test_home home;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.models.value_or("(none)"));
    const fs::path build = home.root() / ("build" + std::to_string(++n));
    const fs::path out = build / "out";
    fs::create_directories(build / "run");
    if (c.models) {
      std::FILE* f = std::fopen((build / "run" / "models.txt").c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fputs(c.models->c_str(), f);
      std::fclose(f);
    }
    child_process launch({KESTRANE_SOURCE_DIR "/tools/launch", build.string(), "true"},
                         {{"MODEL", "tq05a"}, {"KESTRANE_RUN_DIR", out.string()}}, build / "launch");
    ASSERT_EQ(launch.wait_exit(), 2) << launch.out() << launch.err();
    EXPECT_NE(launch.err().find(c.says), std::string::npos) << launch.err();
    EXPECT_NE(launch.err().find("uild again (cmake --build " + build.string() + ")"), std::string::npos)
        << launch.err();
    EXPECT_FALSE(fs::exists(out / "device-tq05a.json"));
    EXPECT_EQ(launch.out(), "");
  }
  // A model the list does not name is the program's to refuse: the command runs.
  const fs::path build = build_reaching_no_stand_in(home.root());
  child_process launch({KESTRANE_SOURCE_DIR "/tools/launch", build.string(), "true"},
                       {{"MODEL", "tq05a"}, {"KESTRANE_RUN_DIR", (build / "out").string()}}, build / "launch");
  EXPECT_EQ(launch.wait_exit(), 0) << launch.err();
}

// Stopped by SIGTERM itself, the launcher passes the signal on and ends with the program's own
// status, never with the 143 of its own wait that the signal cut short. Under heavy load the
// launcher may not run again until the program has ended, and bash then reaps the program before
// the launcher asks for it: held there (the program stops it with SIGSTOP as it ends) and let go
// once the program is gone, the launcher meets that whenever the program stops it before it asks
// again, which is a matter of scheduling; so several rounds.
TEST(launch_tool, EndsWithTheProgramsOwnStatusWhenASignalStopsIt) {
  const struct {
    int status;
    bool held;
    int rounds;
  } cases[] = {{3, false, 1}, {3, true, 15}, {0, true, 15}};
  test_home home;
  const fs::path build = build_reaching_no_stand_in(home.root());
  int n = 0;
  for (const auto& c : cases) {
    for (int round = 0; round < c.rounds; ++round) {
      SCOPED_TRACE("exit " + std::to_string(c.status) + (c.held ? ", the launcher held" : "") + ", round " +
                   std::to_string(round));
      const std::string at_term = std::string(c.held ? "kill -STOP $PPID; " : "") + "kill $! 2>/dev/null; exit " +
                                  std::to_string(c.status);
      child_process launch({KESTRANE_SOURCE_DIR "/tools/launch", build.string(), "/bin/sh", "-c",
                            "trap '" + at_term + "' TERM; echo ready; while :; do sleep 1 & wait $!; done"},
                           {{"MODEL", "tq05a"}, {"KESTRANE_RUN_DIR", (build / "out").string()}},
                           home.root() / ("signalled-" + std::to_string(++n)));
      const pid_t program = e2e_test::program_pid(launch);
      ASSERT_GT(program, 0) << launch.out() << launch.err();
      ASSERT_TRUE(launch.out_has("ready\n")) << launch.err();
      ::kill(launch.pid(), SIGTERM);
      if (c.held) {
        ASSERT_TRUE(eventually([&] { return process_stopped(launch.pid()) && !process_alive(program); }));
        ::kill(launch.pid(), SIGCONT);
      }
      ASSERT_EQ(launch.wait_exit(), c.status) << launch.out() << launch.err();
      EXPECT_EQ(launch.err(), "");
    }
  }
}

// A new launcher written over the running one's file (in place, as cp writes it) changes
// nothing for the one running: it ends with its program's status, having said its line once.
TEST(launch_tool, AFileWrittenOverWhileItRunsLeavesItAsItWas) {
  test_home home;
  const fs::path build = build_reaching_no_stand_in(home.root());
  // A copy of the launcher of its own, beside a folder of stand-ins it does not reach.
  const fs::path copy = home.root() / "tools" / "launch";
  fs::create_directories(copy.parent_path());
  fs::copy_file(KESTRANE_SOURCE_DIR "/tools/launch", copy);
  const std::string text = file_text_of(copy);
  const fs::path go = home.root() / "go";
  child_process launch({copy.string(), build.string(), "/bin/sh", "-c",
                        "while [ ! -e '" + go.string() + "' ]; do sleep 0.05; done; exit 3"},
                       {{"MODEL", "tq05a"}, {"KESTRANE_RUN_DIR", (build / "out").string()}}, home.root() / "launch");
  ASSERT_TRUE(launch.out_has("program pid ")) << launch.err();
  {
    // Another launcher of the same size: wherever a reader of the old one goes on, it ends with 97.
    std::ofstream over(copy.string(), std::ios::in | std::ios::out | std::ios::binary);
    std::string other;
    while (other.size() < text.size()) other += "exit 97\n";
    over << other;
  }
  std::ofstream(go.string()) << "";
  ASSERT_EQ(launch.wait_exit(), 3) << launch.out() << launch.err();
  const std::string out = launch.out();
  EXPECT_EQ(out.find("program pid "), out.rfind("program pid ")) << out;
  EXPECT_EQ(launch.err(), "");
}

}  // namespace

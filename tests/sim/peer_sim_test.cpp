// The peers' stand-in: scripts in order, delays, actions, refusing and listening again, many
// connections at once, the request log, the control listener and the program's ready line.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>

#include "peer_sim.h"
#include "support/expect.h"
#include "support/loopback.h"
#include "support/peer_test_util.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;

struct reply {
  bool connected = false;
  std::string text;  // everything read until the peer closed (or 10 s passed)
  // A status line starts with "HTTP/1.1 ", nine characters, so in "HTTP/1.1 404 Not Found" the
  // code is at 9 to 11. Text of 12 characters or fewer gives 0, which the tests read as no HTTP
  // answer. Longer text must be a real status line, since std::stoi throws on non-digits.
  int status() const { return text.size() > 12 ? std::stoi(text.substr(9, 3)) : 0; }
  std::string body() const {
    const auto at = text.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : text.substr(at + 4);
  }
};

// Keeps two failures apart: a refused connection leaves connected false, while one that was taken
// and then closed without a byte gives connected true and empty text. Each call opens a connection
// of its own and blocks while the answer is delayed or held.
reply send_raw(uint16_t port, const std::string& raw_request) {
  reply r;
  loopback_connection c(port);
  if (!c.connected()) return r;
  r.connected = true;
  c.send(raw_request);
  r.text = c.read();
  return r;
}

reply get(uint16_t port, const std::string& target) {
  return send_raw(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

// Content-Length counts the bytes of the body, so an empty body is sent with length 0 and the
// request is still complete.
reply post(uint16_t port, const std::string& target, const std::string& body) {
  return send_raw(port, "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

peersim::answer status(int code, const std::string& body = "") {
  peersim::answer a;
  a.status = code;
  a.body = body;
  return a;
}

TEST(peer_sim, FeederAnswersByTheLastPathSegment) {
  peersim::server s;
  const uint16_t port = s.add_peer("feeder", "feeder");
  struct {
    // A null body means that the body is not compared; an empty string means that it must be
    // empty.
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"/g?step=1", 200, ""},     {"/base/path/g?step=3", 200, ""}, {"/go?step=2", 200, ""},
      {"/x/good", 200, "yes"},    {"/other", 404, nullptr},         {"/g/extra", 404, nullptr},
  };
  for (const auto& c : cases) {
    const auto r = get(port, c.target);
    EXPECT_EQ(r.status(), c.status) << c.target;
    if (c.body) EXPECT_EQ(r.body(), c.body) << c.target;
  }
  // The requests ran one after another, so the entries follow the table: log[1] is its second row
  // and log[4] is "/other".
  const auto log = s.log();
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[1].target, "/base/path/g?step=3");
  EXPECT_EQ(log[1].method, "GET");
  EXPECT_EQ(log[1].peer, "feeder");
  EXPECT_EQ(log[4].status, 404);
  for (const auto& e : log) EXPECT_GE(e.done_us, e.arrived_us);
}

// Checks the order of precedence for one route: queued answers first, then the default that was
// set, then the module's own answer.
TEST(peer_sim, ScriptedAnswersComeInOrderThenTheDefault) {
  peersim::server s;
  const uint16_t port = s.add_peer("feeder", "feeder");
  auto sticky = status(503, "again");
  // A repeating answer is not used up when it is sent, so the two requests after it is queued both
  // get 503 and the 202 default is not reached.
  sticky.repeat = true;
  s.enqueue("feeder", "g", {status(500, "one"), status(201, "two")});
  EXPECT_EQ(get(port, "/g?step=1").body(), "one");
  EXPECT_EQ(get(port, "/g?step=1").body(), "two");
  EXPECT_EQ(get(port, "/g?step=1").status(), 200);  // the module's answer
  s.set_default("feeder", "g", status(202, "dflt"));
  EXPECT_EQ(get(port, "/g?step=1").status(), 202);
  s.enqueue("feeder", "g", {sticky});
  EXPECT_EQ(get(port, "/g").status(), 503);
  EXPECT_EQ(get(port, "/g").status(), 503);
  // A redirect carries its headers.
  auto moved = status(302);
  moved.headers.emplace_back("Location", "/good");
  // Clears the repeating 503 along with the 202 default. Without it the 503 would still be
  // answering and the redirect would not be seen.
  s.reset();
  s.enqueue("feeder", "g", {moved});
  // Looked up in the raw text because the helper does not split headers; the trailing line end
  // makes the match cover the whole value.
  EXPECT_NE(get(port, "/g").text.find("Location: /good\r\n"), std::string::npos);
  EXPECT_EQ(get(port, "/g").status(), 200);  // reset dropped the default
}

TEST(peer_sim, DelaysAndActions) {
  peersim::server s;
  const uint16_t port = s.add_peer("feeder", "feeder");
  peersim::answer late = status(200, "late");
  late.delay = 200ms;
  peersim::answer close;
  close.act = peersim::answer::action::close;
  peersim::answer raw;
  raw.act = peersim::answer::action::raw;
  raw.raw = "garbage\n";
  // Each request takes one answer from the queue, so the three gets below meet late, close and raw
  // in that order.
  s.enqueue("feeder", "g", {late, close, raw});

  EXPECT_EQ(get(port, "/g").body(), "late");
  const auto closed = get(port, "/g");
  EXPECT_TRUE(closed.connected);
  EXPECT_EQ(closed.text, "");
  // The raw bytes come alone, with no status line or headers added, so the whole text is compared.
  EXPECT_EQ(get(port, "/g").text, "garbage\n");

  const auto log = s.log();
  ASSERT_EQ(log.size(), 3u);
  // The log counts in microseconds: the 200 ms delay must show as at least 200000 between arrival
  // and completion.
  EXPECT_GE(log[0].done_us - log[0].arrived_us, 200000);
  EXPECT_EQ(log[1].action, "close");
  EXPECT_EQ(log[1].status, 0);
  EXPECT_EQ(log[2].action, "raw");
}

TEST(peer_sim, AHeldConnectionHoldsNoOtherAndResetDropsIt) {
  peersim::server s;
  const uint16_t port = s.add_peer("feeder", "feeder");
  peersim::answer hold;
  hold.act = peersim::answer::action::hold;
  s.enqueue("feeder", "g", {hold});
  reply held;
  std::thread t([&] { held = get(port, "/g?held"); });
  // Waits until the held request is logged before another is sent, so that it is surely log[0]
  // below.
  ASSERT_TRUE(eventually([&] { return s.log().size() == 1; }));
  EXPECT_EQ(get(port, "/good").body(), "yes");  // served while the first is held
  // An entry is logged on arrival, and done_us stays -1 until its request is finished.
  EXPECT_EQ(s.log()[0].done_us, -1);
  // Must come before the join: the thread is blocked reading and returns only when its connection
  // ends or the read times out. The reply is looked at after the join, when the thread no longer
  // writes it.
  s.reset();
  t.join();
  EXPECT_TRUE(held.connected);
  EXPECT_EQ(held.text, "");
}

TEST(peer_sim, SlowAnswersOverlapOnParallelConnections) {
  peersim::server s;
  const uint16_t port = s.add_peer("feeder", "feeder");
  peersim::answer slow = status(200);
  slow.delay = 300ms;
  // Set as the default rather than queued, so all four requests get the same 300 ms delay in
  // whatever order they arrive.
  s.set_default("feeder", "g", slow);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { EXPECT_EQ(get(port, "/g").status(), 200); });
  for (auto& t : threads) t.join();
  auto log = s.log();
  ASSERT_EQ(log.size(), 4u);
  // Every request arrived before the first answer went out.
  const auto first_done = std::min_element(log.begin(), log.end(), [](auto& a, auto& b) { return a.done_us < b.done_us; });
  // Compares with the earliest completion. If requests were served one at a time, the second would
  // be taken up only after the first was done, and this would fail.
  for (const auto& e : log) EXPECT_LT(e.arrived_us, first_done->done_us);
  std::vector<uint64_t> ids;
  for (const auto& e : log) ids.push_back(e.connection);
  // std::unique drops only neighbouring duplicates, so the ids are sorted first; it returns the
  // end exactly when all four connections differ.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
}

TEST(peer_sim, RefuseThenListenAgainOnTheSamePort) {
  peersim::server s;
  const uint16_t port = s.add_peer("feeder", "feeder");
  s.refuse("feeder");
  EXPECT_FALSE(get(port, "/g").connected);
  s.accept("feeder");
  EXPECT_EQ(s.port("feeder"), port);
  EXPECT_EQ(get(port, "/g").status(), 200);
  // The refused attempt never became a request and leaves no entry; only the get after accept is
  // counted.
  EXPECT_EQ(s.log().size(), 1u);
}

TEST(peer_sim, StartStopAndStartAgain) {
  uint16_t port = 0;
  {
    peersim::server s;
    port = s.add_peer("feeder", "feeder");
    EXPECT_EQ(get(port, "/good").body(), "yes");
    // Stopped while the object is still alive, so the refusal below comes from stop() and not from
    // the destructor.
    s.stop();
    EXPECT_FALSE(get(port, "/good").connected);
  }
  peersim::server again;
  EXPECT_EQ(again.add_peer("feeder", "feeder", port), port);
  EXPECT_EQ(get(port, "/good").body(), "yes");
  // Two instances of one kind, each on its own port.
  const uint16_t out = again.add_peer("reelout", "feeder");
  EXPECT_NE(out, port);
  EXPECT_EQ(get(out, "/go?step=1").status(), 200);
  // The new server's log starts empty: entry 0 is "/good" on the first peer and entry 1 is "/go"
  // on the second. The entry carries the peer's name, not its kind.
  EXPECT_EQ(again.log()[1].peer, "reelout");
}

TEST(peer_sim, ControlListenerSetsScriptsRefusesAndReadsTheLog) {
  peersim::server s;
  const uint16_t port = s.add_peer("feeder", "feeder");
  const uint16_t control = s.start_control();
  EXPECT_EQ(post(control, "/script",
                 R"({"peers":{"feeder":{"routes":{"g":{"queue":[{"status":404,"body":"x"}],"default":{"status":204}}}}}})")
                .status(),
            200);
  EXPECT_EQ(get(port, "/g").status(), 404);
  EXPECT_EQ(get(port, "/g").status(), 204);
  // An unknown action is refused with 400, as is text that is not JSON.
  EXPECT_EQ(post(control, "/script", R"({"peers":{"feeder":{"routes":{"g":{"queue":[{"action":"fly"}]}}}}})").status(), 400);
  EXPECT_EQ(post(control, "/script", "not json").status(), 400);

  Json::Value log;
  Json::Reader().parse(get(control, "/log").body(), log);
  // Only the two gets on the peer's port are in the log; the requests to the control port are not
  // recorded there.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["target"].asString(), "/g");
  EXPECT_EQ(log[0]["status"].asInt(), 404);
  EXPECT_EQ(send_raw(control, "DELETE /log HTTP/1.1\r\nHost: x\r\n\r\n").status(), 200);
  EXPECT_TRUE(s.log().empty());

  EXPECT_EQ(post(control, "/refuse", R"({"peer":"feeder"})").status(), 200);
  EXPECT_FALSE(get(port, "/g").connected);
  EXPECT_EQ(post(control, "/accept", R"({"peer":"feeder"})").status(), 200);
  EXPECT_TRUE(get(port, "/g").connected);
  EXPECT_EQ(post(control, "/refuse", R"({"peer":"nobody"})").status(), 400);
  EXPECT_EQ(post(control, "/reset", "").status(), 200);
  // The script's default of 204 would still answer here if the reset had not dropped it, so 200
  // shows the module's own answer is back.
  EXPECT_EQ(get(port, "/g").status(), 200);
}

// The fault switches of the device application and the matching service: while a peer's file
// exists it takes each request and answers none (the settings route still answers, the other
// peer is not touched), the held one goes out once the file is gone, and the server's stop
// never waits on a silent request.
TEST(peer_sim, ASilentPeerHoldsItsRequestsWhileItsFaultSwitchIsOn) {
  test_home home;
  const peer_test::fault_switches faults(home.root() / "faults");
  struct row {
    const char* fault;
    const char* kind;
    const char* target;    // a request of the peer's interface
    const char* settings;  // its settings route
  };
  const row rows[] = {
      {"device-silent", "device", "/api/v1/json/device/A1/status/", "/sim/device"},
      {"vision-silent", "vision", "/scenarios/identity", "/sim/vision"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.fault);
    // On the heap so that the server can be destroyed in the middle of a round, while a client
    // thread still waits on it.
    auto server = std::make_unique<peersim::server>();
    peersim::server& s = *server;
    const uint16_t port = s.add_peer("silent", r.kind);
    const uint16_t other = s.add_peer("other", std::string(r.kind) == "device" ? "vision" : "device");
    const std::string method = std::string(r.kind) == "device" ? "GET " : "POST ";
    const std::string request = method + r.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
    // True while a request to the silent peer has been taken and is unfinished. Waiting for it
    // before the next step makes sure the request is really held and not still on its way.
    const auto pending = [&] {
      const auto log = s.log();
      return std::any_of(log.begin(), log.end(), [](const peersim::log_entry& e) {
        return e.peer == "silent" && e.action == "silent" && e.done_us == -1;
      });
    };
    faults.on(r.fault);
    reply held;
    std::thread asking([&] { held = send_raw(port, request); });
    ASSERT_TRUE(eventually(pending));
    EXPECT_EQ(post(port, r.settings, "{}").status(), 200);
    // Any status will do, even an error: 0 would mean that no HTTP answer came.
    EXPECT_NE(get(other, "/").status(), 0) << "the other peer answers";
    EXPECT_TRUE(pending());
    faults.off(r.fault);
    asking.join();
    EXPECT_NE(held.status(), 0) << held.text;
    EXPECT_NE(s.log().front().done_us, -1);

    // Stopped and gone with a request held: the client sees its connection end unanswered.
    faults.on(r.fault);
    s.clear_log();
    reply unanswered;
    std::thread waiting([&] { unanswered = send_raw(port, request); });
    ASSERT_TRUE(eventually(pending));
    // The switch is still on, so the held request cannot be answered; the client thread can finish
    // only because its connection is closed.
    s.stop();
    server.reset();
    waiting.join();
    EXPECT_TRUE(unanswered.connected);
    EXPECT_EQ(unanswered.text, "");
    faults.off(r.fault);
  }
}

TEST(peer_sim, ProgramPrintsItsReadyLineAndLivesWhileStdinIsOpen) {
  int to_child[2], from_child[2];
  // Close-on-exec keeps the program from inheriting a copy of the write end of its own stdin,
  // which would stop it from ever seeing end of file. The copies that dup2 puts on 0 and 1 do not
  // carry the flag and survive the exec.
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child only rewires stdin and stdout and execs. If that fails, _exit ends it without
  // running the test process's exit handlers, and the parent reads an empty line that fails to
  // parse.
  if (pid == 0) {
    ::dup2(to_child[0], 0);
    ::dup2(from_child[1], 1);
    ::execl(PEER_SIM_PROGRAM, PEER_SIM_PROGRAM, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  std::string line;
  char c;
  while (::read(from_child[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  Json::Value ready;
  ASSERT_TRUE(Json::Reader().parse(line, ready)) << line;
  EXPECT_TRUE(ready["ready"].asBool());
  const auto port = static_cast<uint16_t>(ready["peers"]["feeder"].asUInt());
  const auto control = static_cast<uint16_t>(ready["control"].asUInt());
  EXPECT_EQ(get(port, "/good").body(), "yes");
  EXPECT_NE(get(control, "/log").body().find("/good"), std::string::npos);
  ::close(to_child[1]);  // stdin closes: the program ends
  // Waits only after the write end of stdin is closed; the program lives as long as that is open,
  // so the other order would block.
  int wstatus = -1;
  ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
  // The exit code has a meaning only if the program ended normally, so WIFEXITED is tested first.
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
  ::close(from_child[0]);
}

}  // namespace

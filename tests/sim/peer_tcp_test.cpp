// The plain-TCP peers of the stand-in: the reel-out station and the 3-D pin checker answer
// segments on their connections with scripted bytes (whole, split, late) or actions, log every
// connection and the exact bytes received, and refuse and listen again like the HTTP peers.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "peer_sim.h"
#include "support/loopback.h"

namespace {

using namespace std::chrono_literals;

// The body is the exact bytes to send; a plain TCP peer puts no status line or headers around it.
peersim::answer bytes(const std::string& b) {
  peersim::answer a;
  a.body = b;
  return a;
}

peersim::answer act(peersim::answer::action what) {
  peersim::answer a;
  a.act = what;
  return a;
}

TEST(peer_tcp, StationAnswersEachSegmentOnOneConnectionAndLogsTheBytes) {
  peersim::server s;
  const uint16_t port = s.add_peer("station", "reelout");
  s.enqueue("station", "check", {bytes("{id:1,status=ng}\r\n")});
  loopback_connection c(port);
  ASSERT_TRUE(c.connected());
  c.send("{trigger:in1} =");
  // Reading each reply before the next send keeps the two sends apart, so they are logged as two
  // entries and not as one run of bytes.
  EXPECT_EQ(c.receive_once(), "{id:1,status=ng}\r\n");
  // The length is given because the data holds a zero byte; built from the bare literal, the
  // string would end after "ping".
  c.send(std::string("ping\0\xff", 6));
  EXPECT_EQ(c.receive_once(), "{id:1,status=ok}\r\n");  // the module's answer

  const auto log = s.log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].method, "CONNECT");
  EXPECT_EQ(log[0].received, "");
  EXPECT_EQ(log[1].method, "DATA");
  EXPECT_EQ(log[1].received, "{trigger:in1} =");
  EXPECT_EQ(log[2].received, std::string("ping\0\xff", 6));
  for (const auto& e : log) {
    EXPECT_EQ(e.connection, log[0].connection);
    EXPECT_EQ(e.status, 0);
    EXPECT_GE(e.done_us, e.arrived_us);
  }
}

TEST(peer_tcp, PinCheckerAnswersThreeDOnEachNewConnection) {
  peersim::server s;
  const uint16_t port = s.add_peer("pins", "pin3d");
  // Lower case on purpose of the comparison below: it tells the scripted reply from the module's
  // own "#OK".
  s.enqueue("pins", "check", {bytes("#ok\r\n")});
  std::vector<std::string> replies;
  for (int i = 0; i < 2; ++i) {
    loopback_connection c(port);
    c.send("3D");
    replies.push_back(c.receive_once());
  }
  EXPECT_EQ(replies, (std::vector<std::string>{"#ok\r\n", "#OK\r\n"}));
  loopback_connection other(port);
  other.send("4D");
  EXPECT_EQ(other.receive_once(300), "");  // nothing but "3D" is answered
  const auto log = s.log();
  // Three connections with one CONNECT and one DATA entry each. So log[0] and log[2] are the first
  // two connects, and log[5] is the unanswered "4D".
  ASSERT_EQ(log.size(), 6u);
  EXPECT_NE(log[0].connection, log[2].connection);
  EXPECT_EQ(log[5].received, "4D");
}

TEST(peer_tcp, LateAndSplitRepliesAndActions) {
  peersim::server s;
  const uint16_t port = s.add_peer("station", "reelout");
  auto late = bytes("late");
  late.delay = 200ms;
  auto split = bytes("{id:1,status=ok}");
  // The first send carries six bytes, "{id:1,", and the rest follows after the pause. The pause is
  // long enough for receive_once to return the first piece alone.
  split.split_at = 6;
  split.split_pause = 500ms;
  auto raw = act(peersim::answer::action::raw);
  raw.raw = "bye";
  // The queue belongs to the peer and not to a connection: "a", "b" and "c" use up three answers
  // on the first connection, and "d" gets the fourth on a new one.
  s.enqueue("station", "check", {late, split, act(peersim::answer::action::close), raw});

  {
    loopback_connection c(port);
    c.send("a");
    EXPECT_EQ(c.receive_once(), "late");
    c.send("b");
    EXPECT_EQ(c.receive_once(), "{id:1,");  // the first send alone
    EXPECT_EQ(c.receive_once(), "status=ok}");
    c.send("c");  // closed after the request, no reply
    EXPECT_EQ(c.read(), "");
  }
  {
    loopback_connection c(port);
    c.send("d");
    EXPECT_EQ(c.read(), "bye");  // then closed
  }
  // Closed at once: the connection event itself is answered with close.
  s.enqueue("station", "connect", {act(peersim::answer::action::close)});
  {
    loopback_connection c(port);
    EXPECT_EQ(c.read(), "");
  }
  const auto log = s.log();
  ASSERT_GE(log.size(), 2u);
  // log[0] is the first connect, so log[1] is the segment "a" with its 200 ms delay, in
  // microseconds.
  EXPECT_GE(log[1].done_us - log[1].arrived_us, 200000);
  EXPECT_EQ(log.back().method, "CONNECT");
  EXPECT_EQ(log.back().action, "close");
}

TEST(peer_tcp, HeldStaysSilentUntilDroppedAndRefuseClosesOpenConnections) {
  peersim::server s;
  const uint16_t port = s.add_peer("station", "reelout");
  s.enqueue("station", "check", {act(peersim::answer::action::hold)});
  loopback_connection held(port);
  held.send("x");
  EXPECT_EQ(held.receive_once(300), "");
  loopback_connection open(port);  // another connection is answered meanwhile
  open.send("y");
  EXPECT_EQ(open.receive_once(), "{id:1,status=ok}\r\n");
  // Drops the held connection, which would otherwise stay open and silent.
  s.reset();
  EXPECT_EQ(held.read(), "");  // dropped

  loopback_connection kept(port);
  kept.send("z");
  EXPECT_EQ(kept.receive_once(), "{id:1,status=ok}\r\n");
  // Refusing does more than turn away new connections: it also closes those already open, such as
  // kept, which has just been answered.
  s.refuse("station");
  EXPECT_EQ(kept.read(), "");  // the station went down with its connection
  EXPECT_FALSE(loopback_connection(port).connected());
  s.accept("station");
  loopback_connection again(port);
  ASSERT_TRUE(again.connected());
  again.send("z");
  EXPECT_EQ(again.receive_once(), "{id:1,status=ok}\r\n");
}

TEST(peer_tcp, ScriptsFromJsonAndManyConnectionsAtOnce) {
  peersim::server s;
  Json::Value script;
  script["peers"]["station"]["kind"] = "reelout";
  script["peers"]["station"]["routes"]["check"]["default"]["body"] = "same";
  script["peers"]["pins"]["kind"] = "pin3d";
  script["peers"]["pins"]["routes"]["check"]["queue"][0]["body"] = "#OK";
  script["peers"]["pins"]["routes"]["check"]["queue"][0]["split_at"] = 1;
  script["peers"]["pins"]["routes"]["check"]["queue"][0]["split_pause_ms"] = 10;
  // No add_peer is called here: the script's "kind" entries create both peers, and their ports are
  // then asked for by name.
  s.apply_json(script);
  const Json::Value ready = s.ready_json();
  EXPECT_EQ(ready["peers"]["station"].asUInt(), s.port("station"));
  EXPECT_EQ(ready["peers"]["pins"].asUInt(), s.port("pins"));

  loopback_connection pins(s.port("pins"));
  pins.send("3D");
  // The reply comes as "#" and, 10 ms later, "OK", so this reads on until the whole text is there.
  EXPECT_EQ(pins.read("#OK"), "#OK");

  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread adds only to its own element, so no lock is
  // needed.
  std::vector<std::string> got(8);
  for (size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] {
      loopback_connection c(s.port("station"));
      for (int k = 0; k < 3; ++k) {
        c.send("q");
        got[i] += c.receive_once();
      }
    });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, "samesamesame");
  // The pin checker logs a connect and one segment, 2 entries; each of the 8 station connections
  // logs a connect and three segments, 4 entries, which makes 34.
  EXPECT_EQ(s.log().size(), 2u + 8u * 4u);
}

}  // namespace

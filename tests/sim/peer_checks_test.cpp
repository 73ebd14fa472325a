// The HTTP check peers of the peers' stand-in: the spot-check service and the UPS monitoring
// page, added by script as the program does, answering by default and as scripted.
#include <string>

#include <gtest/gtest.h>
#include <json/reader.h>

#include "peer_sim.h"
#include "support/loopback.h"
#include "support/json_text.h"
#include "support/peer_test_util.h"

namespace {

// The whole answer to one GET on a connection of its own.
std::string http_get(uint16_t port, const std::string& target) {
  loopback_connection c(port);
  // A failed connection gives an empty answer, so the callers' status and body comparisons fail
  // with a readable message instead of reading from a dead socket.
  if (!c.connected()) return "";
  c.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  return c.read();
}

std::string body_of(const std::string& answer) {
  // The blank line ends the headers, and the 4 skips its two CR LF pairs. An answer without one,
  // such as the empty string of a failed connection, gives an empty body.
  const auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

class check_peers : public testing::Test {
 protected:
  void SetUp() override {
    // The ports exist only once the script has added both peers, so they are read after it.
    peers.apply_json(parse_json(R"({"peers": {"spot": {"kind": "spot_check"}, "ups": {"kind": "ups"}}})"));
    spot = peers.port("spot");
    ups = peers.port("ups");
  }
  peersim::server peers;
  uint16_t spot = 0;
  uint16_t ups = 0;
};

TEST_F(check_peers, TheReadyLineNamesBoth) {
  const Json::Value ready = peers.ready_json();
  EXPECT_EQ(ready["peers"]["spot"].asInt(), spot);
  EXPECT_EQ(ready["peers"]["ups"].asInt(), ups);
}

TEST_F(check_peers, SpotCheckAnswersAnyTargetOkUnlessScripted) {
  for (const char* target : {"/", "/mom/mmWorkshopBoardController.do?getResultByEquipCode&code=0", "/x?y=%20z"}) {
    const std::string answer = http_get(spot, target);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << target;
    EXPECT_EQ(body_of(answer), R"({"result":"OK"})") << target;
  }
  const auto seen = peers.log();
  ASSERT_EQ(seen.size(), 3u);
  // The log keeps the target as it was sent, with %20 still encoded and the query attached.
  EXPECT_EQ(seen[2].target, "/x?y=%20z");

  peersim::answer moved;
  moved.status = 302;
  moved.headers.emplace_back("Location", "/ok");
  // A script is filed under the path alone, so the request for /check?code=1 below takes it. It
  // holds one answer, and the next request gets the default again.
  peers.enqueue("spot", "/check", {moved});
  const std::string answer = http_get(spot, "/check?code=1");
  EXPECT_EQ(answer.rfind("HTTP/1.1 302", 0), 0u) << answer;
  EXPECT_NE(answer.find("Location: /ok\r\n"), std::string::npos) << answer;
  EXPECT_EQ(body_of(http_get(spot, "/check")), R"({"result":"OK"})") << "the script was used up";
}

TEST_F(check_peers, UpsServesOnlyTheMonitorPage) {
  const std::string page = "/ViewPower/workstatus/reqMonitorData";
  const std::string answer = http_get(ups, page);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_EQ(body_of(answer), R"({"workInfo":{"inputVoltage":"230.5"}})");
  // The page is matched as a whole path: neither its parent nor a path below it is served.
  for (const char* other : {"/", "/ViewPower/workstatus", "/ViewPower/workstatus/reqMonitorData/x"})
    EXPECT_EQ(http_get(ups, other).rfind("HTTP/1.1 404", 0), 0u) << other;

  peersim::answer down;
  down.status = 200;
  down.body = R"({"workInfo":{"inputVoltage":"0"}})";
  // Unlike a queued answer, a new default is not used up by the request that reads it.
  peers.set_default("ups", page, down);
  EXPECT_EQ(body_of(http_get(ups, page)), down.body);
  http_get(ups, page);

  // Three requests named this page: one before the change and two after it. The refused targets
  // are in the same log, so the target is compared too.
  int polls = 0;
  for (const auto& e : peers.log())
    if (e.peer == "ups" && e.target == page) ++polls;
  EXPECT_EQ(polls, 3);
}

}  // namespace

// The device application of the peers' stand-in, read through the machine's client: its
// default replies, per-site socket keys and sequences, the routes it does not have, the
// contact of the chips the stand-ins' world set into its sockets, and refusing and listening
// again.
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "core/json_utils.h"
#include "device/idevice.h"
#include "peer_device.h"
#include "peer_sim.h"
#include "support/curl_environment.h"
#include "support/expect.h"
#include "support/json_text.h"
#include "support/peer_test_util.h"
#include "support/test_env.h"
#include "support/test_world.h"

namespace {

class device_peer : public testing::Test {
 protected:
  void SetUp() override {
    port = peers.add_peer("dev", "device");
    // The client takes the device's address from this global setting, so it must point at the new
    // peer before a test makes its first call.
    machine_conf.ksng_uri = "http://127.0.0.1:" + std::to_string(port);
  }
  peersim::server peers;
  uint16_t port = 0;
};

TEST_F(device_peer, DefaultsAnswerEveryRoute) {
  IDevice_ng c;
  const auto conf = c.conf().second;
  EXPECT_EQ(conf.at("mode_raw"), "GANG-8");
  for (const char* k : {"sid", "quantity", "adapter:0", "name"}) EXPECT_EQ(conf.count(k), 1u) << k;
  EXPECT_TRUE(c.hardware_info().second["A1"]["adapter"]["adapter"].isString());
  const Json::Value hw = c.hardware_info("B1").second;
  EXPECT_TRUE(hw["device"].isString());
  EXPECT_TRUE(hw["adapter"]["life"].isInt());
  EXPECT_EQ(hw["adapter"]["usage"].size(), 8u);
  EXPECT_EQ(c.site_info("A1").second.size(), 8u);
  EXPECT_EQ(c.site_info("A1").second["M8"].asInt(), 0);
  EXPECT_EQ(c.site_ready("A1", 1).second.size(), 8u) << "every socket, whatever the mask";
  EXPECT_EQ(c.site_ready_to_run("A1", 0).second.size(), 8u);
  // The status calls depend on their order: A1 reads 2 until its run and 3 afterwards, while B1,
  // never run, still reads 2.
  EXPECT_EQ(c.site_status("A1").second, 2) << "READY before a run";
  EXPECT_EQ(c.site_run("A1", 0, 255, Json::Value()).second["ack"].asString(), "pass");
  EXPECT_EQ(c.site_status("A1").second, 3) << "DONE after it";
  EXPECT_EQ(c.site_status("B1").second, 2) << "another site has not run";
  EXPECT_EQ(c.site_term("A1").second, 0);
  EXPECT_TRUE(c.valid().second["valid"].isInt());
  // This stands last so that the log holds every request made above.
  for (const auto& e : peers.log()) EXPECT_EQ(e.status, 200) << e.target;
}

TEST_F(device_peer, OtherPathsAreNotFound) {
  IDevice_ng c;
  const std::string api = IDevice_ng::peer();
  // These paths differ from the served ones by little, such as a missing or extra trailing slash,
  // an empty site or a second one. The match has to be exact, or a client's mistake in building a
  // path would go unnoticed.
  for (const char* path : {"device/A1/status", "device/A1/opinfo", "device/A1/term/", "device/A1/hwinfo/",
                           "device/A1/run/x?mask=1", "device/A1/run/?mask=1", "device/conf/", "device/A1/B1/status/",
                           "device/nothing", "device//status/", "devices/conf"}) {
    // The client reports an HTTP error by throwing. The code only says that the network failed, so
    // the status line in the text is what proves a 404.
    const raised r = catch_botex([&] { c.query(api + path); });
    EXPECT_EQ(r.code, BE_NETWORK) << path;
    EXPECT_NE(r.info.find("HTTP/1.1 404"), std::string::npos) << path;
  }
}

TEST_F(device_peer, SitesAreConfiguredOneByOne) {
  // Settings name just what differs: S2 is not ready and the other sockets keep true. The lists
  // are sequences that give one entry per request. The site a/b has a slash in its name and must
  // still reach its own settings.
  peersim::device_configure(port, parse_json(R"({"sites": {
      "A1": {"sockets": ["S1", "S2", "S3", "S4"], "ready": {"S2": false}, "opinfo": {"S3": 7},
             "ready_to_run": [{"S1": false}, {"S4": false}], "status": [1, 1, 0]},
      "a/b": {"term": {"ack": "no"}, "run": {"ack": "fail"}}}})"));
  IDevice_ng c;
  const std::map<std::string, bool> ready{{"S1", true}, {"S2", false}, {"S3", true}, {"S4", true}};
  EXPECT_EQ(c.site_ready("A1", 1).second, ready);
  EXPECT_EQ(c.site_info("A1").second["S3"].asInt(), 7);
  // Each call uses up one entry, so these three lines cannot be reordered: the first reply fails
  // S1, the second S4, and the third comes after the list has ended.
  EXPECT_EQ(c.site_ready_to_run("A1", 15).second.at("S1"), false);
  EXPECT_EQ(c.site_ready_to_run("A1", 15).second.at("S4"), false);
  EXPECT_EQ(c.site_ready_to_run("A1", 15).second.at("S1"), true) << "after the sequence: all ready";
  // The scripted statuses wait for a run, so this read still gives 2 and takes nothing from the
  // list.
  EXPECT_EQ(c.site_status("A1").second, 2);
  c.site_run("A1", 0, 15, Json::Value());
  // The run starts the list 1, 1, 0. Once it is used up, the status stays at 3.
  for (int expected : {1, 1, 0, 3, 3}) EXPECT_EQ(c.site_status("A1").second, expected);
  // An ack of "no" becomes -1 in the client, where the default reply gives 0.
  EXPECT_EQ(c.site_term("a/b").second, -1);
  EXPECT_EQ(c.site_run("a/b", 0, 1, Json::Value()).second["ack"].asString(), "fail");
  EXPECT_EQ(c.site_term("B1").second, 0) << "a site no setting names keeps the defaults";
  EXPECT_EQ(c.site_info("B1").second.size(), 8u);

  // Running for a time, then DONE.
  peersim::device_configure(port, parse_json(R"({"sites": {"A1": {"status": [], "running_ms": 200}}})"));
  c.site_run("A1", 0, 15, Json::Value());
  EXPECT_EQ(c.site_status("A1").second, 1);
  EXPECT_TRUE(eventually([&] { return c.site_status("A1").second == 3; }));

  // Both the settings and their sites must be JSON objects, and an array is refused in either
  // place.
  EXPECT_THROW(peersim::device_configure(port, parse_json(R"({"sites": []})")), std::invalid_argument);
  EXPECT_THROW(peersim::device_configure(port, parse_json(R"([1])")), std::invalid_argument);
  // The core's scripts still come first, for one site's route.
  peers.enqueue("dev", "A1/status", {peersim::answer::from_json(parse_json(R"({"status": 500, "body": "x"})"))});
  EXPECT_EQ(catch_botex([&] { c.site_status("A1"); }).code, BE_NETWORK);
  EXPECT_EQ(c.site_status("B1").second, 2);
}

// The launcher's fast stand-ins: a run of ten minutes is done at the first look, and again
// takes its time once they are not fast.
TEST_F(device_peer, FastStandInsProgramAtOnce) {
  scoped_env env;
  env.set("KESTRANE_SIM_FAST", "1");
  peersim::device_configure(port, parse_json(R"({"sites": {"A1": {"running_ms": 600000}}})"));
  IDevice_ng c;
  c.site_run("A1", 0, 15, Json::Value());
  EXPECT_EQ(c.site_status("A1").second, 3);
  // Neither the peer nor its settings are touched here, so the device has to notice the changed
  // variable by itself. The second run also starts the time anew, taking the status from 3 back to
  // 1.
  env.set("KESTRANE_SIM_FAST", "0");
  c.site_run("A1", 0, 15, Json::Value());
  EXPECT_EQ(c.site_status("A1").second, 1);
}

// The launcher's script gives the device its model's layout before the machine asks: as the
// settings of a peer it adds, or of one already there; a kind without settings refuses them.
TEST_F(device_peer, AScriptsSettingsConfigureTheDeviceItNames) {
  // The fixture has already added dev, so the script gives settings without a kind. The app peer
  // below is new and names its kind.
  peers.apply_json(parse_json(R"({"peers": {"dev": {"settings": {
      "conf": {"mode": "S4", "sid": "SID-7", "name": "S1"},
      "sites": {"A1": {"sockets": ["S1", "S2", "S3", "S4"]}, "B2": {"sockets": ["S1", "S2", "S3", "S4"]}}}}}})"));
  IDevice_ng c;
  EXPECT_EQ(c.conf().second.at("mode"), "S4");
  EXPECT_EQ(c.conf().second.at("sid"), "SID-7");
  for (const char* site : {"A1", "B2"}) {
    const Json::Value info = c.site_info(site).second;
    // JsonCpp returns member names in sorted order, so the list can be compared directly.
    EXPECT_EQ(info.getMemberNames(), (std::vector<std::string>{"S1", "S2", "S3", "S4"})) << site;
  }

  peersim::server other;
  other.apply_json(parse_json(R"({"peers": {"app": {"kind": "device", "settings": {"conf": {"mode": "GANG-4"}}}}})"));
  // The client made earlier is used again and must follow the new address, so it cannot have kept
  // the one from its construction.
  machine_conf.ksng_uri = "http://127.0.0.1:" + std::to_string(other.port("app"));
  // The client translates the mode: GANG-4 in the settings arrives as M4, while S4 above came
  // through unchanged.
  EXPECT_EQ(c.conf().second.at("mode"), "M4");

  EXPECT_THROW(other.apply_json(parse_json(R"({"peers": {"app": {"settings": [1]}}})")), std::invalid_argument);
  EXPECT_THROW(other.apply_json(parse_json(R"({"peers": {"feed": {"kind": "feeder", "settings": {}}}})")),
               std::invalid_argument);
  EXPECT_EQ(c.conf().second.at("mode"), "M4") << "a refused setting changes nothing";
}

TEST_F(device_peer, RefusesAndListensAgain) {
  IDevice_ng c;
  EXPECT_EQ(c.site_status("A1").second, 2);
  peers.refuse("dev");
  // The text is curl's own for a failed connection, which tells a closed port from a peer that
  // answers with an error.
  EXPECT_EQ(catch_botex([&] { c.site_status("A1"); }).info, curl_easy_strerror(CURLE_COULDNT_CONNECT));
  peers.accept("dev");
  // The client's address was not changed, so the peer has to listen on its old port again.
  EXPECT_EQ(c.site_status("A1").second, 2);
  peers.reset();
  EXPECT_EQ(c.valid().first, 0);
}

}  // namespace

namespace {

// With the stand-ins' world, a socket's chip has contact while it lies within 0.3 mm of the
// socket's truth on X and Y and within 2 degrees of square: else the application fails it with
// the contact code 2.
TEST_F(device_peer, AChipSetDownOffItsSocketOrTurnedFailsContact) {
  test_home home;
  const std::string path = test_world::path();
  const simworld::setup s = test_world::exact({{0, 0}}, {4}, 1);
  std::vector<simworld::place> places = {{"TapeIn1_Cell1", {0, 0, 0}, {}}};
  // The sockets stand 10 mm apart along X, from 110 to 150, all at Y 50.
  for (int k = 1; k <= 5; ++k) places.push_back({"A1_S4_S" + std::to_string(k), {100.0 + 10 * k, 50, 0}, {}});
  simworld::create(path, s, places);
  simworld::world w(path);
  // Each failing row breaks a single limit: 3 and -2.5 degrees exceed 2, and 0.4 mm exceeds 0.3.
  // The third row is off in both position and turn but within the limits, so it keeps contact.
  struct row {
    double dx, dy, turn;
    int code;
  } rows[] = {{0, 0, 0, 0}, {0, 0, 3, 2}, {0.2, -0.2, -1.5, 0}, {0, 0.4, 0, 2}, {0, 0, -2.5, 2}};
  for (int k = 1; k <= 5; ++k) {
    const row& r = rows[k - 1];
    // The axes start from zero in each round, so one chip's turn is not carried into the next
    // pick.
    simworld::axis_motion axes[5] = {};
    w.set_axes(axes);
    w.take(1, 0, 0);
    // The axis is turned between the pick and the release, so the chip lands turned by that angle.
    // For the third row it is set down at X 130.2, Y 49.8, turned by -1.5 degrees.
    axes[4].from = axes[4].to = r.turn;
    w.set_axes(axes);
    w.release(1, 100.0 + 10 * k + r.dx, 50 + r.dy);
  }
  scoped_env env;
  env.set(simworld::path_variable, path);
  // The fixture's device was added before the variable was set, so the test adds another one that
  // starts with the world in place.
  const uint16_t with_world = peers.add_peer("dev-world", "device");
  // The site and socket names must match the start and end of the place names created above, as A1
  // and S3 do in A1_S4_S3.
  peersim::device_configure(with_world, parse_json(R"({"sites": {"A1": {"sockets": ["S1", "S2", "S3", "S4", "S5"]}}})"));
  machine_conf.ksng_uri = "http://127.0.0.1:" + std::to_string(with_world);
  IDevice_ng c;
  const Json::Value codes = c.site_info("A1").second;
  for (int k = 1; k <= 5; ++k) {
    const row& r = rows[k - 1];
    SCOPED_TRACE(std::to_string(r.dx) + " " + std::to_string(r.dy) + " " + std::to_string(r.turn));
    EXPECT_EQ(codes["S" + std::to_string(k)].asInt(), r.code);
  }
}

}  // namespace

// The head, I/O and media routes over 127.0.0.1 with the API server running on a built
// machine (simulated card): query parameters in any order and percent-decoded, a pick with a
// multipart form, and a run in progress, during which the queries answer, the action routes
// refuse (and broadcast the refusal) and the entries, as scripts call them, still act; a
// host's wait for a clamp ends at the quit.
#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/am_routes.h"
#include "api/am_settings.h"
#include "api/def_action_api.h"
#include "core/sleep.h"
#include "json_api_fixture.h"
#include "machine/machine_fixture.h"
#include "machine_api_fixture.h"
#include "motion/ka_motion.h"
#include "options/options.h"
#include "support/expect.h"
#include "support/wait.h"

namespace {

using machine_api_test::kFalse;
using machine_api_test::kNull;
using machine_api_test::kTrue;
using machine_api_test::opt;

const std::string kRoutesBusy = R"({"code":1,"error":{"info":"Machine is busy."}})";

class head_io_routes : public json_api_test::json_api {
 protected:
  head_io_routes() : json_api(false) {
    options_set_machine_io("TapeIn-to-TapeOut");
    machine_conf.reelin_if = "ELE";
    machine_conf.reelout_if = "io";
    machine_conf.physical_limit = "1000 1000 50";
    machine_conf.machine_air_ensure = true;
    machine_conf.machine_door_ensure = true;
    machine_conf.air_sensor_i = 0;
    machine_conf.door_sensor_i = 1;
    head_test::start_guarded_card(4);
    machine_.emplace();
    motion_set_machine_safe(true);
  }
  ~head_io_routes() override {
    am_servers_end();
    motion_set_machine_safe(false);
    machine_.reset();
  }
  void SetUp() override { start(); }

  api_test::http_reply query(const std::string& path) {
    return api_test::http_request(port, "GET", std::string(am_query_prefix) + path);
  }
  api_test::http_reply action(const std::string& name, const std::map<std::string, std::string>& fields = {}) {
    return api_test::post_form(port, std::string(am_action_prefix) + "/" + name, fields);
  }

  machine_test::machine_env env_{"tq05a", machine_test::card::sim};
  std::optional<machine_test::built_machine> machine_;
};

TEST_F(head_io_routes, QueryParametersInAnyOrderAndDecoded) {
  auto r = query("/slot_use?use=0&slot=Cell1&io=TapeIn1%2Fair");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kFalse);
  r = query("/slot_used?slot=Cell1&io=TapeIn1%2Fair");
  EXPECT_EQ(r.body, kFalse);
  // An empty value is absent.
  r = query("/io_use?io=TapeIn1/air&use=");
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.body, R"({"code":1,"error":{"info":"need use."}})");
  r = query("/io_use?io=TapeIn1/air&use=true");
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.body, R"({"error":"error","info":"bad lexical cast: source type value could not be interpreted as target"})");
}

TEST_F(head_io_routes, PickWithAMultipartForm) {
  const auto r = action("head_pick_from_slot", {{"z", "5"}, {"nozzles", "[0,1]"}});
  EXPECT_EQ(r.status, 200);
  // No chip under either nozzle.
  EXPECT_EQ(r.body, R"({"ack":0,"payload":[0,1]})");
  EXPECT_EQ(action("head_xyto", {{"x", "10"}}).body, R"({"code":1,"error":{"info":"need y."}})");
}

TEST_F(head_io_routes, DuringARunQueriesAnswerActionRoutesRefuseEntriesAct) {
  api_test::ws_client client(port);
  ASSERT_TRUE(hears_broadcast(client));
  json_api_test::parked_run run;
  const auto q = query("/io_used?io=TapeIn1/air");
  EXPECT_EQ(q.status, 200);
  EXPECT_EQ(q.body, kTrue);
  const auto a = action("alarm_with", {{"red", "1"}, {"yellow", "0"}, {"green", "0"}, {"buzz", "0"}});
  EXPECT_EQ(a.status, 501);
  EXPECT_EQ(a.body, kRoutesBusy);
  const auto heard = broadcasts_heard(client);
  EXPECT_NE(std::find(heard.begin(), heard.end(), kRoutesBusy), heard.end());
  const int red = conf_alarm_red_o();
  const auto red_puts = [red] {
    int n = 0;
    for (const auto& p : card_puts()) n += p.channel == red && p.state == 1;
    return n;
  };
  const int before = red_puts();
  // The script path has no busy check.
  EXPECT_EQ(api_action_alarm_with(opt("1"), opt("0"), opt("0"), opt("0")), kTrue);
  EXPECT_EQ(red_puts(), before + 1);
  EXPECT_EQ(api_action_head_probe(), kNull);
}

// However long the clamps take to settle, a host's wait for one ends at the quit, answered as
// a wait that was made: the server is then free for the quit to close it.
TEST_F(head_io_routes, TheQuitEndsAHostsWaitForAClampToSettle) {
  machine_conf.fp0r_mounted = "fake";
  options_set_clamp_on_wait(600000);
  ASSERT_EQ(action("clamp_on", {{"clamp", "A1"}}).body, kTrue);
  ends_within(std::chrono::seconds(30), "the clamp wait after the quit", [&] {
    auto reply = std::async(std::launch::async, [&] { return action("clamp_wait", {{"clamp", "A1"}}); });
    EXPECT_TRUE(eventually([&] { return log.contains("Clamp_A1: settling for"); }, std::chrono::seconds(10)));
    quit_stop().request();
    const auto r = reply.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kTrue);
    // The client gives up on its own bound: that the server closes shows its handler left the wait.
    am_servers_end();
  });
}

}  // namespace

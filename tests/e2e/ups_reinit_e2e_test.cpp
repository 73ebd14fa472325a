// The UPS check of a run after the machine was initialised again in the same process: the
// machine brought up, released and brought up again as the interface's tasks do, then rebuilt
// by a host through the API, its UPS page on the peers' stand-in. When the mains then fail, the
// next run a host starts stops on the voltage the tick polled after the re-initialisation, not
// on the one it read before.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include <json/value.h>

#include "api/am_reload.h"
#include "api/am_routes.h"
#include "boot/brellund.h"
#include "boot/brellund_fixture.h"
#include "boot/qubel.h"
#include "boot/tick.h"
#include "config/config.h"
#include "core/json_utils.h"
#include "device/ka_device.h"
#include "engine/bnw.h"
#include "engine/bnw_engine.h"
#include "engine/ups.h"
#include "machine/ka_avatar.h"
#include "peer_sim.h"
#include "records/project.h"
#include "run/brave_seams.h"
#include "support/api/api_clients.h"
#include "support/api/local_server.h"
#include "support/json_text.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

// The machine of the interface's tasks with UPS monitoring on the stand-in's page, the tick on
// a short period, and the API server with the program's own reload.
class ups_after_reinit : public testing::Test {
 protected:
  void SetUp() override {
    boot_tick_set_period(100ms);
    machine_conf.ups_enabled = true;
    machine_conf.ups_uri = "127.0.0.1:" + std::to_string(peers.add_peer("ups", "ups"));
    peers.set_default("ups", peersim::ups_monitor_page, peersim::ups_page_answer("230.5"));
    am_reload_hook_set(brellund_reload);
  }
  void TearDown() override {
    // A run still going (past a check that did not stop it) is asked to pause by the release.
    qubel_uninit_pair();
    am_reload_hook_set(nullptr);
  }

  api_test::http_reply action(const std::string& name, const std::map<std::string, std::string>& fields = {}) {
    return api_test::post_form(server.port(), std::string(am_action_prefix) + "/" + name, fields);
  }
  api_test::http_reply other(const std::string& path) {
    return api_test::http_request(server.port(), "GET", std::string(am_other_prefix) + path);
  }
  // The run's last error as a host reads it; empty without one.
  std::string last_error() {
    const auto reply = api_test::http_request(server.port(), "GET", std::string(am_query_prefix) + "/machine_last_error");
    if (reply.status != 200) return "status " + std::to_string(reply.status);
    return parse_json(reply.body)["payload"]["last_error"]["info"].asString();
  }

  boot_test::machine_home home;
  peersim::server peers;
  api_test::local_server server;
};

TEST_F(ups_after_reinit, TheRunsUpsCheckSeesTheMainsFailAfterTheMachineWasBuiltAgain) {
  qubel_init();
  ASSERT_TRUE(eventually([] { return ups_status() == "#UPS: 230.5"; }, 20s)) << ups_status();

  // The operator's release and initialisation again, then the host's rebuild.
  qubel_uninit_pair();
  qubel_init();
  const auto rebuilt = action("machine_reload");
  ASSERT_EQ(rebuilt.status, 200) << rebuilt.body;
  EXPECT_EQ(parse_json(rebuilt.body)["payload"]["ack"].asString(), "pass") << rebuilt.body;

  // The mains fail: the supply reports its input voltage dropped.
  peers.set_default("ups", peersim::ups_monitor_page, peersim::ups_page_answer("150"));
  EXPECT_TRUE(eventually([] { return ups_status() == "#UPS: 150"; }, 20s))
      << "the tick no longer polls the page: " << ups_status();

  // A host's run: the project the device application's connect makes, the job, then the start.
  // The chips' own stages and the stop checks but the operator's stop are set aside and every
  // device is busy, so that the run's step comes straight to its UPS check.
  brave_seams_scope seams;
  brave_seams_t& s = brave_seams();
  for (brave_check_t& check : s.checks)
    if (check.name != "brave_check_user_stop") check.run = [] {};
  s.socket_overlap_check = s.finish_pending_op = s.mrproper = s.camera_empty_check = [] {};
  s.wait_if_all_devices_busy = s.from_input_to_device = s.from_device_to_output = [] {};
  for (const auto& [site, device] : ka_devices()) device->SetDeviceStatus(DEVICE_RUNNING);
  project_new(parse_json(R"({"name": "mains", "info": {}, "qty": {"qty": 0, "ctrl": 0}})"));
  const auto filled = action("job_fill_info", {{"js", R"({"name": "mains", "info": {}, "qty": 2})"}});
  ASSERT_EQ(filled.status, 200) << filled.body;
  ASSERT_EQ(other("/automatic/machine/start").body, R"({"ack":true})");
  EXPECT_TRUE(eventually([] { return bnw_engine_state() == bnw_engine_state_e::idle; }, 20s))
      << "the run goes on while the mains are down";
  EXPECT_EQ(last_error(), "UPS VOLTAGE #UPS: 150");
}

}  // namespace

// The fill and device-application actions end to end: a whole machine on its stand-ins, the
// API server on 127.0.0.1 with the whole route map, forms posted through libcurl as a host
// posts them, and the device application's stand-in run as its own program from a script.
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/am_routes.h"
#include "api/json_api_fixture.h"
#include "config/config.h"
#include "core/json_utils.h"
#include "core/paths.h"
#include "core/remote_query.h"
#include "machine/machine_fixture.h"
#include "records/job.h"
#include "support/curl_environment.h"

namespace {

// kestrane-peer-sim as a child with a script of one device peer; it ends when its input closes.
class peer_program {
 public:
  explicit peer_program(const std::string& script_file) {
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::execl(PEER_SIM_PROGRAM, PEER_SIM_PROGRAM, "--script", script_file.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    input_ = to_child[1];
    output_ = from_child[0];
    std::string line;
    char c;
    while (::read(output_, &c, 1) == 1 && c != '\n') line.push_back(c);
    json_parse(line, ready_);
  }
  ~peer_program() {
    if (input_ >= 0) ::close(input_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (output_ >= 0) ::close(output_);
  }
  uint16_t port(const char* peer) const { return static_cast<uint16_t>(ready_["peers"][peer].asUInt()); }
  uint16_t control() const { return static_cast<uint16_t>(ready_["control"].asUInt()); }

 private:
  pid_t pid_ = -1;
  int input_ = -1, output_ = -1;
  Json::Value ready_;
};

class device_e2e : public json_api_test::json_api {
 protected:
  device_e2e() : json_api(false) {}
  void SetUp() override {
    machine.emplace();
    start();
  }
  void TearDown() override {
    am_servers_end();
    machine.reset();
  }

  static remote_reply curl_exchange(const std::string& url, curl_mime* form = nullptr) {
    remote_handle handle;
    remote_request request;
    request.url = url;
    request.options = {remote_option::url, remote_option::body_sink, remote_option::timeout};
    if (form) request.options.push_back(remote_option::mime_post);
    request.form = form;
    request.timeout_s = 30;
    return remote_get(handle.get(), request, [&](const remote_failure& f) {
      ADD_FAILURE() << "libcurl failed at " << f.what << " for " << url;
    });
  }
  // A form posted to an action as curl -F name=value does.
  remote_reply post_action(const std::string& action, const std::vector<std::pair<std::string, std::string>>& fields) {
    remote_handle handle;
    curl_mime* form = curl_mime_init(static_cast<CURL*>(handle.get()));
    for (const auto& [name, value] : fields) {
      curl_mimepart* part = curl_mime_addpart(form);
      curl_mime_name(part, name.c_str());
      curl_mime_data(part, value.c_str(), value.size());
    }
    remote_reply reply = curl_exchange(server() + am_action_prefix + "/" + action, form);
    curl_mime_free(form);
    return reply;
  }
  std::string server() const { return "http://127.0.0.1:" + std::to_string(port); }

  machine_test::machine_env menv{"tq02"};
  std::optional<machine_test::built_machine> machine;
};

TEST_F(device_e2e, AHostFillsAJobAndRunsASiteOverTheWire) {
  const auto filled = post_action("job_fill_info", {{"js", R"({"name":"E2E","info":{},"qty":3})"}});
  EXPECT_EQ(filled.status, 200);
  EXPECT_EQ(filled.body, R"({"ack":0,"payload":true})");
  const auto job = job_current();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->name, "E2E");
  const auto info = curl_exchange(server() + am_query_prefix + "/statistics_job_info?id=" + std::to_string(job->rowid));
  EXPECT_EQ(info.status, 200);
  Json::Value v;
  ASSERT_TRUE(json_parse(info.body, v)) << info.body;
  EXPECT_EQ(v["payload"]["name"], "E2E") << info.body;

  // The device application as its own program, from a script.
  const auto script = path_work() / "device-peer.json";
  std::ofstream(script.string()) << R"({"peers":{"dev":{"kind":"device"}}})";
  peer_program peers(script.string());
  ASSERT_NE(peers.port("dev"), 0);
  machine_conf.ksng_uri = "http://127.0.0.1:" + std::to_string(peers.port("dev"));
  const auto ran = post_action("ngd_run", {{"name", "B1"}, {"op", "2"}, {"mask", "3"}});
  EXPECT_EQ(ran.status, 200);
  EXPECT_EQ(ran.body, R"({"ack":0,"payload":{"ack":"pass"}})");
  const auto log = curl_exchange("http://127.0.0.1:" + std::to_string(peers.control()) + "/log");
  EXPECT_NE(log.body.find("\"/api/v1/json/device/B1/run/2?mask=3&embed=0\""), std::string::npos) << log.body;
}

}  // namespace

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
#include "config/config.h"
#include "core/json_utils.h"
#include "core/paths.h"
#include "core/remote_query.h"
#include "e2e_fixture.h"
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

class device_e2e : public e2e_test::machine_api {
 protected:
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

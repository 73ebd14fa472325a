// A long bad text that a host sends, a peer answers or a store, a script or the configuration
// file holds: the reader's message about it stays small in every record, reply and broadcast
// it reaches, and carries the bad text's start, escaped.
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <lua.hpp>

#include "api/am_routes.h"
#include "api/lua_am.h"
#include "config/config.h"
#include "core/paths.h"
#include "json_api_fixture.h"
#include "lua/lua_bind.h"
#include "records/quantity.h"
#include "support/expect.h"
#include "support/process.h"
#include "vision/ka_vp.h"
#include "vision/vision_service.h"

using namespace json_api_test;

namespace {

// 900,000 digits: a number a host or a peer sends as long as its body may be.
const std::string kDigits(900000, '7');
const std::string kBadNumber = kDigits + "e";
const std::string kStart = kDigits.substr(0, 200);

// What a row's text reached besides the log: the host's reply or the error text it raised.
struct outcome {
  std::string reply;
  std::vector<std::string> broadcasts;
  bool broadcast = false;  // the reply went to every WebSocket client
};

// A Lua state of its own with the API's script functions, so that a script's error is read as
// the program reads it.
class script_state {
 public:
  script_state() : L_(luaL_newstate()) {
    luaL_openlibs(L_);
    lua_register_am(L_);
  }
  ~script_state() { lua_close(L_); }
  script_state(const script_state&) = delete;
  script_state& operator=(const script_state&) = delete;
  lua_State* get() const { return L_; }

 private:
  lua_State* L_;
};

class BoundedMessages : public json_api {
 protected:
  void SetUp() override {
    start();
    listener = std::make_unique<api_test::ws_client>(port);
    ASSERT_TRUE(hears_broadcast(*listener));
  }
  void TearDown() override { listener.reset(); }

  outcome over_http(const std::string& target, const std::string& body, const std::string& type) {
    outcome o;
    const auto reply = api_test::http_request(port, "POST", target, body, {{"Content-Type", type}});
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.status, 501);
    o.reply = reply.body;
    o.broadcasts = broadcasts_heard(*listener);
    o.broadcast = true;
    return o;
  }

  outcome vision_reply(const std::string& body) {
    vision_test::vision_service service;
    machine_conf.cv_save = "none";
    CProcQueue queue(1, 10);
    queue.start();
    service.answer_once("identity", vision_test::reply(200, body));
    auto job = std::make_shared<vision_job>();
    job->id = 1;
    job->name = job->module = "identity";
    job->templ = vision_test::default_template_grey();
    job->capture = vision_test::square_picture(512, 512, 256, 256, 128, 0);
    queue.push(job);
    {
      std::unique_lock<std::mutex> lock(queue.cv_completion_mutex);
      EXPECT_TRUE(queue.cv_completion.wait_for(lock, std::chrono::seconds(60), [&] { return job->processed; }));
    }
    queue.stop();
    return {job->error_string, {}, false};
  }

  outcome script_error(const std::function<void(lua_State*)>& body) {
    script_state state;
    return {thrown_what([&] { body(state.get()); }), {}, false};
  }

  // The configuration file holds the text for one load, then its own again.
  outcome configuration_load(const std::string& text) {
    const auto file = conf_file_path();
    const std::string own = file_text_of(file);
    std::ofstream(file.string(), std::ios::binary | std::ios::trunc) << text;
    const std::string what = thrown_what([] { conf_load_file(); });
    std::ofstream(file.string(), std::ios::binary | std::ios::trunc) << own;
    return {what, {}, false};
  }

  std::unique_ptr<api_test::ws_client> listener;
};

TEST_F(BoundedMessages, AReadersMessageAboutALongTextStaysSmallAndCarriesItsStart) {
  const std::string form = api_test::form_data_body("B", {{"js", kBadNumber}});
  const std::string script_file = (path_work() / "bounded-messages.lua").string();
  struct row {
    const char* what;
    std::function<outcome()> run;
    std::string logged;   // a record holds it
    std::string replied;  // the reply or the error text holds it ("": the reader's own words only)
  };
  const std::vector<row> rows = {
      {"an action's JSON field",
       [&] {
         return over_http(std::string(am_action_prefix) + "/job_fill_info", form, "multipart/form-data; boundary=B");
       },
       "bad json: " + kStart, "missing key: name."},
      {"an option write's body",
       [&] { return over_http(other("/options_s"), kBadNumber, "application/json"); }, "'" + kStart,
       R"(bad json: * Line 1, Column 1\n  ')" + kStart},
      {"the matching service's reply", [&] { return vision_reply(kBadNumber); }, "'" + kStart,
       "bad json: " + kStart},
      {"a stored counter",
       [&] {
         EXPECT_TRUE(info_counter_parse_json(kBadNumber).isNull());
         return outcome{};
       },
       "'" + kStart, ""},
      {"a script's JSON argument",
       [&] {
         return script_error([&](lua_State* L) {
           lua_pushlstring(L, kBadNumber.data(), kBadNumber.size());
           lua_setglobal(L, "text");
           luab::run(L, "am_broadcast_jv(text)", "=test");
         });
       },
       "", "lua: error: * Line 1, Column 1\n  '" + kStart},
      {"a script file",
       [&] {
         std::ofstream(script_file, std::ios::binary) << "x = \"\x01" << kDigits << "\n";
         return script_error([&](lua_State* L) { luab::run_file(L, script_file); });
       },
       "", "bounded-messages.lua:1: unfinished string near '\"\\x01" + kStart},
      {"the configuration file", [&] { return configuration_load("%YAML 1." + kDigits + "\n---\na: 1\n"); }, "",
       "bad YAML version: 1." + kStart},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    log.clear();
    const outcome o = r.run();
    bool found = r.logged.empty();
    for (const auto& record : log.records()) {
      // A record quotes the text and the reader's message: two quotes at most.
      EXPECT_LT(record.message.size(), 3u * 1024) << record.message.substr(0, 300);
      found = found || record.message.find(r.logged) != std::string::npos;
    }
    EXPECT_TRUE(found) << r.logged.substr(0, 40);
    EXPECT_LT(o.reply.size(), 2048u) << o.reply.substr(0, 300);
    EXPECT_NE(o.reply.find(r.replied), std::string::npos) << o.reply.substr(0, 300);
    if (o.broadcast) EXPECT_EQ(o.broadcasts, std::vector<std::string>{o.reply});
  }
  boost::filesystem::remove(script_file);
}

}  // namespace

// The option snapshot routes over HTTP: the content-type gate, the writes with and without the
// machine's reload, the selection, their error replies, and what a run in progress or a client
// that leaves mid-body does to them.
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/machine_info.h"
#include "core/machine_changed_signal.h"
#include "json_api_fixture.h"
#include "options/options.h"
#include "options/options_json.h"

using namespace json_api_test;

namespace {

// The raw literal keeps its double quotes, so the refused body is itself a JSON string and not an
// object like the other error replies. Tests compare it byte for byte.
const std::string kGateRefusal = R"("I only accept: Content-Type: application/json")";
// The same text is expected twice when a run holds the engine: as the reply to the host and as the
// one broadcast.
const std::string kBusy = R"({"code":1,"error":{"info":"Machine is busy."}})";

// Fixture for the option routes. The server's thread runs the reload hook and the signal's slot,
// which append to `events` in the order they happen, while the test's thread reads copies.
// `listener` hears what the server broadcasts, and the `/t/` routes let a test act at a known
// point in the middle of a request.
class JsonApiOptions : public json_api {
 protected:
  // Hooks and routes are in place before `start()`, and the listener comes after it because it
  // connects to the running server's port.
  void SetUp() override {
    changed = machine_changed_signal.connect([this] {
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back("changed");
    });
    // The base class counts a reload before it calls this hook, so `reloads` stays right when a
    // test replaces the hook or clears it with `nullptr`.
    on_reload([this] {
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back("reload");
    });
    // The real body routes under paths of the tests, where a test sees what the server does
    // with them: the headers taken, the client gone.
    auto watched = [this](void (*handler)(am_response*, am_request*)) {
      // `handler` is captured by value because the lambda outlives the call to `watched`. The real
      // handler runs first, so an open `headers_taken` means it has returned, with the body
      // possibly still on its way.
      return route_handler([this, handler](am_response* res, am_request* req) {
        handler(res, req);
        headers_taken.open();
        // A response that the handler has already ended gets no abort callback. For a pending one
        // the callback calls `json_api_on_aborted()` itself and then counts, so a test can wait
        // for the abort.
        if (!res->ended())
          res->on_aborted([this] {
            json_api_on_aborted();
            ++aborts;
          });
      });
    };
    route("/t/options", std::nullopt, watched(&other_options_post));
    route("/t/options_s", std::nullopt, watched(&other_options_s_post));
    route("/t/options_with", std::nullopt, watched(&other_options_with));
    start();
    listener = std::make_unique<api_test::ws_client>(port);
    ASSERT_TRUE(hears_broadcast(*listener));
  }
  // Closes the client while the server still runs; the base destructor ends the servers later.
  void TearDown() override { listener.reset(); }

  // What "broadcast" carried since the last call.
  std::vector<std::string> broadcasts() { return broadcasts_heard(*listener); }

  // Returns a copy made under the lock, so a comparison never reads the vector while the server's
  // thread appends to it.
  std::vector<std::string> seen_events() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }

  // Reads the options at the time of the call, so compare it with a reply only while nothing has
  // changed them since.
  static std::string snapshot() { return json_compact(options_to_json()); }

  std::unique_ptr<api_test::ws_client> listener;
  gate headers_taken;
  std::atomic<int> aborts{0};
  boost::signals2::scoped_connection changed;
  std::mutex mutex;
  std::vector<std::string> events;
};

TEST_F(JsonApiOptions, GateTakesOnlyTheJsonMediaTypeAsSent) {
  struct row {
    std::string type;
    bool accepted;
  };
  // The match is case-sensitive and lets parameters follow the type. The empty type makes
  // `post_json` send no Content-Type header at all.
  const std::vector<row> rows = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/json", false},
      {"text/plain", false},
      {"", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.type);
    // Put back for each row: 0.5 afterwards means the write was applied, 1.0 that the gate stopped
    // it.
    options_set_multipick_tolerance_x(1.0);
    const auto reply = post_json("/options_s", R"({"multipick_tolerance_x":"0.5"})", r.type);
    if (r.accepted) {
      EXPECT_EQ(reply.status, 200);
      EXPECT_DOUBLE_EQ(options_get_multipick_tolerance_x(), 0.5);
      EXPECT_EQ(reply.body, snapshot());
    } else {
      EXPECT_EQ(reply.status, 501);
      EXPECT_EQ(reply.reason, "Internal error.");
      EXPECT_EQ(reply.body, kGateRefusal);
      EXPECT_EQ(reply.header("Content-Type"), "application/json");
      EXPECT_DOUBLE_EQ(options_get_multipick_tolerance_x(), 1.0);
    }
    // Holds for refused rows too: the gate's refusal goes to the sender alone, unlike the errors
    // raised behind it.
    EXPECT_TRUE(broadcasts().empty());
  }
}

TEST_F(JsonApiOptions, WriteWithoutReloadAppliesRefusesAndReports) {
  struct row {
    const char* what;
    std::string body;
    int status;
    std::function<void(const std::string& reply)> check;
  };
  // Starts at 0 so that the 1 written by the bounds row can be told from the value before it.
  options_set_machine_speed(0);
  const std::vector<row> rows = {
      {"a value", R"({"multipick_tolerance_x":"0.5"})", 200,
       [](const std::string& reply) {
         EXPECT_DOUBLE_EQ(options_get_multipick_tolerance_x(), 0.5);
         // The snapshot prints two decimals, so "0.5" comes back as "0.50".
         EXPECT_EQ(parse_json(reply)["multipick_tolerance_x"].asString(), "0.50");
       }},
      {"no option named", R"({"nosuch":1})", 200, [](const std::string& reply) { EXPECT_EQ(reply, snapshot()); }},
      {"not an object", "[1,2]", 501,
       [](const std::string& reply) {
         const Json::Value v = parse_json(reply);
         EXPECT_EQ(v["error"].asString(), "error");
         EXPECT_FALSE(v["info"].asString().empty());
       }},
      {"refused by its bounds; earlier ones stay", R"({"io_tray_rows":"0","machine_speed":"1"})", 501,
       [](const std::string& reply) {
         EXPECT_EQ(reply, R"({"code":1,"error":{"info":"bad arguments."}})");
         // A refused write is not rolled back. The speed is applied although `io_tray_rows` stands
         // before it in the body, so the body's order does not decide which options are written
         // before the failure.
         EXPECT_EQ(options_get_machine_speed(), 1);
         EXPECT_EQ(options_get_io_tray_rows(), 20);
       }},
      {"not JSON", "{", 501,
       [](const std::string& reply) {
         EXPECT_EQ(parse_json(reply)["error"].asString(), "error");
         EXPECT_EQ(parse_json(reply)["info"].asString().rfind("bad json: ", 0), 0u) << reply;
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const auto reply = post_json("/options_s", r.body);
    EXPECT_EQ(reply.status, r.status);
    r.check(reply.body);
    // Read once per row, which also empties the listener for the next one.
    const auto sent = broadcasts();
    if (r.status == 200) {
      EXPECT_TRUE(sent.empty());
    } else {
      EXPECT_EQ(sent, std::vector<std::string>{reply.body});
    }
  }
  EXPECT_TRUE(logged(5, "bad json: {"));
  EXPECT_DOUBLE_EQ(options_get_multipick_tolerance_x(), 0.5);
  EXPECT_EQ(reloads.load(), 0);
}

TEST_F(JsonApiOptions, WriteWithoutReloadIsTakenDuringARun) {
  // The constructor returns only once the body is parked on the engine thread, so the request
  // surely meets a run in progress.
  parked_run run;
  const auto reply = post_json("/options_s", R"({"multipick_tolerance_y":"0.25"})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_DOUBLE_EQ(options_get_multipick_tolerance_y(), 0.25);
}

TEST_F(JsonApiOptions, WriteWithReloadAppliesReloadsSignalsThenAnswers) {
  // Replaces the hook from `SetUp`, so it has to record "reload" itself.
  on_reload([this] {
    {
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back("reload");
    }
    options_set_multipick_tolerance_y(0.75);  // what the rebuilt machine shows
  });
  const auto reply = post_json("/options", R"({"multipick_tolerance_x":"0.5"})");
  ASSERT_EQ(reply.status, 200);
  EXPECT_DOUBLE_EQ(options_get_multipick_tolerance_x(), 0.5);
  EXPECT_EQ(seen_events(), (std::vector<std::string>{"reload", "changed"}));
  // The hook wrote 0.75 during the reload, so finding it in the reply shows that the snapshot is
  // taken after the reload, not before.
  EXPECT_EQ(parse_json(reply.body)["multipick_tolerance_y"].asString(), "0.75");
  EXPECT_EQ(reply.body, snapshot());
  EXPECT_TRUE(logged(0, as_one_line("\n" + as_quoted(reply.body) + "\n\n")));
  EXPECT_FALSE(logged(1, "\n" + as_quoted(reply.body) + "\n\n"));
  // An empty body applies nothing and still reloads.
  const auto empty = post_json("/options", "");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, snapshot());
  EXPECT_EQ(reloads.load(), 2);
  EXPECT_TRUE(broadcasts().empty());
}

TEST_F(JsonApiOptions, WriteWithReloadRefusesWhileARunHoldsTheEngine) {
  parked_run run;
  const auto busy = post_json("/options", R"({"multipick_tolerance_x":"0.5"})");
  EXPECT_EQ(busy.status, 501);
  EXPECT_EQ(busy.body, kBusy);
  EXPECT_EQ(broadcasts(), std::vector<std::string>{kBusy});
  // The gate comes first.
  const auto text = post_json("/options", R"({"multipick_tolerance_x":"0.5"})", "text/plain");
  EXPECT_EQ(text.status, 501);
  EXPECT_EQ(text.body, kGateRefusal);
  EXPECT_TRUE(broadcasts().empty());
  // 1.0 is the value the test started with, as nothing here sets it.
  EXPECT_DOUBLE_EQ(options_get_multipick_tolerance_x(), 1.0);
  EXPECT_EQ(reloads.load(), 0);
  EXPECT_TRUE(seen_events().empty());
}

TEST_F(JsonApiOptions, ARunStartedWhileTheBodyComesInKeepsTheOptionsAndTheMachine) {
  const std::string body = R"({"multipick_tolerance_x":"0.5"})";
  loopback_connection c(port);
  // Announces all 31 bytes of the body but sends the first 5, so the handler is left waiting for
  // the rest.
  c.send("POST /t/options HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 5));
  // Without this wait the run could start before the headers are handled, and the test would no
  // longer cover a run that begins between headers and body. A busy check made only at the headers
  // would let this write through.
  ASSERT_TRUE(headers_taken.wait());
  parked_run run;
  c.send(body.substr(5));
  std::string text = c.read();
  const raw_reply reply = take_reply(text);
  EXPECT_EQ(reply.status_line, "HTTP/1.1 501 Internal error.");
  EXPECT_EQ(reply.body, kBusy);
  EXPECT_EQ(broadcasts(), std::vector<std::string>{kBusy});
  EXPECT_DOUBLE_EQ(options_get_multipick_tolerance_x(), 1.0);
  EXPECT_EQ(reloads.load(), 0);
}

TEST_F(JsonApiOptions, WriteWithReloadFailuresApplyNothingMoreAndSendNoSignal) {
  // A reload that fails: the options applied stay, the failure is the reply.
  on_reload([] { BOTEX_THROW(BE_DEVICE, botex_info_json("no machine")); });
  // The throwing hook records no event, so the empty list below shows that the changed signal was
  // not sent.
  const auto failed = post_json("/options", R"({"multipick_tolerance_x":"0.5"})");
  EXPECT_EQ(failed.status, 501);
  EXPECT_EQ(failed.body, R"({"code":9,"error":{"info":"no machine"}})");
  EXPECT_EQ(broadcasts(), std::vector<std::string>{failed.body});
  EXPECT_TRUE(logged(4, as_one_line("\n" + as_quoted(failed.body) + "\n\n")));
  EXPECT_DOUBLE_EQ(options_get_multipick_tolerance_x(), 0.5);
  EXPECT_TRUE(seen_events().empty());
  // The engine was given back on the failure.
  EXPECT_FALSE(qubel_busy_p());

  // A body that is not JSON: nothing applied, no reload.
  on_reload(nullptr);
  // Drops the records of the failed reload, so the log check below sees only the second request.
  log.clear();
  // The closing brace is missing. The value 0.7 differs from the 0.5 already stored, so a partial
  // write would show.
  const auto bad = post_json("/options", R"({"multipick_tolerance_x":"0.7")");
  EXPECT_EQ(bad.status, 501);
  EXPECT_EQ(parse_json(bad.body)["info"].asString().rfind("bad json: ", 0), 0u) << bad.body;
  EXPECT_TRUE(logged(5, "bad json: {\"multipick_tolerance_x\":\"0.7\""));
  EXPECT_EQ(broadcasts(), std::vector<std::string>{bad.body});
  EXPECT_DOUBLE_EQ(options_get_multipick_tolerance_x(), 0.5);
  // The one reload is that of the first request; a second would be counted even with the hook
  // cleared.
  EXPECT_EQ(reloads.load(), 1);
}

TEST_F(JsonApiOptions, SelectionAnswersTheNamedBlocks) {
  Json::Value blocks(Json::objectValue);
  blocks["config"] = conf_to_json();
  blocks["machine_info"] = machine_info_json();
  // An unknown name is skipped without an error. The order of names does not matter either, since
  // a JSON object is written with its keys sorted.
  const auto r = post_json("/options_with", R"(["machine_info","config","nosuch"])");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, json_compact(blocks));
  // GET with a body behaves as the POST.
  EXPECT_EQ(post_json("/options_with", R"(["machine_info","config"])", "application/json", "GET").body, r.body);

  // An empty body is logged as bad JSON yet answered with 200 and an empty object, and nothing is
  // broadcast.
  const auto empty = post_json("/options_with", "");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "{}");
  EXPECT_TRUE(logged(5, "bad json: "));
  EXPECT_TRUE(broadcasts().empty());

  // A forced job quantity comes first, whatever is named. The configuration is changed while
  // no server runs, as the boot loads it before the server starts.
  listener.reset();
  // The listener is not connected again after the restart, so `broadcasts()` must not be called
  // from here on.
  am_servers_end();
  machine_conf.force_job_qty = 3;
  start();
  // Taken again because the configuration block has to reflect the changed quantity.
  blocks["config"] = conf_to_json();
  blocks["force_job_qty"] = 3;
  EXPECT_EQ(post_json("/options_with", R"(["machine_info","config"])").body, json_compact(blocks));
  EXPECT_EQ(post_json("/options_with", "").body, R"({"force_job_qty":3})");
}

TEST_F(JsonApiOptions, SelectionOfAnObjectFailsWithTheLibrarysMessage) {
  std::string message;
  try {
    // The expected text comes from the same function called in-process, so the test does not
    // depend on the library's wording.
    options_with_json(parse_json(R"({"a":1})"));
  } catch (const std::exception& e) {
    message = e.what();
  }
  // Stops the test if the direct call did not throw, as there would be no message to compare.
  ASSERT_FALSE(message.empty());
  const auto r = post_json("/options_with", R"({"a":1})");
  EXPECT_EQ(r.status, 501);
  Json::Value error(Json::objectValue);
  error["error"] = "error";
  error["info"] = message;
  EXPECT_EQ(r.body, json_compact(error));
  EXPECT_EQ(broadcasts(), std::vector<std::string>{r.body});
}

TEST_F(JsonApiOptions, AClientLeavingMidBodyChangesNothing) {
  const std::string body = R"({"multipick_tolerance_x":"0.5"})";
  int expected = 0;
  for (const std::string path : {"/t/options", "/t/options_s", "/t/options_with"}) {
    SCOPED_TRACE(path);
    loopback_connection c(port);
    // Holds back the last two bytes, the closing quote and brace, so the body is never complete
    // when the client leaves.
    c.send("POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, body.size() - 2));
    ASSERT_TRUE(greets());
    c.reset();
    // The server notices the reset on its own thread, so the test waits for the count, which grows
    // by one for each path, before it goes on.
    ASSERT_TRUE(eventually([&] { return aborts.load() == expected + 1; }));
    ++expected;
  }
  EXPECT_DOUBLE_EQ(options_get_multipick_tolerance_x(), 1.0);
  EXPECT_EQ(reloads.load(), 0);
  EXPECT_TRUE(seen_events().empty());
  EXPECT_TRUE(broadcasts().empty());
}

}  // namespace

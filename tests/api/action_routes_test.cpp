// The action routes over HTTP: the busy check of every route made from the list, the rule that
// accepts or refuses a form body, the collector and its error replies, the fields handed to the
// entry in the row's order, the busy check again at the last piece, the body bound, malformed
// bodies, many clients at once and a restart. Tests drive the route side through a list of
// their own whose entries record what they get.
#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// The mocking library has an ACTION of its own: kept aside while the list is expanded.
#pragma push_macro("ACTION")
#undef ACTION
#include "api/am_list_handlers.h"
#undef ACTION
#pragma pop_macro("ACTION")
#include "api/am_routes.h"
#include "api/def_action_api.h"
#include "api/def_action_routes.h"
#include "config/config.h"
#include "core/botex.h"
#include "core/display_signal.h"
#include "core/sleep.h"
#include "core/view_signal.h"
#include "json_api_fixture.h"
#include "support/api/api_clients.h"
#include "support/curl_environment.h"

namespace action_routes_test {

using opt = std::optional<std::string>;

// Guards recorded. The entries append while the server handles a request, and the test reads from
// its own thread.
std::mutex recorded_mutex;
std::vector<std::vector<opt>> recorded;

// Takes the fields by value and moves them in, so the lock covers only the append.
void record_call(std::vector<opt> fields) {
  std::lock_guard<std::mutex> lock(recorded_mutex);
  recorded.push_back(std::move(fields));
}
// Hands out a copy made under the lock, so a test can compare it without holding the mutex.
std::vector<std::vector<opt>> recorded_calls() {
  std::lock_guard<std::mutex> lock(recorded_mutex);
  return recorded;
}

// Records its arguments in parameter order z, nozzles, n, x, so a swap between columns and
// parameters shows as a different vector. An absent field is recorded as nullopt and an empty one
// as "", which keeps the two apart.
std::string api_action_rec_fields(const opt& z, const opt& nozzles, const opt& n, const opt& x) {
  record_call({z, nozzles, n, x});
  return make_ack_payload({true, 0});
}
// Throws a plain int, which no handler for std::exception catches.
// CollectorTurnsEachKindOfFailureIntoAnErrorReply expects the general "some error happened." text
// for it.
std::string api_action_rec_throw_int(const opt&) { throw 7; }
// Both checks come before record_call, so a call refused for either field leaves recorded
// untouched. With both missing, first is the one named.
std::string api_action_rec_two_needed(const opt& first, const opt& second) {
  if (!first) BOTEX_THROW(BE_GENERIC, botex_info_json("need first."));
  if (!second) BOTEX_THROW(BE_GENERIC, botex_info_json("need second."));
  record_call({first, second});
  return make_ack_payload({true, 0});
}

// Where the held action and the started run wait, set by the test that uses them.
struct held_gates {
  // The entry opens entered and then waits at release; the test waits at entered and then opens
  // release. Between the two the test knows that the entry is inside and stays there.
  gate entered, release;
};
// Points at gates that live on a test's stack. It has to be stored before a post reaches rec_held,
// rec_peek or rec_start, because those entries dereference it at once.
std::atomic<held_gates*> held{nullptr};

// Opens entered before it waits: the test opens release only after it has passed entered, so the
// other order would leave both sides waiting for each other.
std::string api_action_rec_held() {
  held.load()->entered.open();
  held.load()->release.pass();
  return make_ack_payload({true, 0});
}
// An action that only reads, held at the same gates.
std::string api_action_rec_peek() { return api_action_rec_held(); }
// A start action: its run waits at the gates.
std::string api_action_rec_start() {
  // Read once here and captured by value, so the run keeps its own gates even if held is pointed
  // elsewhere while it is parked.
  held_gates* gates = held.load();
  // The payload is whether the run was started, not how it ended: the reply goes out while the run
  // still waits at its gate.
  return make_ack_payload({engine_test::start("rec_start", [gates] {
                             gates->entered.open();
                             gates->release.pass();
                           }),
                           0});
}

#pragma push_macro("ACTION")
#undef ACTION
// The test list is expanded twice. Here each row becomes a route; below, each row becomes an entry
// of test_rows. One source for both keeps the line numbers that the log checks use in step with
// the routes.
#define ACTION(...) DEF_ACTION_ROUTE(__VA_ARGS__)
#include "def_action_test_list"
#undef ACTION
#pragma pop_macro("ACTION")

// The line of each row of the test list.
const std::map<std::string, int> test_rows = {
#pragma push_macro("ACTION")
#undef ACTION
#define ACTION(name, ...) {#name, __LINE__},
#include "def_action_test_list"
#undef ACTION
#pragma pop_macro("ACTION")
};

// Finds the line of a row in the real list, which the log gives as the site of a busy refusal. An
// unknown name fails the test and returns 0, so the caller goes on without a crash.
int list_line(const std::string& name) {
  for (const auto& row : def_action_api_rows())
    if (row.name == name) return row.line;
  ADD_FAILURE() << "no row " << name;
  return 0;
}

using fields_t = std::vector<std::pair<std::string, std::string>>;

// The boundary B has to match the first argument of form_data_body wherever this type is sent, or
// the parts are not found in the body.
const std::string kFormType = "multipart/form-data; boundary=B";
const std::string kTrue = R"({"ack":0,"payload":true})";
const std::string kNull = R"({"ack":0,"payload":null})";
// Errors raised with botex_info_json have this shape, a code and a nested info. Standard
// exceptions come back flat, as {"error":"error","info":...}, and kOnly is bare text.
const std::string kBusy = R"({"code":1,"error":{"info":"Machine is busy."}})";
const std::string kOnly = "multipart/form-data; only";
const std::string kNeedView = R"({"code":1,"error":{"info":"need view."}})";

std::string action(const std::string& name) { return std::string(am_action_prefix) + "/" + name; }

// A POST written byte for byte; `extra` holds whole header lines.
std::string post_bytes(const std::string& path, const std::string& extra, const std::string& body,
                       bool length = true) {
  // The chunked row passes length as false, since its extra lines carry Transfer-Encoding in place
  // of a Content-Length.
  return request_bytes("POST", path, extra, body, length);
}

// Runs the server with the tests' own routes beside the real ones. Effects are seen from three
// sides: the recorded calls, the view and display signals caught by slots, and the broadcasts
// heard by a websocket client.
class ActionRoutes : public json_api_test::json_api {
 protected:
  void SetUp() override {
    {
      // recorded belongs to the namespace and outlives each fixture, so calls left by an earlier
      // test have to go first.
      std::lock_guard<std::mutex> lock(recorded_mutex);
      recorded.clear();
    }
    // The slot runs on the thread that emits the signal, which for an action is not the test's
    // thread, hence the lock.
    views_c = view_signal.connect([this](int32_t v) {
      std::lock_guard<std::mutex> lock(signals_mutex);
      views.push_back(v);
    });
    displays_c = display_signal.connect([this](const std::string& s) {
      std::lock_guard<std::mutex> lock(signals_mutex);
      displays.push_back(s);
    });
    // The rows of the test list get paths under /t/, apart from the action prefix, so they cannot
    // collide with a real action.
    route("/t/rec_fields", std::nullopt, route_handler(&mg_post_rec_fields_action));
    route("/t/rec_throw_int", std::nullopt, route_handler(&mg_post_rec_throw_int_action));
    route("/t/rec_two_needed", std::nullopt, route_handler(&mg_post_rec_two_needed_action));
    route("/t/rec_held", std::nullopt, route_handler(&mg_post_rec_held_action));
    route("/t/rec_start", std::nullopt, route_handler(&mg_post_rec_start_action));
    route("/t/rec_peek", std::nullopt, route_handler(&mg_post_rec_peek_action));
    // The real route under a path of the tests, where a test sees its headers taken.
    route("/t/machine_display", std::nullopt, route_handler([this](am_response* res, am_request* req) {
            // The gate opens only once the handler has returned. A test that has passed
            // headers_taken therefore knows that the busy check made at the headers is already
            // behind it.
            mg_post_machine_display_action(res, req);
            headers_taken.open();
          }));
    start();
    listener = std::make_unique<api_test::ws_client>(port);
    // Shows that the listener really receives before the test body begins. Without it, an expected
    // broadcast could be missed, and an empty list would prove nothing.
    ASSERT_TRUE(hears_broadcast(*listener));
  }
  void TearDown() override {
    listener.reset();
    // Ended before the signal records go: no request of the server outlives them.
    am_servers_end();
  }

  // Gives what came in since the last call, so a test that loops over rows can expect exactly one
  // row's broadcasts each time.
  std::vector<std::string> broadcasts() { return broadcasts_heard(*listener); }
  std::vector<int32_t> seen_views() {
    std::lock_guard<std::mutex> lock(signals_mutex);
    return views;
  }
  std::vector<std::string> seen_displays() {
    std::lock_guard<std::mutex> lock(signals_mutex);
    return displays;
  }
  // An empty type leaves the Content-Type header out altogether, which differs from sending it
  // with an empty value.
  raw_reply post_form_raw(const std::string& path, const std::string& type, const std::string& body) {
    return exchange_one(post_bytes(path, type.empty() ? "" : "Content-Type: " + type + "\r\n", body));
  }
  // Builds the start of a log record as the log writes it: site("def_action_api", 12) gives
  // "def_action_api":12 followed by space, dash, space, with the quotes included.
  static std::string site(const std::string& file, int line) { return "\"" + file + "\":" + std::to_string(line) + " - "; }

  // Held by pointer so that a test can drop it early, as the restart test does before it stops the
  // server.
  std::unique_ptr<api_test::ws_client> listener;
  gate headers_taken;
  // Members are destroyed in reverse order, so the vectors and the mutex below go before these
  // connections do. A signal emitted in between would reach destroyed members, so TearDown has to
  // end the server first.
  boost::signals2::scoped_connection views_c, displays_c;
  std::mutex signals_mutex;
  std::vector<int32_t> views;
  std::vector<std::string> displays;
};

// Sends one form under different headers to pin down which requests get through to the entry,
// which are refused before it, and what each outcome leaves behind in signals, log and broadcasts.
TEST_F(ActionRoutes, AcceptRuleOnSwitchView) {
  const std::string body = api_test::form_data_body("B", {{"view", "7"}});
  struct row {
    const char* what;
    std::string extra;  // header lines
    std::string body;
    bool chunked;
    std::string status_line;
    std::string reply;
  };
  const std::string refused = "HTTP/1.1 501 Internal error.";
  // The match is exact: the space after the semicolon may be missing, but not the semicolon, and
  // the case must agree. A request with no type and length 0 passes the rule and reaches the
  // entry, which then asks for view. A chunked one with no type is refused as a body of the wrong
  // kind. Its chunk header 6 is the length of view=7.
  const std::vector<row> rows = {
      {"form type", "Content-Type: multipart/form-data; boundary=B\r\n", body, false, "HTTP/1.1 200 OK", kTrue},
      {"no space", "Content-Type: multipart/form-data;boundary=B\r\n", body, false, "HTTP/1.1 200 OK", kTrue},
      {"no semicolon", "Content-Type: multipart/form-data\r\n", body, false, refused, kOnly},
      {"other case", "Content-Type: Multipart/Form-Data; boundary=B\r\n", body, false, refused, kOnly},
      {"plain text", "Content-Type: text/plain\r\n", body, false, refused, kOnly},
      {"url-encoded", "Content-Type: application/x-www-form-urlencoded\r\n", "view=7", false, refused, kOnly},
      {"no type, length 0", "", "", false, refused, kNeedView},
      {"no type, chunked", "Transfer-Encoding: chunked\r\n", "6\r\nview=7\r\n0\r\n\r\n", true, refused, kOnly},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    log.clear();
    const raw_reply reply = exchange_one(post_bytes(action("switch_view"), r.extra, r.body, !r.chunked));
    expect_json_reply(reply, r.status_line, r.reply);
    const bool ran = r.reply == kTrue;
    EXPECT_EQ(seen_views(), ran ? std::vector<int32_t>{7} : std::vector<int32_t>{});
    // Only an error raised by the entry is broadcast. A refusal by the accept rule goes back to
    // the caller and to the log, but the listener hears nothing.
    EXPECT_EQ(broadcasts(), r.reply == kNeedView ? std::vector<std::string>{kNeedView} : std::vector<std::string>{});
    if (r.reply == kOnly) EXPECT_TRUE(logged(1, as_one_line("\n" + as_quoted(kOnly) + "\n\n")));
    // Taken after the calls to seen_views() above, which lock the same mutex. It is not recursive,
    // so holding it earlier would deadlock.
    std::lock_guard<std::mutex> lock(signals_mutex);
    views.clear();
  }
  // As the command-line client's library sends a form.
  const auto curl = api_test::post_form(port, action("switch_view"), {{"view", "7"}});
  EXPECT_EQ(curl.status, 200);
  EXPECT_EQ(curl.body, kTrue);
  // A single 7, because each pass of the loop cleared views at its end.
  EXPECT_EQ(seen_views(), std::vector<int32_t>{7});
}

// Posts to every row of the real list while a run is parked in the engine. Rows with columns must
// refuse as busy; the others answer n/a, which shows that the busy check belongs to the routes
// made from columns.
TEST_F(ActionRoutes, WhileARunHoldsTheEngineEveryRowWithColumnsRefusesAndTheOthersStayInterim) {
  json_api_test::parked_run run;
  const std::string refused = "HTTP/1.1 501 Internal error.";
  for (const auto& row : def_action_api_columns()) {
    SCOPED_TRACE(row.name);
    log.clear();
    fields_t fields;
    // The value 1 is only a filler. The refusal comes before the entry, so it does not matter
    // whether the field would accept it.
    for (const auto& f : row.fields) fields.emplace_back(f, "1");
    const raw_reply reply = row.fields.empty() ? post_form_raw(action(row.name), "", "")
                                               : post_form_raw(action(row.name), kFormType, api_test::form_data_body("B", fields));
    const std::string expected = row.has_columns ? kBusy : R"({"code":1,"error":{"info":"n/a"}})";
    expect_json_reply(reply, refused, expected);
    // Unlike a refusal by the accept rule, both the busy error and the n/a error are broadcast,
    // and exactly once.
    EXPECT_EQ(broadcasts(), std::vector<std::string>{expected});
    if (row.has_columns) {
      EXPECT_TRUE(log.contains(site("def_action_api", list_line(row.name)) + "BRAVE [BOT_ERROR::BE_GENERIC] "));
      // Served for POST only.
      EXPECT_EQ(api_test::http_request(port, "GET", action(row.name)).status, 404);
    }
  }
  // The loop also posted to switch_view and machine_display, so empty lists show that no refused
  // request got as far as its entry.
  EXPECT_TRUE(seen_views().empty());
  EXPECT_TRUE(seen_displays().empty());
  // Headers that announce a body never sent: the refusal still comes.
  for (const char* name : {"switch_view", "brave_info"}) {
    SCOPED_TRACE(name);
    loopback_connection c(port);
    // Announces 100 bytes and sends none. A route that checked only after the whole body would not
    // answer here, so the reply proves a check at the headers, both for a route with fields and
    // for one without.
    c.send("POST " + action(name) + " HTTP/1.1\r\nHost: x\r\nContent-Type: " + kFormType + "\r\nContent-Length: 100\r\n\r\n");
    std::string text = c.read(kBusy);
    expect_json_reply(take_reply(text), refused, kBusy);
  }
}

TEST_F(ActionRoutes, FieldLessRoutesIgnoreAnyBodyAndTheConnectionGoesOn) {
  // One client serves every request, so the GET that follows each post also shows that the ignored
  // body was consumed and not read as the start of the next request.
  api_test::http_client client(port);
  const std::vector<std::vector<std::pair<std::string, std::string>>> header_sets = {
      {}, {{"Content-Type", "text/plain"}}, {{"Content-Type", kFormType}}, {{"Content-Type", "application/json"}}};
  for (const char* name : {"brave_info", "config_validate"}) {
    for (const auto& headers : header_sets) {
      SCOPED_TRACE(std::string(name) + " " + (headers.empty() ? "" : headers[0].second));
      // The body is a valid switch_view form under four different type headers. None of them may
      // change the reply, and no view may be switched.
      const auto reply = client.request("POST", action(name), api_test::form_data_body("B", {{"view", "7"}}), headers);
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.body, kNull);
      const auto next = client.request("GET", "/hello");
      EXPECT_EQ(next.status, 200);
      EXPECT_EQ(next.body, "Hello World!");
    }
  }
  EXPECT_TRUE(seen_views().empty());
}

TEST_F(ActionRoutes, ABodyInPiecesRunsOnceAfterTheLastAndAClientGoneMidBodyGetsNothing) {
  const std::string body = api_test::form_data_body("B", {{"what", "three pieces"}});
  // Written by hand because the body goes out in parts: Content-Length already states the full
  // size while the first piece carries 10 bytes of it.
  const std::string head = "POST " + action("machine_display") + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: " +
                           kFormType + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  {
    loopback_connection c(port);
    // Sends bytes 0 to 9, then 10 to 29, then the rest, with a pause between so that they arrive
    // apart.
    c.send_in_pieces({head + body.substr(0, 10), body.substr(10, 20), body.substr(30)}, scaled(std::chrono::milliseconds(50)));
    std::string text = c.read();
    expect_json_reply(take_reply(text), "HTTP/1.1 200 OK", kTrue);
  }
  // The intact text shows that the pieces were joined in order, and the single element shows that
  // the entry did not run once per piece.
  EXPECT_EQ(seen_displays(), std::vector<std::string>{"three pieces"});
  {
    loopback_connection c(port);
    c.send(post_bytes("/t/machine_display", "Content-Type: " + kFormType + "\r\n", body).substr(0, head.size() + 20));
    // Makes sure the handler has taken the request before the connection goes out of scope with
    // the body unfinished. The first half used the real path, so this gate was still closed.
    ASSERT_TRUE(headers_taken.wait());
  }
  EXPECT_TRUE(greets());
  // Still only the display from the first half: the broken request neither ran the entry nor sent
  // an error to the listener.
  EXPECT_EQ(seen_displays(), std::vector<std::string>{"three pieces"});
  EXPECT_TRUE(broadcasts().empty());
}

// Covers three kinds of throw: the project's own exception carrying JSON, a standard exception
// from a failed number parse, and an int that is no exception object. Each must come back as a 501
// and be logged and broadcast with the same text.
TEST_F(ActionRoutes, CollectorTurnsEachKindOfFailureIntoAnErrorReply) {
  struct row {
    std::string path;
    fields_t fields;
    std::string reply;
  };
  const std::vector<row> rows = {
      {action("switch_view"), {{"other", "7"}}, kNeedView},
      {action("switch_view"), {{"view", "abc"}}, R"({"error":"error","info":"invalid stoi argument"})"},
      {"/t/rec_throw_int", {{"z", "1"}}, R"({"error":"error","info":"some error happened."})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.reply);
    log.clear();
    expect_json_reply(post_form_raw(r.path, kFormType, api_test::form_data_body("B", r.fields)), "HTTP/1.1 501 Internal error.", r.reply);
    EXPECT_TRUE(logged(4, as_one_line("\n" + as_quoted(r.reply) + "\n\n")));
    EXPECT_EQ(broadcasts(), std::vector<std::string>{r.reply});
  }
  EXPECT_TRUE(seen_views().empty());
}

// Sends fields in an order unlike the row's and checks what the entry was given, then posts once
// more while a run holds the engine.
TEST_F(ActionRoutes, FieldsReachTheEntryInTheRowsOrder) {
  struct row {
    const char* what;
    fields_t sent;
    std::vector<opt> got;
  };
  // In the first row x is sent first yet arrives last. In the second, Z does not match z, so z is
  // absent; n was not sent and is absent too; x was sent empty and arrives as an empty string. The
  // nozzles text is passed on unparsed.
  const std::vector<row> rows = {
      {"reverse order", {{"x", "5"}, {"n", "3"}, {"nozzles", "[0,2]"}, {"z", "1"}}, {"1", "[0,2]", "3", "5"}},
      {"empty, absent, other case", {{"x", ""}, {"Z", "9"}, {"nozzles", "[]"}}, {std::nullopt, "[]", std::nullopt, ""}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    log.clear();
    {
      // Cleared for each row, so the comparison below also shows that the entry ran exactly once
      // for this request.
      std::lock_guard<std::mutex> lock(recorded_mutex);
      recorded.clear();
    }
    expect_json_reply(post_form_raw("/t/rec_fields", kFormType, api_test::form_data_body("B", r.sent)), "HTTP/1.1 200 OK", kTrue);
    EXPECT_EQ(recorded_calls(), std::vector<std::vector<opt>>{r.got});
    // The reply's record names the row's line.
    EXPECT_TRUE(logged(1, site("def_action_test_list", test_rows.at("rec_fields"))));
    EXPECT_TRUE(logged(1, as_one_line("\n" + as_quoted(kTrue) + "\n\n")));
  }
  // From here to the end of the test the engine is held, so the same route has to refuse, and its
  // log record must name the row in the test list.
  json_api_test::parked_run run;
  log.clear();
  expect_json_reply(post_form_raw("/t/rec_fields", kFormType, api_test::form_data_body("B", {{"z", "1"}})), "HTTP/1.1 501 Internal error.", kBusy);
  EXPECT_TRUE(logged(4, site("def_action_test_list", test_rows.at("rec_fields")) + "BRAVE [BOT_ERROR::BE_GENERIC] "));
}

// The engine is free when the headers come in and held when the body ends, so only a second check
// at the last piece can refuse this request.
TEST_F(ActionRoutes, ARunStartedWhileTheBodyComesInIsRefusedAtTheLastPiece) {
  const std::string bytes = post_bytes("/t/machine_display", "Content-Type: " + kFormType + "\r\n", api_test::form_data_body("B", {{"what", "late"}}));
  loopback_connection c(port);
  // Keeps back the last 20 bytes, so the body is incomplete and the entry cannot run yet.
  c.send(bytes.substr(0, bytes.size() - 20));
  // The order matters: were the run parked before the headers were taken, the first check would
  // refuse and the second would go untested.
  ASSERT_TRUE(headers_taken.wait());
  json_api_test::parked_run run;
  c.send(bytes.substr(bytes.size() - 20));
  std::string text = c.read();
  expect_json_reply(take_reply(text), "HTTP/1.1 501 Internal error.", kBusy);
  EXPECT_EQ(broadcasts(), std::vector<std::string>{kBusy});
  EXPECT_TRUE(seen_displays().empty());
}

// An action holds the machine until its reply: a start asked meanwhile is refused, however it
// comes. A start action's run takes the route's hold over, with no gap another owner could use.
TEST_F(ActionRoutes, AnActionHoldsTheMachineToItsReplyAndAStartActionHandsItToItsRun) {
  held_gates action_gates;
  held.store(&action_gates);
  // Posted from another thread because the reply comes only after release opens, and this thread
  // is the one that opens it.
  auto reply = std::async(std::launch::async, [&] { return post_form_raw("/t/rec_held", "", ""); });
  ASSERT_TRUE(action_gates.entered.wait());
  EXPECT_TRUE(qubel_busy_p());
  // Both ways to the engine are tried while the action is inside its entry, a started run and a
  // direct claim. Each has to fail without waiting.
  EXPECT_FALSE(engine_test::start("during the action", [] {}));
  EXPECT_FALSE(static_cast<bool>(bnw_engine_claim()));
  action_gates.release.open();
  ASSERT_TRUE(ready_within(reply));
  expect_json_reply(reply.get(), "HTTP/1.1 200 OK", kTrue);
  // Checked as soon as the reply is in hand, so the hold must be given back no later than the
  // reply.
  EXPECT_FALSE(qubel_busy_p());

  // A fresh pair is needed: both of the first gates are open by now and would let the run pass
  // straight through.
  held_gates run_gates;
  held.store(&run_gates);
  // The reply arrives with the run still parked, which shows that a start action does not wait for
  // its run.
  expect_json_reply(post_form_raw("/t/rec_start", "", ""), "HTTP/1.1 200 OK", kTrue);
  ASSERT_TRUE(run_gates.entered.wait());
  EXPECT_EQ(bnw_engine_state(), bnw_engine_state_e::running);
  // The route's claim, handed over, gave nothing back: the run holds the engine.
  expect_json_reply(post_form_raw("/t/rec_held", "", ""), "HTTP/1.1 501 Internal error.", kBusy);
  // Opened before bnw_release(), since the run cannot end while it waits at this gate.
  run_gates.release.open();
  bnw_release();
  EXPECT_FALSE(qubel_busy_p());
  held.store(nullptr);
}

// An action that only reads or waits holds nothing while it runs: the machine's own tasks and
// the operator's claim it meanwhile. Asked while the machine is held, it is refused all the same.
TEST_F(ActionRoutes, AnActionThatOnlyReadsOrWaitsLeavesTheMachineFreeYetIsRefusedWhileItIsHeld) {
  // Waits as on a real card, at a gate in place of the clock.
  const std::string mounted = machine_conf.comizoa_mounted;
  // This is shared configuration, so the old value is kept and put back at the end of the test.
  machine_conf.comizoa_mounted = "card";
  held_gates sleeping;
  // Ignores the length asked for and waits at the gate instead, so the 600 s case ends when the
  // test says so.
  sleep_clock_install([&sleeping](std::chrono::nanoseconds) {
    sleeping.entered.open();
    sleeping.release.pass();
  });
  held_gates reading;
  held.store(&reading);
  // Pairs a request with the gates it will stop at, so that one loop can treat a held read and a
  // held sleep alike. The references point to locals of the test, which outlive the array.
  struct in_progress {
    const char* what;
    std::function<raw_reply()> post;
    gate& entered;
    gate& release;
  };
  const in_progress cases[] = {
      {"a read of the list's own kind", [&] { return post_form_raw("/t/rec_peek", "", ""); }, reading.entered,
       reading.release},
      {"thread_sleep",
       [&] { return post_form_raw(action("thread_sleep"), kFormType, api_test::form_data_body("B", {{"duration", "600 s"}})); },
       sleeping.entered, sleeping.release},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto reply = std::async(std::launch::async, c.post);
    ASSERT_TRUE(c.entered.wait());
    // The opposite of what the test above expects of rec_held at the same point: the action is in
    // progress, yet the machine counts as free.
    EXPECT_FALSE(qubel_busy_p());
    {
      // Scoped so that the claim is given back before the action is let go. The claim must
      // succeed, and only it makes the machine busy.
      const bnw_engine_claim claim;
      EXPECT_TRUE(static_cast<bool>(claim));
      EXPECT_TRUE(qubel_busy_p());
    }
    c.release.open();
    ASSERT_TRUE(ready_within(reply));
    expect_json_reply(reply.get(), "HTTP/1.1 200 OK", kTrue);
  }
  // The installed function refers to the local gates, so it is taken out before they go away.
  sleep_clock_install(nullptr);
  {
    // Now the claim comes before the requests. Holding nothing while running does not spare these
    // actions the check on entry.
    const bnw_engine_claim claim;
    ASSERT_TRUE(static_cast<bool>(claim));
    expect_json_reply(post_form_raw("/t/rec_peek", "", ""), "HTTP/1.1 501 Internal error.", kBusy);
    expect_json_reply(post_form_raw(action("thread_sleep"), kFormType, api_test::form_data_body("B", {{"duration", "1 ms"}})),
                      "HTTP/1.1 501 Internal error.", kBusy);
  }
  machine_conf.comizoa_mounted = mounted;
  held.store(nullptr);
}

// A host's wait ends at the quit, answered as a wait that was made, so that the server is free
// for the quit to close it and the machine's release does not wait behind it.
TEST_F(ActionRoutes, TheQuitEndsAHostsWait) {
  // Uses the real clock, unlike the test above: the wait asked for is ten minutes, so a reply in
  // good time can only come from the quit.
  const std::string mounted = machine_conf.comizoa_mounted;
  machine_conf.comizoa_mounted = "card";
  auto reply = std::async(std::launch::async, [&] {
    return post_form_raw(action("thread_sleep"), kFormType, api_test::form_data_body("B", {{"duration", "600 s"}}));
  });
  // The record gives 600 s as 600000 ms. Waiting for it makes sure that the quit arrives during
  // the wait and not before it.
  ASSERT_TRUE(eventually([&] { return log.contains("thread_sleep: waiting 600000 ms."); }));
  quit_stop().request();
  ASSERT_TRUE(ready_within(reply));
  expect_json_reply(reply.get(), "HTTP/1.1 200 OK", kTrue);
  machine_conf.comizoa_mounted = mounted;
}

TEST_F(ActionRoutes, ABodyPastTheLimitIsRefusedAndOneWithinReachesTheEntryWhole) {
  const std::string prefix = "--B\r\nContent-Disposition: form-data; name=\"what\"\r\n\r\n";
  const std::string suffix = "\r\n--B--\r\n";
  // Fills up to exactly one byte past the limit. The prefix is 52 bytes and the suffix 9, so the
  // count of w is body_limit + 1 - 61, that is body_limit - 60.
  const std::string too_long = prefix + std::string(settings.body_limit + 1 - prefix.size() - suffix.size(), 'w') + suffix;
  ASSERT_EQ(too_long.size(), settings.body_limit + 1);
  const raw_reply reply = post_form_raw(action("machine_display"), kFormType, too_long);
  // Refused with its own status and not the 501 of the collector; nothing is shown or broadcast,
  // and the server goes on answering.
  EXPECT_EQ(reply.status_line, "HTTP/1.1 413 Payload Too Large");
  EXPECT_TRUE(seen_displays().empty());
  EXPECT_TRUE(broadcasts().empty());
  EXPECT_TRUE(greets());

  std::string what(900 * 1024, '\0');
  // Stepping by 7 modulo 256 runs through every byte value, NUL, CR and LF included; index 73
  // gives 512, which is 0. Neighbouring bytes differ, so two dashes in a row cannot occur and the
  // text cannot contain its own delimiter.
  for (std::size_t i = 0; i < what.size(); ++i) what[i] = static_cast<char>(i * 7 + 1);
  const auto big = api_test::http_request(port, "POST", action("machine_display"), api_test::form_data_body("Bq0x9", {{"what", what}}),
                                          {{"Content-Type", "multipart/form-data; boundary=Bq0x9"}});
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.body, kTrue);
  const auto shown = seen_displays();
  ASSERT_EQ(shown.size(), 1u);
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of 900 KiB.
  EXPECT_TRUE(shown[0] == what);
}

// Damages a valid form at random 1000 times, then tries a few fixed defects. Whatever comes in,
// the answer must be a success or one of the known errors, and views may change only with a
// success.
TEST_F(ActionRoutes, MalformedBodiesGetAnAnswerAndNeverAHalfDoneAction) {
  const std::string valid = api_test::form_data_body("XyZ", {{"view", "7"}, {"n", "3"}, {"x", "1.5"}});
  const std::string valid_type = "multipart/form-data; boundary=XyZ";
  // Differs from run to run. The trace prints it with a failure, so the same mutants can be made
  // again by putting that number here.
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // Gives an index from 0 to n - 1. Zero is handled apart because n - 1 would wrap round to the
  // largest size.
  auto pick = [&](std::size_t n) { return n == 0 ? std::size_t{0} : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  // Characters that carry meaning in the form syntax or its headers, plus NUL, so that the inserts
  // hit the parser's decisions more often than random bytes would.
  const char inserts[] = {'\r', '\n', '"', ';', '=', ':', '-', '\0'};
  const std::vector<std::string> answers = {kOnly, kNeedView, R"({"error":"error","info":"invalid stoi argument"})",
                                            R"({"error":"error","info":"stoi argument out of range"})"};
  api_test::http_client client(port);
  int ran = 0;
  for (int i = 0; i < 1000; ++i) {
    std::string body = valid, type = valid_type;
    // Makes 1 to 4 edits; the count is drawn once, in the initialiser. About one edit in five goes
    // to the header value and the rest to the body.
    for (std::size_t e = 1 + pick(4); e > 0; --e) {
      std::string& s = pick(5) == 0 ? type : body;
      switch (pick(4)) {
        case 0:
          // The mask is 1 to 255 and so not 0, which means that the chosen byte really changes.
          if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1 + pick(255));
          break;
        case 1:
          if (!s.empty()) s.erase(pick(s.size()), 1);
          break;
        case 2:
          // The position may equal the size, which appends the character.
          s.insert(pick(s.size() + 1), 1, inserts[pick(sizeof inserts)]);
          break;
        default:
          // Cuts to a length from 0 to the present size, so it can empty the string or leave it as
          // it was.
          s.resize(pick(s.size() + 1));
      }
    }
    // A header value cannot carry control bytes on the wire (the server refuses the request).
    for (char& ch : type)
      if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = 'x';
    const auto reply = client.request("POST", action("switch_view"), body, {{"Content-Type", type}});
    ASSERT_TRUE(reply.ok) << "mutant " << i;
    // Success is a legitimate outcome: an edit may fall in n, x or another place that does not
    // disturb view.
    if (reply.status == 200) {
      EXPECT_EQ(reply.body, kTrue);
      ++ran;
    } else {
      ASSERT_EQ(reply.status, 501) << "mutant " << i;
      EXPECT_NE(std::find(answers.begin(), answers.end(), reply.body), answers.end()) << reply.body;
    }
  }
  // One signal for each 200 and none for any 501, so no refused mutant switched the view on its
  // way to the error.
  EXPECT_EQ(static_cast<int>(seen_views().size()), ran);
  EXPECT_TRUE(greets());

  {
    // Drops the views gathered from the mutants, so that the next check sees only its own request.
    std::lock_guard<std::mutex> lock(signals_mutex);
    views.clear();
  }
  // Two parts of one name: the first.
  expect_json_reply(post_form_raw(action("switch_view"), kFormType, api_test::form_data_body("B", {{"view", "1"}, {"view", "2"}})),
                    "HTTP/1.1 200 OK", kTrue);
  EXPECT_EQ(seen_views(), std::vector<int32_t>{1});
  // A body cut before its delimiter: the field is absent.
  const std::string sleep_body = api_test::form_data_body("B", {{"duration", "1ms"}});
  // Taking 12 bytes off the end removes the closing delimiter, so the part is not complete and the
  // entry reports duration as missing.
  expect_json_reply(post_form_raw(action("thread_sleep"), kFormType, sleep_body.substr(0, sleep_body.size() - 12)),
                    "HTTP/1.1 501 Internal error.", R"({"code":1,"error":{"info":"need duration."}})");
  // Two required fields, the first only: the entry's need error, nothing recorded.
  expect_json_reply(post_form_raw("/t/rec_two_needed", kFormType, api_test::form_data_body("B", {{"first", "1"}})),
                    "HTTP/1.1 501 Internal error.", R"({"code":1,"error":{"info":"need second."}})");
  EXPECT_TRUE(recorded_calls().empty());
}

// Each thread posts its own number as the view, so a request that is lost, run twice or mixed up
// with another client's shows in the counts per view.
TEST_F(ActionRoutes, EightClientsPostingAtOnce) {
  constexpr int clients = 8, each = 100;
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t)
    threads.emplace_back([&, t] {
      // Each thread has its own client, so the requests reach the server on separate connections.
      api_test::http_client client(port);
      for (int i = 0; i < each; ++i) {
        const auto reply =
            client.request("POST", action("switch_view"), api_test::form_data_body("B", {{"view", std::to_string(t)}}), {{"Content-Type", kFormType}});
        // Counted in an atomic and checked once after the join, where a shortfall from 800 shows
        // how many replies were wrong.
        if (reply.ok && reply.status == 200 && reply.body == kTrue) ++right;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(right.load(), clients * each);
  std::map<int32_t, int> per_view;
  for (int32_t v : seen_views()) ++per_view[v];
  // Checked before the counts: a view that is missing altogether would have no entry for the loop
  // below to look at.
  ASSERT_EQ(per_view.size(), static_cast<std::size_t>(clients));
  for (const auto& [v, n] : per_view) EXPECT_EQ(n, each) << v;
}

TEST_F(ActionRoutes, AnActionRouteAnswersAfterARestart) {
  EXPECT_EQ(post_form_raw(action("switch_view"), kFormType, api_test::form_data_body("B", {{"view", "1"}})).body, kTrue);
  listener.reset();
  // Cleared before the stop, so that the message awaited below can only come from this shutdown.
  log.clear();
  am_stop_http_server();
  // The new server is started only after the old one reports that it is detached.
  ASSERT_TRUE(eventually([&] { return log.contains("am server detached;"); }));
  start();
  EXPECT_EQ(post_form_raw(action("switch_view"), kFormType, api_test::form_data_body("B", {{"view", "2"}})).body, kTrue);
  EXPECT_EQ(post_form_raw(action("brave_info"), "", "").body, kNull);
  // Both posts reached the slots connected in SetUp, so routes and signals work across the restart
  // without being set up again.
  EXPECT_EQ(seen_views(), (std::vector<int32_t>{1, 2}));
}

}  // namespace action_routes_test

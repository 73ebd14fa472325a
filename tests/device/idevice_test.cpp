// The device application client against the device application of the peers' stand-in on
// 127.0.0.1: what each operation requests and under which scope, how replies are read, how
// failures come back, the timing samples and the serialisation of one scope's exchanges.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "core/botex.h"
#include "core/locale.h"
#include "device/idevice.h"
#include "peer_sim.h"
#include "support/curl_environment.h"
#include "support/expect.h"
#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;

// Leading path of the device operations. A logged target is this plus the operation's own path,
// and base plus this is the peer that an HTTP error names in its payload.
const std::string kApi = "/api/v1/json/";

// Builds a scripted answer. The status defaults to 200, and callers add headers, a delay or
// another action to the returned value before they queue it.
peersim::answer reply(const std::string& body, int status = 200) {
  peersim::answer a;
  a.status = status;
  a.body = body;
  return a;
}

// Counts the timing samples stored for a site under a label. A site without an entry gives 0, so
// the tests can use it to show that an exchange which raised left nothing behind.
size_t samples(const std::string& label, const std::string& site) {
  const auto table = idevice_site_timings().copy(label);
  auto it = table.find(site);
  return it == table.end() ? 0 : it->second.size();
}

class device_client : public testing::Test {
 protected:
  // The port is known once the peer has been added, so the configuration is pointed at it here,
  // before a test body makes its first client.
  void SetUp() override {
    port = peers.add_peer("dev", "device");
    base = "http://127.0.0.1:" + std::to_string(port);
    machine_conf.ksng_uri = base;
  }

  // Queues one answer for one request. Answers queued on the same route are used in order, so a
  // test that calls twice scripts twice. Routes leave out the leading "device/" and a trailing
  // slash: "A1/status" answers a request for "device/A1/status/".
  void script(const std::string& route, const peersim::answer& a) { peers.enqueue("dev", route, {a}); }
  // Sets the answer a route falls back on. Unlike a queued one it is not used up, which suits a
  // test that calls the same route more than once.
  void script_all(const std::string& route, const peersim::answer& a) { peers.set_default("dev", route, a); }

  // The one logged request whose target is this, or null.
  std::optional<peersim::log_entry> logged(const std::string& target) const {
    // The first match wins, so a test that reuses a target has to clear the peer's log in between
    // or it gets the earlier request back.
    for (const auto& e : peers.log())
      if (e.target == target) return e;
    return std::nullopt;
  }
  bool arrived(const std::string& target) const {
    return eventually([&] { return logged(target).has_value(); });
  }

  peersim::server peers;
  uint16_t port = 0;
  std::string base;
  log_capture log;
};

// One row per call form. The target lacks kApi, the scope is the name of the lock the call must
// take, and the site is looked up just for rows that name a timing table.
struct operation_case {
  const char* what;
  std::function<void(IDevice_ng&)> call;
  std::string target;  // after the base path
  std::string scope;
  std::string timing;  // "" untimed
  std::string site;
};

std::vector<operation_case> operation_cases() {
  // The option asks for embed 7 while the expected run target ends in embed=0: the value in the
  // option does not reach the query. The lambda captures the option by value because the table
  // outlives this function.
  Json::Value option(Json::objectValue);
  option["embed"] = 7;
  return {
      {"conf", [](IDevice_ng& c) { c.conf(); }, "device/conf", "global", "", ""},
      {"info", [](IDevice_ng& c) { c.info(); }, "device/conf", "global", "", ""},
      {"hardware_info", [](IDevice_ng& c) { c.hardware_info(); }, "device/hwinfo", "global", "", ""},
      {"hardware_info(site)", [](IDevice_ng& c) { c.hardware_info("A1"); }, "device/A1/hwinfo", "global", "", "A1"},
      {"site_info", [](IDevice_ng& c) { c.site_info("A1"); }, "device/A1/opinfo/", "A1", "site_info", "A1"},
      {"site_ready", [](IDevice_ng& c) { c.site_ready("A1", 5); }, "device/A1/ready?mask=5", "A1", "site_ready", "A1"},
      {"site_ready 0", [](IDevice_ng& c) { c.site_ready("B2", 0); }, "device/B2/ready?mask=0", "B2", "site_ready", "B2"},
      {"site_ready_to_run", [](IDevice_ng& c) { c.site_ready_to_run("A1", 255); }, "device/A1/ready_to_run?mask=255",
       "A1", "site_ready_to_run", "A1"},
      {"site_run", [option](IDevice_ng& c) { c.site_run("A1", 0, 3, option); }, "device/A1/run/0?mask=3&embed=0", "A1",
       "site_run", "A1"},
      {"site_status", [](IDevice_ng& c) { c.site_status("D2"); }, "device/D2/status/", "D2", "site_status", "D2"},
      {"site_term", [](IDevice_ng& c) { c.site_term("A1"); }, "device/A1/term", "A1", "", "A1"},
      {"valid", [](IDevice_ng& c) { c.valid(); }, "device/valid", "global", "", ""},
  };
}

// Every operation: its exact target, its scope (held by the test, the request waits for it)
// and the one timing table that gains a sample.
TEST_F(device_client, EachOperationRequestsItsTargetUnderItsScopeAndTimingTable) {
  for (const auto& c : operation_cases()) {
    SCOPED_TRACE(c.what);
    // Without this the exactly-one-request check below would also count the previous row's
    // request.
    peers.clear_log();
    // The timing tables are shared and keep growing from row to row, so the check compares totals
    // before and after the call instead of absolute numbers.
    const auto before = idevice_site_timings().copy_all();
    idevice_scope_lock& scope = idevice_scope_mutexes().find(c.scope);
    // Taken before the call starts, so the operation has to block on it. A row with the wrong
    // scope name would go straight through and fail the timeout check.
    scope.lock();
    // The async policy is needed: a deferred call would not start until get(), and wait_for would
    // report deferred rather than timeout.
    auto done = std::async(std::launch::async, [&] {
      IDevice_ng client;
      c.call(client);
    });
    // These two checks must not return from the test. Leaving here with the scope held would make
    // the future's destructor wait for ever for a call that cannot get its lock.
    EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout) << "ran without its scope";
    // An empty log shows that the lock is taken before the request is sent, not merely before the
    // reply is read.
    EXPECT_TRUE(peers.log().empty());
    // Has to come before get(), which would otherwise wait for a call that waits for this lock.
    scope.unlock();
    done.get();
    const auto log = peers.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].target, kApi + c.target);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].status, 200);
    const auto after = idevice_site_timings().copy_all();
    for (const auto& label : idevice_timings::labels()) {
      // Adds up the samples of a label over its sites, with 0 for a label that has no table. For
      // the site_run row the "site_run" total must grow by 1 and the others by 0; an untimed row's
      // "" matches no label, so no total may change.
      auto count = [&](const std::map<std::string, idevice_timing_table>& t) {
        auto it = t.find(label);
        if (it == t.end()) return size_t{0};
        size_t n = 0;
        for (const auto& [site, list] : it->second) n += list.size();
        return n;
      };
      EXPECT_EQ(count(after), count(before) + (label == c.timing ? 1 : 0)) << label;
    }
    if (!c.timing.empty()) {
      // New samples go to the end of the site's list, so the last one belongs to this call. Its
      // times must run from entering, through getting the lock, to the end of the exchange.
      const auto& s = after.at(c.timing).at(c.site).back();
      EXPECT_LE(s.entered, s.locked);
      EXPECT_LE(s.locked, s.done);
    }
  }
}

// A site name is one path segment, whatever it holds; the stand-in decodes it back whole.
TEST_F(device_client, SiteNamesStayOneSegment) {
  // Reserved characters are escaped, the percent sign included, so "50%" becomes "50%25". A bare
  // "." or ".." would be removed as a dot segment when the URL path is normalised, so their dots
  // are escaped too, while "..." has no such meaning and stays. Text beyond ASCII is escaped byte
  // by byte: C3 A4 gives two escapes.
  const struct {
    const char* site;
    const char* segment;
  } cases[] = {{"A1", "A1"},         {"a/b", "a%2Fb"}, {"a?b", "a%3Fb"},     {"50%", "50%25"},
               {"a b", "a%20b"},     {".", "%2E"},     {"..", "%2E%2E"},     {"...", "..."},
               {"x-y_z.~", "x-y_z.~"}, {"\xC3\xA4", "%C3%A4"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.site);
    peers.clear_log();
    script_all(std::string(c.site) + "/status", reply("{\"status\": 3}"));
    IDevice_ng client;
    EXPECT_EQ(client.site_status(c.site).second, 3) << "the stand-in did not see the site whole";
    const auto log = peers.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].target, kApi + "device/" + c.segment + "/status/");
  }
}

TEST_F(device_client, ConfReadsEveryMemberAsTextAndTranslatesTheGangMode) {
  // GANG-1, 2, 4 and 8 become M1, M2, M4 and M8. The match is exact and case-sensitive, so GANG-3
  // and gang-8 pass through unchanged. mode_raw keeps the text as received, and both members
  // exist, empty, when the reply has no mode.
  const struct {
    const char* body;
    const char* mode;
    const char* mode_raw;
  } cases[] = {
      {R"({"mode": "GANG-4", "sid": "X"})", "M4", "GANG-4"}, {R"({"mode": "GANG-8"})", "M8", "GANG-8"},
      {R"({"mode": "GANG-2"})", "M2", "GANG-2"},             {R"({"mode": "GANG-1"})", "M1", "GANG-1"},
      {R"({"mode": "GANG-3"})", "GANG-3", "GANG-3"},         {R"({"mode": "gang-8"})", "gang-8", "gang-8"},
      {R"({"mode": "S4"})", "S4", "S4"},                     {R"({"sid": "X"})", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    script("conf", reply(c.body));
    IDevice_ng client;
    const auto [code, m] = client.conf();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(m.at("mode"), c.mode);
    EXPECT_EQ(m.at("mode_raw"), c.mode_raw);
  }
  script("conf", reply(R"({"mode": "GANG-4", "quantity": 8, "adapter:0": "AD", "ok": true, "none": null})"));
  IDevice_ng client;
  const auto m = client.info().second;
  EXPECT_EQ(m.at("quantity"), "8");
  EXPECT_EQ(m.at("adapter:0"), "AD");
  EXPECT_EQ(m.at("ok"), "true");
  EXPECT_EQ(m.at("none"), "");
  // Five members from the reply plus the added mode_raw.
  EXPECT_EQ(m.size(), 6u);
}

// A member the reading cannot convert raises the JSON library's type error, not a botex, and
// the scope is free again afterwards.
TEST_F(device_client, UnconvertibleMembersRaiseTheJsonTypeError) {
  // Objects and arrays have no text or boolean form, and JsonCpp does not parse strings into
  // numbers or booleans, so even the status "1" is refused.
  const struct {
    const char* route;
    const char* body;
    std::function<void(IDevice_ng&)> call;
  } cases[] = {
      {"conf", R"({"mode": "M8", "adapter": {"a": 1}})", [](IDevice_ng& c) { c.conf(); }},
      {"conf", R"({"usage": [1]})", [](IDevice_ng& c) { c.info(); }},
      {"A1/ready", R"({"SKT1": "yes"})", [](IDevice_ng& c) { c.site_ready("A1", 1); }},
      {"A1/ready_to_run", R"({"S1": {}})", [](IDevice_ng& c) { c.site_ready_to_run("A1", 1); }},
      {"A1/status", R"({"status": "1"})", [](IDevice_ng& c) { c.site_status("A1"); }},
      {"A1/term", R"({"ack": {}})", [](IDevice_ng& c) { c.site_term("A1"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    script(c.route, reply(c.body));
    IDevice_ng client;
    const auto t = catch_any([&] { c.call(client); });
    EXPECT_TRUE(t.thrown);
    EXPECT_FALSE(t.botex);
    // The first call used up the queued answer, so the reply is scripted again before the
    // exception's type is checked.
    EXPECT_NE(thrown_what<Json::LogicError>([&] {
                script(c.route, reply(c.body));
                c.call(client);
              }),
              "<no exception>");
    // The client is still alive here, so a free lock shows that the failed call let go of it while
    // unwinding and did not leave that to the client's destructor. The rows use "global" or "A1",
    // and both are tried.
    for (const char* scope : {"global", "A1"}) {
      idevice_scope_lock& m = idevice_scope_mutexes().find(scope);
      ASSERT_TRUE(m.try_lock()) << scope;
      m.unlock();
    }
  }
}

TEST_F(device_client, SocketKeysAreRekeyed) {
  // SKT1 to SKT8 become M1 to M8, while SKT9 and the S keys keep their names. If a reply holds
  // both SKT1 and M1, the renamed one wins: SKT1 of 1 beats M1 of false. Numbers and null turn
  // into booleans, with 0 and null as false.
  const struct {
    const char* body;
    std::map<std::string, bool> ready;
  } cases[] = {
      {R"({"SKT1": true, "SKT3": false})", {{"M1", true}, {"M3", false}}},
      {R"({"SKT1": 1, "M1": false})", {{"M1", true}}},
      {R"({"SKT8": 0, "SKT9": true})", {{"M8", false}, {"SKT9", true}}},
      {R"({"S1": true, "S2": null})", {{"S1", true}, {"S2", false}}},
      {R"({})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    script("A1/ready", reply(c.body));
    script("A1/ready_to_run", reply(c.body));
    IDevice_ng client;
    EXPECT_EQ(client.site_ready("A1", 255).second, c.ready);
    EXPECT_EQ(client.site_ready_to_run("A1", 255).second, c.ready);
  }
  // site_info renames keys in the same way but leaves the values as they are: SKT2 of 3 replaces
  // M2 of 9, and the text member passes through.
  script("A1/opinfo", reply(R"({"SKT1": 0, "SKT2": 3, "M2": 9, "SKT9": 1, "extra": "x"})"));
  IDevice_ng client;
  Json::Value expected(Json::objectValue);
  expected["M1"] = 0;
  expected["M2"] = 3;
  expected["SKT9"] = 1;
  expected["extra"] = "x";
  EXPECT_EQ(client.site_info("A1").second, expected);
}

TEST_F(device_client, StatusTermAndWholeReplies) {
  IDevice_ng client;
  script("A1/status", reply(R"({"status": 1})"));
  EXPECT_EQ(client.site_status("A1").second, 1);
  // A missing status reads as 0, which a caller cannot tell from a reported 0.
  script("A1/status", reply(R"({})"));
  EXPECT_EQ(client.site_status("A1").second, 0);
  script("A1/term", reply(R"({"ack": "pass"})"));
  EXPECT_EQ(client.site_term("A1").second, 0);
  // Only the exact text "pass" gives 0; other case or a missing ack gives -1.
  script("A1/term", reply(R"({"ack": "PASS"})"));
  EXPECT_EQ(client.site_term("A1").second, -1);
  script("A1/term", reply(R"({})"));
  EXPECT_EQ(client.site_term("A1").second, -1);

  // A JSON array comes back whole from the operations that return the reply ...
  const std::string array = R"([1, "two", {"three": 3}])";
  Json::Value expected(Json::arrayValue);
  expected.append(1);
  expected.append("two");
  // append returns a reference to the element just added, so the member lands in the object inside
  // the array.
  expected.append(Json::Value(Json::objectValue))["three"] = 3;
  script("hwinfo", reply(array));
  EXPECT_EQ(client.hardware_info().second, expected);
  script("A1/hwinfo", reply(array));
  EXPECT_EQ(client.hardware_info("A1").second, expected);
  script("A1/run", reply(array));
  EXPECT_EQ(client.site_run("A1", 0, 1, Json::Value()).second, expected);
  script("valid", reply(array));
  EXPECT_EQ(client.valid().second, expected);
  // ... and is the type error of the others.
  const struct {
    // These operations look members up by name, which JsonCpp refuses on an array with a
    // LogicError.
    const char* route;
    std::function<void()> call;
  } others[] = {
      {"conf", [&] { client.conf(); }},
      {"conf", [&] { client.info(); }},
      {"A1/opinfo", [&] { client.site_info("A1"); }},
      {"A1/ready", [&] { client.site_ready("A1", 1); }},
      {"A1/ready_to_run", [&] { client.site_ready_to_run("A1", 1); }},
      {"A1/status", [&] { client.site_status("A1"); }},
      {"A1/term", [&] { client.site_term("A1"); }},
  };
  for (const auto& o : others) {
    SCOPED_TRACE(o.route);
    script(o.route, reply(array));
    EXPECT_NE(thrown_what<Json::LogicError>(o.call), "<no exception>");
  }
}

// A 200 body that is not JSON raises nothing: it is logged at fatal and read as null.
TEST_F(device_client, ABodyThatIsNotJsonIsReadAsNull) {
  // Defaults rather than queued answers, because conf() and info() both read the "conf" route.
  for (const char* route : {"conf", "hwinfo", "valid", "A1/hwinfo", "A1/opinfo", "A1/ready", "A1/ready_to_run",
                            "A1/run", "A1/status", "A1/term"})
    script_all(route, reply("<html>not json"));
  IDevice_ng client;
  const std::map<std::string, std::string> no_mode{{"mode", ""}, {"mode_raw", ""}};
  log.clear();
  EXPECT_EQ(client.conf().second, no_mode);
  EXPECT_EQ(client.info().second, no_mode);
  EXPECT_TRUE(client.site_ready("A1", 1).second.empty());
  EXPECT_TRUE(client.site_ready_to_run("A1", 1).second.empty());
  EXPECT_EQ(client.site_status("A1").second, 0);
  EXPECT_EQ(client.site_term("A1").second, -1);
  EXPECT_TRUE(client.hardware_info().second.isNull());
  EXPECT_TRUE(client.hardware_info("A1").second.isNull());
  EXPECT_TRUE(client.site_info("A1").second.isNull());
  EXPECT_TRUE(client.site_run("A1", 0, 1, Json::Value()).second.isNull());
  EXPECT_TRUE(client.valid().second.isNull());
  int fatal = 0;
  for (const auto& r : log.records())
    if (r.severity == 5 && r.message.find("bad json: <html>not json [ ") != std::string::npos) ++fatal;
  // One fatal record per call above: ten routes, with "conf" read twice.
  EXPECT_EQ(fatal, 11);

  // Raised errors in the other tests leave a line with this mark, so its absence confirms that no
  // botex was raised on the way.
  EXPECT_FALSE(log.contains("BRAVE ["));
}

TEST_F(device_client, AnErrorStatusRaisesTheNetworkErrorWithHeadersAndBody) {
  peersim::answer a = reply("no such site", 404);
  a.headers.emplace_back("X-Sim", "one");
  script("A1/status", a);
  IDevice_ng client;
  const raised r = catch_botex([&] { client.site_status("A1"); });
  ASSERT_TRUE(r.thrown);
  EXPECT_EQ(r.code, BE_NETWORK);
  const std::string prefix = "\nDevice Server responsed with error message: ";
  ASSERT_EQ(r.info.rfind(prefix, 0), 0u) << r.info;
  // The peer's header lines (without their carriage returns) and body, quoted as one text: its
  // line breaks escaped, so none of them starts a line of the error text.
  const std::string suffix = "\\r\\nno such site\n";
  // Guards the lines below: with a shorter text the unsigned subtractions would wrap around.
  ASSERT_GE(r.info.size(), prefix.size() + suffix.size());
  EXPECT_EQ(r.info.substr(r.info.size() - suffix.size()), suffix);
  // What remains between prefix and suffix is the header block. It must hold no real line break,
  // since the peer's own are written out as backslash sequences.
  const std::string headers = r.info.substr(prefix.size(), r.info.size() - prefix.size() - suffix.size());
  EXPECT_EQ(headers.find_first_of("\r\n"), std::string::npos) << headers;
  EXPECT_EQ(headers.rfind("HTTP/1.1 404", 0), 0u) << headers;
  EXPECT_NE(headers.find("X-Sim: one\\n"), std::string::npos) << headers;
  // When the peer has answered, the error names its address. A transfer that fails without an
  // answer names the translated "Device(s)" instead, as the refused and timed-out cases show.
  EXPECT_EQ(r.payload["peer"].asString(), base + kApi);
  EXPECT_EQ(r.payload.size(), 2u);
  EXPECT_TRUE(log.contains("BRAVE [BOT_ERROR::BE_NETWORK] "));
  EXPECT_EQ(samples("site_status", "A1"), 0u) << "an exchange that raised is not timed";

  // Another status, and a path the application does not have.
  script("conf", reply("oops", 500));
  EXPECT_TRUE(catch_botex([&] { client.conf(); }).info.find("HTTP/1.1 500") != std::string::npos);
  const raised unknown = catch_botex([&] { client.query(base + kApi + "device/A1/status"); });
  EXPECT_EQ(unknown.code, BE_NETWORK);
  EXPECT_NE(unknown.info.find("HTTP/1.1 404"), std::string::npos);
}

TEST_F(device_client, ARedirectToAnAnswerIsFollowed) {
  peersim::answer moved = reply("", 302);
  // Points at another route, whose unscripted answer holds valid 1. Reading that member below
  // shows that the reply came from the second response.
  moved.headers.emplace_back("Location", kApi + "device/valid");
  moved.headers.emplace_back("X-First", "moved");
  script("hwinfo", moved);
  log.clear();
  IDevice_ng client;
  const auto [code, v] = client.hardware_info();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(v["valid"].asInt(), 1);
  // Both responses must appear in a single log message, the redirect's header ahead of the final
  // status line. Two separate dumps would not satisfy this.
  bool dumped = false;
  for (const auto& m : log.messages()) {
    const auto first = m.find("X-First: moved\\n");
    const auto second = m.find("HTTP/1.1 200");
    if (m.find("raw header (") != std::string::npos && first != std::string::npos && second != std::string::npos &&
        first < second)
      dumped = true;
  }
  EXPECT_TRUE(dumped) << "the header dump holds both responses";
}

TEST_F(device_client, RefusedAndTimedOutTransfersRaiseLibcurlsText) {
  IDevice_ng client;
  peers.refuse("dev");
  raised r = catch_botex([&] { client.site_status("A1"); });
  EXPECT_EQ(r.code, BE_NETWORK);
  EXPECT_EQ(r.info, curl_easy_strerror(CURLE_COULDNT_CONNECT));
  EXPECT_EQ(r.payload["peer"].asString(), translate("Device(s)"));
  EXPECT_TRUE(log.contains("BRAVE [BOT_ERROR::BE_NETWORK] "));
  EXPECT_EQ(samples("site_status", "A1"), 0u);

  // Connections are accepted again before the second failure, so that the next call gets through
  // and fails by running out of time, not by being refused.
  peers.accept("dev");
  peersim::answer hold;
  hold.act = peersim::answer::action::hold;
  script("A1/ready", hold);
  client.set_transfer_limit_for_test(1);
  r = catch_botex([&] { client.site_ready("A1", 1); });
  EXPECT_EQ(r.code, BE_NETWORK);
  EXPECT_EQ(r.info, curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
  EXPECT_EQ(r.payload["peer"].asString(), translate("Device(s)"));
  EXPECT_EQ(samples("site_ready", "A1"), 0u);
  // The same client goes on working.
  EXPECT_EQ(client.site_status("A1").second, 2);
  // Just the successful call counts: the refused one at the start of the test left no sample, so
  // the total is 1.
  EXPECT_EQ(samples("site_status", "A1"), 1u);
}

TEST_F(device_client, AClientWithoutHandleFailsEveryOperation) {
  IDevice_ng client;
  // Without a handle an operation fails before anything is sent, so the peer's log and the timing
  // tables must still be empty after the whole table of calls.
  client.drop_handle_for_test();
  for (const auto& c : operation_cases()) {
    SCOPED_TRACE(c.what);
    // Cleared for each row, or the messages of an earlier operation would satisfy the checks
    // below.
    log.clear();
    const raised r = catch_botex([&] { c.call(client); });
    EXPECT_EQ(r.code, BE_NETWORK);
    EXPECT_EQ(r.info, "curl != CURLE_OK ");
    EXPECT_EQ(r.payload["peer"].asString(), base + kApi);
    EXPECT_TRUE(log.contains("curl == null."));
    EXPECT_TRUE(log.contains("BRAVE [BOT_ERROR::BE_NETWORK] "));
  }
  EXPECT_TRUE(peers.log().empty());
  for (const auto& label : idevice_timings::labels()) EXPECT_TRUE(idevice_site_timings().copy(label).empty());
}

// One site's exchanges wait for each other; other sites' do not; "global" serialises the
// application-wide ones, hardware_info(site) included.
TEST_F(device_client, OneScopeAtATime) {
  peersim::answer slow = reply(R"({"status": 1})");
  slow.delay = 300ms;
  script("A1/status", slow);
  script("A1/status", reply(R"({"status": 3})"));
  auto first = std::async(std::launch::async, [] { return IDevice_ng().site_status("A1").second; });
  // Waiting for the arrival makes sure that the first call holds A1 and has taken the slow answer
  // before the second one starts.
  ASSERT_TRUE(arrived(kApi + "device/A1/status/"));
  auto second = std::async(std::launch::async, [] { return IDevice_ng().site_status("A1").second; });
  // The two queued answers, 1 and 3, were each used once.
  EXPECT_EQ(first.get() + second.get(), 4);
  auto log = peers.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_GE(log[1].arrived_us, log[0].done_us) << "two exchanges on A1 overlapped";

  // B1 is answered while A1 waits for its answer.
  peers.clear_log();
  peersim::answer slower = reply(R"({"status": 1})");
  slower.delay = 3s;
  script("A1/status", slower);
  auto a1 = std::async(std::launch::async, [] { return IDevice_ng().site_status("A1").second; });
  ASSERT_TRUE(arrived(kApi + "device/A1/status/"));
  EXPECT_EQ(IDevice_ng().site_status("B1").second, 2);
  // A done time of -1 marks a request not yet answered. The 3 s delay leaves B1 ample time to
  // finish while A1 is still pending.
  EXPECT_EQ(logged(kApi + "device/A1/status/")->done_us, -1) << "B1 waited for A1";
  // And a site exchange does not wait for a "global" one.
  peersim::answer slow_conf = reply(R"({"mode": "GANG-1"})");
  slow_conf.delay = 300ms;
  script("conf", slow_conf);
  auto conf = std::async(std::launch::async, [] { return IDevice_ng().conf().second.at("mode"); });
  // conf() has to hold "global" before hardware_info starts, or the order compared at the end
  // would depend on which thread came first.
  ASSERT_TRUE(arrived(kApi + "device/conf"));
  EXPECT_EQ(IDevice_ng().hardware_info("A1").first, 0);
  EXPECT_EQ(conf.get(), "M1");
  EXPECT_EQ(a1.get(), 1);
  EXPECT_GE(logged(kApi + "device/A1/hwinfo")->arrived_us, logged(kApi + "device/conf")->done_us)
      << "hardware_info(site) did not wait for conf()";
}

// The tables are shared by every thread: samples appended from many at once all arrive.
TEST_F(device_client, ManyThreadsShareTheTables) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      IDevice_ng client;
      for (int i = 0; i < 5; ++i) client.site_ready(std::string("S") + std::to_string(t % 4), 1);
    });
  for (auto& t : threads) t.join();
  const auto table = idevice_site_timings().copy("site_ready");
  size_t n = 0;
  for (const auto& [site, list] : table) n += list.size();
  // 8 threads with 5 calls each. A site receives 10 samples, so the total holds as long as the
  // per-site limit is not below that.
  EXPECT_EQ(n, 40u);
  EXPECT_EQ(peers.log().size(), 40u);
}

// A site polled every second through a day of production keeps only its latest samples, oldest
// first, and one site's samples do not push out another's.
TEST(device_timings, EachSiteKeepsItsLatestSamples) {
  idevice_timings& timings = idevice_site_timings();
  const int64_t extra = 3;
  // Three more than a site keeps, numbered from 0. Samples 0, 1 and 2 must go, which leaves 3 at
  // the front and all - 1 at the back.
  const int64_t all = static_cast<int64_t>(idevice_timings::kept_per_site) + extra;
  for (int64_t i = 0; i < all; ++i) timings.append("site_status", "A1", idevice_sample{i, i, i});
  // Three different values tell the fields apart: the last one, 5, is read back as entered. B1 is
  // added after A1 has overflowed and must still hold its single sample.
  timings.append("site_status", "B1", idevice_sample{7, 6, 5});
  const auto table = timings.copy("site_status");
  const auto& a1 = table.at("A1");
  ASSERT_EQ(a1.size(), idevice_timings::kept_per_site);
  EXPECT_EQ(a1.front().done, extra) << "the oldest samples go first";
  EXPECT_EQ(a1.back().done, all - 1);
  // Consecutive numbers rule out a gap or a swap in the middle, which the checks of the two ends
  // would miss.
  for (size_t i = 1; i < a1.size(); ++i) ASSERT_EQ(a1[i].done, a1[i - 1].done + 1) << "out of order at " << i;
  ASSERT_EQ(table.at("B1").size(), 1u);
  EXPECT_EQ(table.at("B1").front().entered, 5);
  EXPECT_EQ(timings.copy_all().at("site_status").at("A1").size(), idevice_timings::kept_per_site);
}

}  // namespace

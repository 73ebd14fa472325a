// The device and device-application actions and the device queries through their entries, as
// a script calls them, on devices in the registry and the device application of the peers'
// stand-in on 127.0.0.1: the lookups and field checks before anything is sent, the exact
// requests in the stand-in's log, the payloads' shapes, the failures of the application and
// the timing report.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/def_action_api.h"
#include "api/def_query_api.h"
#include "config/config.h"
#include "core/botex.h"
#include "core/json_utils.h"
#include "core/machine_id.h"
#include "core/remote_query.h"
#include "device/device_fixture.h"
#include "device/idevice.h"
#include "device/ka_device.h"
#include "json_api_fixture.h"
#include "lua/scriptify.h"
#include "machine/ka_avatar.h"
#include "media/ka_socket.h"
#include "peer_device.h"
#include "peer_sim.h"
#include "records/bnw_counter.h"
#include "records/job.h"
#include "records/parcel.h"
#include "records/project.h"
#include "records/session.h"
#include "support/log_capture.h"
#include "support/test_clock.h"
#include "support/wait.h"

namespace {

using field = std::optional<std::string>;

// Prefix of the device application's targets; requests() cuts it off and pending() puts it back.
const std::string kDeviceAppPath = "/api/v1/json/device/";

// What an entry gave: its payload, or the botex's code and payload, or a standard exception.
struct device_outcome {
  std::string payload;  // compact JSON; empty on a throw
  // Stays 0 for a standard exception, which tells the JSON library's type error from a botex.
  int code = 0;
  std::string error;  // the botex's payload as compact JSON, or the standard exception's text
};

// Runs one entry and turns its three possible endings into plain values, so that a table of cases
// can compare refusals and payloads alike. The envelope {"ack":0,"payload":2} comes out as the
// payload "2".
device_outcome device_call(const std::function<std::string()>& entry) {
  device_outcome out;
  try {
    Json::Value v;
    const std::string envelope = entry();
    EXPECT_TRUE(json_parse(envelope, v)) << envelope;
    // An envelope without a payload reads as the text "null", not as an empty string, which is
    // left to mean a throw.
    out.payload = json_compact(v["payload"]);
  } catch (const botex& e) {
    // The botex handler stands first, so that the code and the JSON payload are kept and not just
    // a text.
    out.code = botex_code(e);
    out.error = json_compact(botex_payload(e));
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

// The exact compact text of a refusal: device_refused("need mask.") is {"info":"need mask."}. The
// info goes in unescaped, so it must hold no quotes.
std::string device_refused(const std::string& info) { return R"({"info":")" + info + R"("})"; }

class act_device : public ::testing::Test {
 protected:
  void SetUp() override {
    port = peers.add_peer("dev", "device");
    // The port is known once the peer has been added, so the address is built here and not in a
    // constant.
    machine_conf.ksng_uri = "http://127.0.0.1:" + std::to_string(port);
    options_set_automatic_device_maximum_wait(300);
    options_set_skip_ready_check(9);
    options_set_auto_fetch_usage_info(false);
    options_set_clamp_on_wait(0);
    options_set_clamp_off_wait(0);
    device_test::open_run_records();
    lua_init();
  }
  void TearDown() override {
    // Held answers let go, so that every worker ends before the stand-in and the stores go.
    peers.reset();
    // An init capture, because a structured binding cannot be captured by its plain name before
    // C++20.
    for (const auto& [name, d] : ka_devices()) EXPECT_TRUE(eventually([&d = d] { return d->Timed_Join(); })) << name;
    // Emptied after the joins, since the registry may hold the last reference to a device whose
    // worker is still running.
    ka_devices_set({});
    lua_uninit();
  }

  // Devices of four sockets in the registry, status READY and empty.
  void devices(const std::vector<std::string>& names) {
    std::map<std::string, std::shared_ptr<CKaDevice>> all;
    // The map sorts by name, so the order in which a test lists its devices does not matter; the
    // whole registry is replaced.
    for (const auto& n : names) all[n] = device_test::make_device(n, "M4");
    ka_devices_set(all);
  }
  // at() throws for an unregistered name, which fails the test at the lookup instead of at a null
  // pointer.
  std::shared_ptr<CKaDevice> device(const std::string& name) { return ka_devices().at(name); }

  // The sites' settings in the stand-in (four sockets unless given), the log cleared.
  void sites(const std::string& settings) {
    // The sites are wrapped one level down: {"A1":{}} is sent as
    // {"sites":{"A1":{"sockets":["SKT1","SKT2","SKT3","SKT4"]}}}.
    Json::Value all(Json::objectValue);
    all["sites"] = parse_json(settings);
    for (const auto& name : all["sites"].getMemberNames())
      if (!all["sites"][name].isMember("sockets"))
        all["sites"][name]["sockets"] = parse_json(R"(["SKT1","SKT2","SKT3","SKT4"])");
    peersim::device_configure(port, all);
    // Tests compare whole request lists, so whatever came before the configuration must not remain
    // in the log.
    peers.clear_log();
  }
  void configure(const std::string& settings) {
    // Passed on as it stands, for settings beside the sites such as "conf"; sites configured
    // earlier stay in force.
    peersim::device_configure(port, parse_json(settings));
    peers.clear_log();
  }

  // The device application's requests in order, without the common path.
  std::vector<std::string> requests() const {
    // A target "/api/v1/json/device/A1/ready?mask=15" becomes "A1/ready?mask=15"; targets under
    // another path are left out.
    std::vector<std::string> out;
    for (const auto& e : peers.log())
      if (e.target.compare(0, kDeviceAppPath.size(), kDeviceAppPath) == 0)
        out.push_back(e.target.substr(kDeviceAppPath.size()));
    return out;
  }
  bool pending(const std::string& target) const {
    // done_us is negative as long as the request has arrived but its answer has not gone out,
    // which is the state a held answer keeps it in.
    for (const auto& e : peers.log())
      if (e.target == kDeviceAppPath + target && e.done_us < 0) return true;
    return false;
  }
  peersim::answer hold() const {
    peersim::answer a;
    a.act = peersim::answer::action::hold;
    return a;
  }

  device_test::device_env env;
  log_capture log;
  peersim::server peers;
  uint16_t port = 0;
};

// ---- Device actions -----------------------------------------------------------------------

TEST_F(act_device, DeviceActionsFindTheirDeviceByItsExactName) {
  const std::vector<std::pair<const char*, std::function<std::string(const field&)>>> actions = {
      {"device_hwinfo", api_action_device_hwinfo}, {"device_ready", api_action_device_ready},
      {"device_run", api_action_device_run},       {"device_status", api_action_device_status},
      {"device_term", api_action_device_term},     {"device_wait", api_action_device_wait},
  };
  // The first round relies on the registry still being empty, so even "A1" is a wrong device
  // there.
  for (const bool built : {false, true}) {
    if (built) devices({"A1", "A2", "B1"});
    for (const auto& [label, entry] : actions) {
      SCOPED_TRACE(std::string(label) + (built ? " with devices" : " before the machine"));
      const std::vector<field> wrong =
          built ? std::vector<field>{"", "a1", "Z9", "A1 "} : std::vector<field>{"", "a1", "A1"};
      // A lower-case letter or a trailing blank is enough to miss: names are neither folded nor
      // trimmed.
      for (const auto& name : wrong) {
        const auto o = device_call([&entry = entry, &name] { return entry(name); });
        EXPECT_EQ(o.code, BE_GENERIC);
        EXPECT_EQ(o.error, device_refused("wrong device."));
      }
      // An absent field differs from an empty one: nullopt is refused with "need device.", while
      // "" above counts as a name and is refused with "wrong device.".
      const auto absent = device_call([&entry = entry] { return entry(std::nullopt); });
      if (std::string(label) == "device_hwinfo") {
        // Without a name: every device, none before the machine exists.
        EXPECT_EQ(absent.payload, "true");
      } else {
        EXPECT_EQ(absent.error, device_refused("need device."));
      }
    }
  }
  // The hardware fetches of the nameless call are the only requests.
  for (const auto& r : requests()) EXPECT_NE(r.find("/hwinfo"), std::string::npos) << r;
}

TEST_F(act_device, HwinfoWithoutNameAsksEveryIdleDeviceInNameOrder) {
  // Registered out of order on purpose; the expected requests below are sorted.
  devices({"B2", "A1", "A2", "B1"});
  sites(R"({"A1":{},"A2":{},"B1":{},"B2":{}})");
  // The answer is queued under the path without its query, and the request that takes it arrives
  // as A2/ready?mask=15.
  peers.enqueue("dev", "A2/ready", {hold()});
  // A1 is busy by its status alone, A2 by a worker that is still at work; both must be passed
  // over.
  device("A1")->SetDeviceStatus(DEVICE_RUNNING);
  // A2's worker waits for its held ready answer.
  EXPECT_EQ(device_call([&] { return api_action_device_ready(std::string("A2")); }).payload, "true");
  // The log may be cleared only after this request has arrived; otherwise it could turn up later
  // among the hardware fetches. Four sockets make the mask 1 + 2 + 4 + 8 = 15.
  ASSERT_TRUE(eventually([&] { return pending("A2/ready?mask=15"); }));
  peers.clear_log();
  EXPECT_EQ(device_call([] { return api_action_device_hwinfo(std::nullopt); }).payload, "true");
  // Read without waiting, so the action must have sent its fetches before it returned.
  EXPECT_EQ(requests(), (std::vector<std::string>{"B1/hwinfo", "B2/hwinfo"}));
}

TEST_F(act_device, StatusTermAndWaitOnIdleDevices) {
  devices({"A1"});
  sites(R"({"A1":{}})");
  // A device never given a status reads READY.
  ka_devices_set({{"A1", device("A1")}, {"B1", std::make_shared<CKaDevice>("B1", nullptr)}});
  // 2 is the number of DEVICE_READY; the action and the query must agree on it.
  EXPECT_EQ(device_call([] { return api_action_device_status(std::string("B1")); }).payload, "2");
  EXPECT_EQ(device_call([] { return api_query_device_status(std::string("B1")); }).payload, "2");

  device("A1")->SetDeviceStatus(DEVICE_DONE);
  // Terminating a device that is done succeeds, but neither changes its status nor sends a
  // request.
  EXPECT_EQ(device_call([] { return api_action_device_term(std::string("A1")); }).payload, "true");
  EXPECT_EQ(device("A1")->GetDeviceStatus(), DEVICE_DONE);
  device("A1")->SetDeviceStatus(DEVICE_READY);
  // With nothing running there is nothing to wait for: the action succeeds, no worker is left over
  // and the device stays READY.
  EXPECT_EQ(device_call([] { return api_action_device_wait(std::string("A1")); }).payload, "true");
  EXPECT_TRUE(device("A1")->Timed_Join());
  EXPECT_EQ(device("A1")->GetDeviceStatus(), DEVICE_READY);
  // Covers the whole test: status, term and wait on idle devices are answered without the
  // application.
  EXPECT_TRUE(requests().empty());
}

TEST_F(act_device, WaitTakesUpARunningSiteAndRunStartsARun) {
  devices({"A1", "B1"});
  // The site reports 1, still running, for one poll and then ends, so the worker has to ask more
  // than once.
  sites(R"({"A1":{"status":[1]},"B1":{}})");
  test_clock clock;  // the workers' pauses pass on it
  // The run is started behind the device's back, through the client itself. The device is then set
  // to running by hand, so that the wait action finds a run it did not start.
  IDevice_ng().site_run("A1", 0, 1, Json::Value());
  peers.clear_log();
  device("A1")->SetDeviceStatus(DEVICE_RUNNING);
  EXPECT_EQ(device_call([] { return api_action_device_wait(std::string("A1")); }).payload, "true");
  // The action has answered already; the worker it started polls on and sets the final status.
  EXPECT_TRUE(eventually([&] { return device("A1")->GetDeviceStatus() == DEVICE_DONE; }));
  const auto seen = requests();
  // At least two, so that the first and the last request checked below are different ones; the
  // number of status polls is left open.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front(), "A1/status/");
  // The log was read as soon as the device turned DONE, so the results must be fetched before that
  // status is set.
  EXPECT_EQ(seen.back(), "A1/opinfo/");
  for (const auto& r : seen) EXPECT_TRUE(r == "A1/status/" || r == "A1/opinfo/") << r;

  // 3 is the number of DEVICE_DONE.
  EXPECT_EQ(device_call([] { return api_query_device_status(std::string("A1")); }).payload, "3");

  // A run marks the device running before the action answers, without waiting for its worker.
  media_test::load_new_parcel(*device_test::socket_of(*device("B1"), "M2"));
  peers.enqueue("dev", "B1/ready_to_run", {hold()});
  EXPECT_EQ(device_call([] { return api_action_device_run(std::string("B1")); }).payload, "true");
  // Checked without waiting: the held answer keeps the worker from getting further, so the status
  // must come from the action itself.
  EXPECT_EQ(device("B1")->GetDeviceStatus(), DEVICE_RUNNING);
  // Sent by the worker in its own time, hence the wait.
  EXPECT_TRUE(eventually([&] { return pending("B1/ready_to_run?mask=2"); }));
}

TEST_F(act_device, ReadyAnswersWhileTheApplicationHoldsItsAnswer) {
  devices({"A1"});
  sites(R"({"A1":{}})");
  peers.enqueue("dev", "A1/ready", {hold()});
  EXPECT_EQ(device_call([] { return api_action_device_ready(std::string("A1")); }).payload, "true");
  EXPECT_TRUE(eventually([&] { return pending("A1/ready?mask=15"); }));
}

// ---- Device-application actions ---------------------------------------------------------------

TEST_F(act_device, ApplicationActionsSendOneRequestEachAndShapeTheReply) {
  // The 5 given for SKT3 comes back as M3 in the opinfo row: the reply's socket names are
  // translated.
  sites(R"({"A1":{"opinfo":{"SKT3":5}},"B1":{}})");
  // "GANG-4" is expected back as mode "M4" with the raw text beside it, and the number 5 as the
  // string "5".
  configure(R"({"conf":{"mode":"GANG-4","name":"sim","sid":"S7","quantity":5}})");
  const std::string m4_ready = R"({"M1":true,"M2":true,"M3":true,"M4":true})";
  const std::string conf = R"({"mode":"M4","mode_raw":"GANG-4","name":"sim","quantity":"5","sid":"S7"})";
  const std::string run_ack = R"({"ack":"pass"})";
  // The closures run later, from the loop, so they hold the arguments by value; a reference to a
  // parameter would dangle by then.
  auto ready = [](field mask) { return [mask] { return api_action_ngd_ready(std::string("A1"), mask); }; };
  auto run = [](field name, field op, field mask, field option = std::nullopt) {
    return [=] { return api_action_ngd_run(name, op, mask, option); };
  };
  // One call with its expected payload and requests. An empty reply means that the payload is not
  // compared and the call just has to succeed; an empty sent means that nothing may reach the
  // application.
  struct row {
    const char* label;
    std::function<std::string()> entry;
    std::string reply;  // the payload, or the refusal's payload
    std::vector<std::string> sent;
  };
  // Masks are read by their leading number: "12abc" is 12, "abc" is 0 and "0x0F" stops at the x
  // and is 0. The value must fit 32 signed bits; 4294967299 is 2^32 + 3 and would wrap to a
  // plausible 3 if it were cut. Missing fields are refused first, in the order device, op, mask;
  // then an unknown site; then an op and last a mask out of range. The conf, info and valid rows
  // need a name but accept whatever it says, as their request does not carry it.
  const std::vector<row> rows = {
      {"mask", ready("15"), m4_ready, {"A1/ready?mask=15"}},
      {"hex mask", ready("0x0F"), m4_ready, {"A1/ready?mask=0"}},
      {"letters", ready("abc"), m4_ready, {"A1/ready?mask=0"}},
      {"empty mask", ready(""), m4_ready, {"A1/ready?mask=0"}},
      {"leading digits", ready("12abc"), m4_ready, {"A1/ready?mask=12"}},
      {"blank and sign", ready(" -3"), m4_ready, {"A1/ready?mask=-3"}},
      {"largest", ready("2147483647"), m4_ready, {"A1/ready?mask=2147483647"}},
      {"smallest", ready("-2147483648"), m4_ready, {"A1/ready?mask=-2147483648"}},
      {"past 32 bits", ready("2147483648"), device_refused("wrong mask."), {}},
      {"wrapping", ready("4294967299"), device_refused("wrong mask."), {}},
      {"ready without mask", ready(std::nullopt), device_refused("need mask."), {}},
      {"ready without name",
       [] { return api_action_ngd_ready(std::nullopt, std::string("1")); },
       device_refused("need device."),
       {}},
      {"run without anything", run(std::nullopt, std::nullopt, std::nullopt), device_refused("need device."), {}},
      {"run without name", run(std::nullopt, "2", "3"), device_refused("need device."), {}},
      {"run without op or mask", run("B1", std::nullopt, std::nullopt), device_refused("need op."), {}},
      {"run without op", run("B1", std::nullopt, "3"), device_refused("need op."), {}},
      {"run without mask", run("B1", "2", std::nullopt), device_refused("need mask."), {}},
      {"run", run("B1", "2", "3"), run_ack, {"B1/run/2?mask=3&embed=0"}},
      {"option not json", run("B1", "2", "3", "notjson"), run_ack, {"B1/run/2?mask=3&embed=0"}},
      {"option", run("B1", "2", "3", R"({"x":1})"), run_ack, {"B1/run/2?mask=3&embed=0"}},
      {"op past 32 bits", run("B1", "99999999999", "3"), device_refused("wrong op."), {}},
      {"op before mask", run("B1", "99999999999", "99999999999"), device_refused("wrong op."), {}},
      {"mask past 32 bits", run("B1", "2", "-2147483649"), device_refused("wrong mask."), {}},
      {"term", [] { return api_action_ngd_term(std::string("A1")); }, "0", {"A1/term"}},
      {"term without name", [] { return api_action_ngd_term(std::nullopt); }, device_refused("need device."), {}},
      {"status", [] { return api_action_ngd_status(std::string("A1")); }, "2", {"A1/status/"}},
      // A site the model does not have is refused before anything is sent.
      {"status of no site", [] { return api_action_ngd_status(std::string("a/b?c")); }, device_refused("wrong device."),
       {}},
      {"status of a site in lower case", [] { return api_action_ngd_status(std::string("a1")); },
       device_refused("wrong device."), {}},
      {"term of no site", [] { return api_action_ngd_term(std::string("E1")); }, device_refused("wrong device."), {}},
      {"opinfo of no site", [] { return api_action_ngd_opinfo(std::string("")); }, device_refused("wrong device."), {}},
      {"ready of no site", [] { return api_action_ngd_ready(std::string("Z9"), std::string("1")); },
       device_refused("wrong device."), {}},
      {"ready of no site without mask", [] { return api_action_ngd_ready(std::string("Z9"), std::nullopt); },
       device_refused("need mask."), {}},
      {"run of no site", run("Z9", "2", "3"), device_refused("wrong device."), {}},
      {"run of no site without op", run("Z9", std::nullopt, "3"), device_refused("need op."), {}},
      {"run of no site, op past 32 bits", run("Z9", "99999999999", "3"), device_refused("wrong device."), {}},
      {"hwinfo of no site", [] { return api_action_ngd_hwinfo(std::string("zz")); }, device_refused("wrong device."),
       {}},
      {"opinfo",
       [] { return api_action_ngd_opinfo(std::string("A1")); },
       R"({"M1":0,"M2":0,"M3":5,"M4":0})",
       {"A1/opinfo/"}},
      {"opinfo without name", [] { return api_action_ngd_opinfo(std::nullopt); }, device_refused("need device."), {}},
      {"site hwinfo", [] { return api_action_ngd_hwinfo(std::string("C2")); }, "", {"C2/hwinfo"}},
      {"whole hwinfo", [] { return api_action_ngd_hwinfo(std::nullopt); }, "", {"hwinfo"}},
      {"conf", [] { return api_action_ngd_conf(std::string("A1")); }, conf, {"conf"}},
      {"conf, no site", [] { return api_action_ngd_conf(std::string("zz")); }, conf, {"conf"}},
      {"conf, empty name", [] { return api_action_ngd_conf(std::string("")); }, conf, {"conf"}},
      {"conf without name", [] { return api_action_ngd_conf(std::nullopt); }, device_refused("need device."), {}},
      {"info", [] { return api_action_ngd_info(std::string("A1")); }, conf, {"conf"}},
      {"info, no site", [] { return api_action_ngd_info(std::string("zz")); }, conf, {"conf"}},
      {"info, empty name", [] { return api_action_ngd_info(std::string("")); }, conf, {"conf"}},
      {"info without name", [] { return api_action_ngd_info(std::nullopt); }, device_refused("need device."), {}},
      {"valid", [] { return api_action_ngd_valid(std::string("A1")); }, R"({"valid":1})", {"valid"}},
      {"valid, no site", [] { return api_action_ngd_valid(std::string("zz")); }, R"({"valid":1})", {"valid"}},
      {"valid, empty name", [] { return api_action_ngd_valid(std::string("")); }, R"({"valid":1})", {"valid"}},
      {"valid without name", [] { return api_action_ngd_valid(std::nullopt); }, device_refused("need device."), {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    // Cleared for each row, so that sent is the complete list of what this one call caused.
    peers.clear_log();
    const auto o = device_call(r.entry);
    // rfind with position 0 is a prefix test. No successful payload in the table starts with
    // {"info":, so the text alone tells a refusal from a result.
    if (r.reply.rfind(R"({"info":)", 0) == 0) {
      EXPECT_EQ(o.code, BE_GENERIC);
      EXPECT_EQ(o.error, r.reply);
    } else if (!r.reply.empty()) {
      // Prints the error on a mismatch, because the payload is empty when the call threw.
      EXPECT_EQ(o.payload, r.reply) << o.error;
    } else {
      // Reached by the two hwinfo rows, whose payload is left open.
      EXPECT_TRUE(o.error.empty()) << o.error;
    }
    // Checked for refusals too: their list is empty, which proves that the check came before the
    // sending.
    EXPECT_EQ(requests(), r.sent);
  }
  // The option that did not parse was logged; neither option reached the request.
  EXPECT_TRUE(log.contains("bad json: notjson [ "));
}

// Each reply has HTTP status 200, so the result hangs on the ack text alone: another case, a
// longer word or a missing member all give -1.
TEST_F(act_device, TermIsZeroOnlyForAnExactPass) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {R"({"ack":"pass"})", "0"},
      {R"({"ack":"PASS"})", "-1"},
      {R"({"ack":"passed"})", "-1"},
      {R"({"ack":"fail"})", "-1"},
      {"{}", "-1"},
  };
  for (const auto& [reply, expected] : rows) {
    SCOPED_TRACE(reply);
    // One queued answer serves one request, so each row gets its own.
    peers.enqueue("dev", "A1/term", {peersim::json_answer(200, parse_json(reply))});
    EXPECT_EQ(device_call([] { return api_action_ngd_term(std::string("A1")); }).payload, expected);
  }
  // Unlike the term result, the status number is handed on unchanged.
  peers.enqueue("dev", "B1/status", {peersim::json_answer(200, parse_json(R"({"status":3})"))});
  EXPECT_EQ(device_call([] { return api_action_ngd_status(std::string("B1")); }).payload, "3");
}

TEST_F(act_device, ApplicationFailuresPassThroughAndTheProcessLivesOn) {
  // A 500 with a body: the client's own failure, the peer its base address.
  peersim::answer broken = peersim::text_answer(500, "sorry");
  peers.enqueue("dev", "A1/status", {broken});
  auto o = device_call([] { return api_action_ngd_status(std::string("A1")); });
  EXPECT_EQ(o.code, BE_NETWORK);
  Json::Value error = parse_json(o.error);
  // Compared by its beginning only; what follows the fixed text is left open.
  EXPECT_EQ(error["info"].asString().rfind("\nDevice Server responsed with error message: ", 0), 0u)
      << error["info"].asString();
  // The base address, without the site or the device part of the path that was asked.
  EXPECT_EQ(error["peer"].asString(), machine_conf.ksng_uri + "/api/v1/json/");

  // A text where a flag belongs: the library's type error.
  peers.enqueue("dev", "A1/ready", {peersim::json_answer(200, parse_json(R"({"SKT1":"yes"})"))});
  o = device_call([] { return api_action_ngd_ready(std::string("A1"), std::string("1")); });
  // Code 0 beside a non-empty error means that a standard exception passed through, not a botex.
  EXPECT_EQ(o.code, 0);
  EXPECT_FALSE(o.error.empty());
  EXPECT_TRUE(o.payload.empty());

  // A body that is not JSON: logged, read as null.
  peers.enqueue("dev", "A1/status", {peersim::text_answer(200, "garbage")});
  // The null that stands for the unreadable body turns into the number 0 here, while opinfo below
  // passes it on as null.
  EXPECT_EQ(device_call([] { return api_action_ngd_status(std::string("A1")); }).payload, "0");
  peers.enqueue("dev", "A1/opinfo", {peersim::text_answer(200, "garbage")});
  EXPECT_EQ(device_call([] { return api_action_ngd_opinfo(std::string("A1")); }).payload, "null");
  // One log line for each of the two unreadable bodies.
  EXPECT_EQ(log.count("bad json: garbage [ "), 2);

  // Nobody listening: libcurl's text, the peer named as the devices.
  peers.refuse("dev");
  // With no connection there is no HTTP reply to quote, and the peer is a fixed name instead of
  // the address seen above.
  o = device_call([] { return api_action_ngd_valid(std::string("A1")); });
  EXPECT_EQ(o.code, BE_NETWORK);
  error = parse_json(o.error);
  EXPECT_EQ(error["peer"].asString(), "Device(s)");
  EXPECT_FALSE(error["info"].asString().empty());
  peers.accept("dev");
  // The same call as the one that failed, so a failure leaves nothing behind that would block the
  // next request.
  EXPECT_EQ(device_call([] { return api_action_ngd_valid(std::string("A1")); }).payload, R"({"valid":1})");
}

// ---- Device queries ---------------------------------------------------------------------------

TEST_F(act_device, DeviceQueriesRefuseAndReadWithoutRequests) {
  const std::vector<std::pair<const char*, std::function<std::string(const field&)>>> queries = {
      {"device_conf", api_query_device_conf},     {"device_info", api_query_device_info},
      {"device_hwinfo", api_query_device_hwinfo}, {"device_status", api_query_device_status},
      {"device_used", api_query_device_used},     {"device_opinfo", api_query_device_opinfo},
  };
  // As for the actions, the first round runs on an empty registry; the devices of the second round
  // stay for the rest of the test.
  for (const bool built : {false, true}) {
    if (built) devices({"A1", "A2", "B1"});
    for (const auto& [label, entry] : queries) {
      SCOPED_TRACE(std::string(label) + (built ? " with devices" : " before the machine"));
      // Unlike the hwinfo action, the hwinfo query has no nameless form, so all six queries need a
      // device.
      EXPECT_EQ(device_call([&entry = entry] { return entry(std::nullopt); }).error, device_refused("need device."));
      for (const field& name : built ? std::vector<field>{"a1", "Z9", ""} : std::vector<field>{"A1", "a1"})
        EXPECT_EQ(device_call([&entry = entry, &name] { return entry(name); }).error, device_refused("wrong device."));
    }
  }
  const field a1 = std::string("A1");
  // Nothing has been fetched for this device yet, and the query does not fetch it: null is the
  // answer, not an error.
  EXPECT_EQ(device_call([&] { return api_query_device_conf(a1); }).payload, "null");
  EXPECT_EQ(device_call([&] { return api_query_device_info(a1); }).payload, "null");
  EXPECT_EQ(device_call([&] { return api_query_device_hwinfo(a1); }).payload, "null");
  EXPECT_EQ(device_call([&] { return api_query_device_used(a1); }).payload, "true");
  // Changes the device directly, so the query must read the live flag.
  device("A1")->Use(false);
  EXPECT_EQ(device_call([&] { return api_query_device_used(a1); }).payload, "false");
  // Holds for the refusals and the reads above alike.
  EXPECT_TRUE(requests().empty());

  // The adapter usage once the action has fetched it.
  sites(R"({"A1":{}})");
  EXPECT_EQ(device_call([&] { return api_action_device_hwinfo(a1); }).payload, "true");
  // The fetch has ended when the action returns, so the query below finds its result without
  // waiting.
  EXPECT_EQ(requests(), std::vector<std::string>{"A1/hwinfo"});
  const Json::Value usage = parse_json(device_call([&] { return api_query_device_hwinfo(a1); }).payload);
  EXPECT_EQ(usage["module"], "SIM-A1");
  ASSERT_EQ(usage["adapters"].size(), 1u);
  EXPECT_EQ(usage["adapters"][0]["adapter"], "SIM-ADAPTER");
  // Still the one request of the action: the query was served from what the device keeps.
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(act_device, OpinfoDescribesEverySocket) {
  // Each socket gets a state of its own: M1 empty, M2 with a parcel without a result, M3 with a
  // parcel that has result 0, and M4 out of use.
  devices({"A1"});
  auto d = device("A1");
  const int64_t waiting = media_test::load_new_parcel(*device_test::socket_of(*d, "M2"));
  const int64_t passed = media_test::load_new_parcel(*device_test::socket_of(*d, "M3"));
  device_test::socket_of(*d, "M3")->Payload()->set_status_code(0);
  device_test::socket_of(*d, "M4")->Use(false);
  const Json::Value v = parse_json(device_call([] { return api_query_device_opinfo(std::string("A1")); }).payload);
  // An empty socket has no payload member at all, and its last_result is -1, the same as for a
  // parcel without a result.
  EXPECT_EQ(json_compact(v["M1"]), R"({"active":false,"last_result":-1,"used":true})");
  // The parcel's id is 64 bits wide but reported as a signed 32-bit number, so the expected text
  // is narrowed the same way.
  EXPECT_EQ(json_compact(v["M2"]), R"({"active":true,"last_result":-1,"payload":{"code":-1,"id":)" +
                                       std::to_string(static_cast<int32_t>(waiting)) + R"(},"used":true})");
  EXPECT_EQ(json_compact(v["M3"]), R"({"active":true,"last_result":0,"payload":{"code":0,"id":)" +
                                       std::to_string(static_cast<int32_t>(passed)) + R"(},"used":true})");
  EXPECT_EQ(v["M4"]["used"], false);
  // Four members and no more, so a socket out of use is still listed.
  EXPECT_EQ(v.size(), 4u);
}

// ---- Timing report ----------------------------------------------------------------------------

bool profiler_no_samples() {
  // A site may be listed with an empty table, so the samples are looked at and not the number of
  // sites.
  for (const auto& [label, table] : idevice_site_timings().copy_all())
    for (const auto& [site, samples] : table)
      if (!samples.empty()) return false;
  return true;
}

TEST_F(act_device, ProfilerListsEachExchangeUnderItsOwnKind) {
  const Json::Value empty =
      parse_json(R"({"site_info":null,"site_ready":null,"site_ready_to_run":null,"site_run":null,"site_status":null})");
  // The tables belong to the process: the empty report only where no test ran an exchange before.
  if (profiler_no_samples()) EXPECT_EQ(parse_json(device_call(api_query_profiler_info).payload), empty);
  // Other tests in the same process may have left samples, so the checks below compare with this
  // baseline and not with zero.
  const Json::Value before = parse_json(device_call(api_query_profiler_info).payload);
  // Counts the samples that are new since the baseline; a kind or site that was absent reads as
  // null and counts 0. The sizes are unsigned, so a table that shrank would give a huge number and
  // fail the comparison.
  const auto added = [&before](const Json::Value& now, const char* kind, const char* site) {
    return now[kind][site].size() - before[kind][site].size();
  };
  sites(R"({"D1":{},"D2":{}})");
  EXPECT_EQ(device_call([] { return api_action_ngd_status(std::string("D1")); }).payload, "2");
  Json::Value v = parse_json(device_call(api_query_profiler_info).payload);
  ASSERT_EQ(added(v, "site_status", "D1"), 1u);
  // New samples are appended, so the last element belongs to the call just made.
  const Json::Value& t = v["site_status"]["D1"][v["site_status"]["D1"].size() - 1];
  ASSERT_EQ(t.size(), 3u);
  // The three times of a sample never run backwards; equal values are allowed, as a quick exchange
  // can fit within one millisecond.
  EXPECT_LE(t[0].asInt64(), t[1].asInt64());
  EXPECT_LE(t[1].asInt64(), t[2].asInt64());
  // The bound also catches a wrong unit or clock: seconds since 1970 would be a thousand times
  // smaller.
  EXPECT_GT(t[0].asInt64(), 1600000000000);  // milliseconds since 1970
  for (const char* other : {"site_info", "site_run", "site_ready", "site_ready_to_run"})
    EXPECT_EQ(added(v, other, "D1"), 0u) << other;

  // A refused exchange adds nothing; the others each land under their kind.
  device_call([] { return api_action_ngd_ready(std::string("D2"), std::string("4294967299")); });
  // The call above is refused for its mask, 2^32 + 3, before anything is sent; this one alone
  // brings the count of D2 to 1.
  device_call([] { return api_action_ngd_ready(std::string("D2"), std::string("3")); });
  device_call([] { return api_action_ngd_run(std::string("D1"), std::string("1"), std::string("3"), std::nullopt); });
  v = parse_json(device_call(api_query_profiler_info).payload);
  EXPECT_EQ(added(v, "site_ready", "D2"), 1u);
  EXPECT_EQ(added(v, "site_run", "D1"), 1u);
  // Still the single status call from the start: running a site does not poll its status on the
  // side.
  EXPECT_EQ(added(v, "site_status", "D1"), 1u);
  EXPECT_EQ(added(v, "site_status", "D2"), 0u);
}

TEST_F(act_device, ASiteTheModelDoesNotHaveReachesNeitherTheApplicationNorTheTables) {
  sites(R"({"A1":{},"D1":{}})");
  // A model of four sites: A1 to B2.
  machine_code_override(8);
  // The whole report is kept, so that the comparison below notices a new sample of whatever kind
  // or site.
  const Json::Value before = parse_json(device_call(api_query_profiler_info).payload);
  for (const std::string site : {"C1", "D1", "P1", "x"}) {
    SCOPED_TRACE(site);
    // The entries refer to site by reference, which is fine as the vector does not outlive this
    // pass of the loop.
    for (const auto& entry : std::vector<std::function<std::string()>>{
             [&] { return api_action_ngd_status(site); }, [&] { return api_action_ngd_opinfo(site); },
             [&] { return api_action_ngd_term(site); }, [&] { return api_action_ngd_ready(site, std::string("1")); },
             [&] { return api_action_ngd_run(site, std::string("1"), std::string("1"), std::nullopt); },
             [&] { return api_action_ngd_hwinfo(site); }}) {
      const auto o = device_call(entry);
      EXPECT_EQ(o.code, BE_GENERIC);
      EXPECT_EQ(o.error, device_refused("wrong device."));
    }
  }
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(parse_json(device_call(api_query_profiler_info).payload), before);
  // B2 is the last site of this model and must still get through, which pins the upper end of the
  // check.
  EXPECT_EQ(device_call([] { return api_action_ngd_status(std::string("B2")); }).payload, "2");
  // -1 takes the override away. The checks above are EXPECTs, so a failed one still reaches this
  // line and later tests do not inherit the small model.
  machine_code_override(-1);
  // The same site is accepted again, so its refusal depended on the model alone.
  EXPECT_EQ(device_call([] { return api_action_ngd_status(std::string("D1")); }).payload, "2");
}

TEST_F(act_device, ProfilerPolledWhileTwoWorkersPollTheirStatus) {
  devices({"A1", "B1"});
  // Four readings of 1 keep both workers polling for a while, so that reads and appends overlap.
  sites(R"({"A1":{"status":[1,1,1,1]},"B1":{"status":[1,1,1,1]}})");
  test_clock clock;
  for (const char* site : {"A1", "B1"}) {
    IDevice_ng().site_run(site, 0, 1, Json::Value());
    device(site)->SetDeviceStatus(DEVICE_RUNNING);
    device(site)->Resume();
  }
  // The report is read over and over on this thread while both workers append.
  EXPECT_TRUE(eventually([&] {
    const Json::Value v = parse_json(device_call(api_query_profiler_info).payload);
    // A report that caught a sample half written could show a last time before its first.
    for (const char* site : {"A1", "B1"})
      for (const auto& t : v["site_status"][site]) EXPECT_LE(t[0].asInt64(), t[2].asInt64());
    // Ends when neither device is running any more; the final status itself is not checked.
    return device("A1")->GetDeviceStatus() != DEVICE_RUNNING && device("B1")->GetDeviceStatus() != DEVICE_RUNNING;
  }));
  const Json::Value v = parse_json(device_call(api_query_profiler_info).payload);
  // Four readings of 1 and the one that ends the run make five. Samples of earlier tests may be in
  // the table too, hence at least.
  EXPECT_GE(v["site_status"]["A1"].size(), 5u);
  EXPECT_GE(v["site_status"]["B1"].size(), 5u);
}

// ---- Over HTTP ----------------------------------------------------------------------------------

class device_routes : public json_api_test::json_api {
 protected:
  void SetUp() override {
    port_dev = peers.add_peer("dev", "device");
    machine_conf.ksng_uri = "http://127.0.0.1:" + std::to_string(port_dev);
    start();
  }
  void TearDown() override { ka_devices_set({}); }
  // Sends a form with the single field "name" to an action's route. The boundary "B" must be the
  // same in the body and in the header, or the server could not split the form.
  api_test::http_reply post_form(const std::string& action, const std::string& name) {
    // This port is the inherited one, of the server under test.
    return api_test::http_request(port, "POST", std::string(am_action_prefix) + "/" + action,
                                  api_test::form_data_body("B", {{"name", name}}),
                                  {{"Content-Type", "multipart/form-data; boundary=B"}});
  }
  peersim::server peers;
  uint16_t port_dev = 0;
};

TEST_F(device_routes, AnApplicationDownIsTheClientsNetworkErrorOnTheWireAndOnBroadcast) {
  // Connected before the failing request, since a listener that joins later would miss the
  // broadcast.
  api_test::ws_client listener(port);
  ASSERT_TRUE(listener.connected());
  peers.refuse("dev");
  const auto reply = post_form("ngd_status", "A1");
  EXPECT_EQ(reply.status, 501);
  const Json::Value body = parse_json(reply.body);
  // The same failure as in the entry tests, where it is BE_NETWORK; here its number on the wire is
  // fixed.
  EXPECT_EQ(body["code"], 6);
  EXPECT_EQ(body["error"]["peer"], "Device(s)");
  // Compared through the program's own text function, so the test does not depend on the wording
  // of the installed libcurl.
  EXPECT_EQ(body["error"]["info"].asString(), remote_curl_text(CURLE_COULDNT_CONNECT));
  // Exactly one broadcast, and the same bytes as the reply's body.
  EXPECT_EQ(broadcasts_heard(listener), std::vector<std::string>{reply.body});
  // The server goes on.
  peers.accept("dev");
  EXPECT_EQ(post_form("ngd_status", "A1").body, R"({"ack":0,"payload":2})");
}

TEST_F(device_routes, DuringARunTheRouteRefusesWhileTheEntryAnswers) {
  // A device without sockets is enough, as just its status is read.
  auto a1 = std::make_shared<CKaDevice>("A1", nullptr);
  a1->SetDeviceStatus(DEVICE_DONE);
  ka_devices_set({{"A1", a1}});
  // Stands for a run in progress until the end of the test.
  json_api_test::parked_run run;
  // The refusal belongs to the route: the same action called directly below, with the run still
  // parked, answers 3, the number of DEVICE_DONE.
  EXPECT_EQ(post_form("device_status", "A1").body, R"({"code":1,"error":{"info":"Machine is busy."}})");
  EXPECT_EQ(api_action_device_status(std::string("A1")), R"({"ack":0,"payload":3})");
}

}  // namespace

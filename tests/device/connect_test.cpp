// The machine connect and the adapter usage against the device application of the peers'
// stand-in on 127.0.0.1.
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/io_service.h"
#include "core/json_utils.h"
#include "device_fixture.h"
#include "peer_sim.h"
#include "records/project.h"
#include "support/expect.h"
#include "support/log_capture.h"

using namespace device_test;

namespace {

peersim::answer reply(const std::string& body, int status = 200) {
  peersim::answer a;
  a.status = status;
  a.body = body;
  return a;
}

// Counts the contact signals and notes whether they came on the test's own thread.
class contact_watch {
 public:
  contact_watch()
      : begin_(sig_contact_begin.connect([this] { note(begins_); })),
        end_(sig_contact_end.connect([this] { note(ends_); })) {}
  int begins() const { return begins_; }
  int ends() const { return ends_; }
  bool on_test_thread() const { return on_test_thread_; }

 private:
  // The flag is set before the count goes up, so a test that has seen the count also sees the
  // flag.
  void note(std::atomic<int>& n) {
    if (std::this_thread::get_id() == test_thread_) on_test_thread_ = true;
    ++n;
  }
  // Taken at construction, so the watch must be made on the test's own thread.
  const std::thread::id test_thread_ = std::this_thread::get_id();
  std::atomic<int> begins_{0}, ends_{0};
  std::atomic<bool> on_test_thread_{false};
  // Declared last: the slots connect once the counters exist and are disconnected before the
  // counters are destroyed.
  boost::signals2::scoped_connection begin_, end_;
};

// The stand-in's device application and the shared I/O service, around a machine of a model.
class device_app : public ::testing::Test {
 protected:
  void SetUp() override {
    io_service_start();
    port = peers.add_peer("dev", "device");
  }
  // Stop comes before the join, which waits for the service's thread to finish. Each test's
  // device_env is a local, so it is gone by now.
  void TearDown() override {
    io_service_stop();
    io_service_thread_join();
  }
  // The port is known only once SetUp has added the peer, so the address is built inside each
  // test.
  void point_at_stand_in() { machine_conf.ksng_uri = "http://127.0.0.1:" + std::to_string(port); }

  peersim::server peers;
  uint16_t port = 0;
};

}  // namespace

TEST_F(device_app, ConnectAdoptsTheConfigurationForTheModel) {
  // One configuration reply and what the connect leaves behind. In the refused rows, io_model and
  // label show how far it got: V4 means that nothing was adopted, S4 that only the project was
  // refused. A null project is not compared.
  struct row {
    const char* model;
    std::string conf;
    std::string error;  // empty: the connect succeeds
    const char* io_model;
    const char* label;
    const char* project;
    int64_t qty;
  };
  // GANG-8 is turned into M8 before the model's check, which is why the refusal names M8. An
  // absent name gives label S1, an absent sid an empty project name and an absent quantity 0. In
  // the long row the mode has 2 + 900000 bytes; its message keeps 1024 characters: G, the two of
  // the escaped \r and 1021 more.
  const std::vector<row> rows = {
      {"tq05x", R"({"mode": "GANG-4", "name": "L7", "sid": "lot-7", "quantity": "12", "adapter:0": "AD1"})", "", "M4",
       "L7", "lot-7", 12},
      {"tq05ex", R"({"mode": "GANG-1", "sid": "lot-1", "quantity": "9223372036854775807"})", "", "M1", "S1", "lot-1",
       INT64_MAX},
      {"tq05x", R"({"mode": "GANG-2"})", "", "M2", "S1", "", 0},
      {"tq05a", R"({"mode": "S8", "sid": "s"})", "", "S8", "S1", "s", 0},
      {"tq05x", R"({"mode": "S4", "name": "L9"})", "Unrecognized device layout mode: (S4).", "V4", "S1", nullptr, 0},
      {"tq05a", R"({"mode": "GANG-8"})", "Unrecognized device layout mode: (M8).", "V4", "S1", nullptr, 0},
      {"tq05a", "not json", "Unrecognized device layout mode: ().", "V4", "S1", nullptr, 0},
      // The application's text is quoted as the log quotes outside text.
      {"tq05a", R"({"mode": "G\r)" + std::string(900000, 'G') + R"("})",
       "Unrecognized device layout mode: (G\\r" + std::string(1021, 'G') + "... (900002 bytes)).", "V4", "S1", nullptr, 0},
      // A quantity that is no whole number goes on as text, and the project refuses it; the
      // options set before stay set.
      {"tq05a", R"({"mode": "S4", "name": "L2", "sid": "q", "quantity": "-3"})", "Need quantity to create project!",
       "S4", "L2", nullptr, 0},
      {"tq05a", R"({"mode": "S4", "sid": "q", "quantity": "99999999999999999999"})",
       "Need quantity to create project!", "S4", "S1", nullptr, 0},
  };
  for (const auto& r : rows) {
    // Cut to 80 characters, or the 900 kB row would flood the trace.
    SCOPED_TRACE(std::string(r.model) + " " + r.conf.substr(0, 80));
    device_env env(r.model);
    point_at_stand_in();
    options_set_machine_io_model("V4");  // what a refused connect leaves
    peers.enqueue("dev", "conf", {reply(r.conf)});
    // Made anew for each row and before the connect, so its counts start at zero and miss no
    // signal.
    contact_watch contacts;
    log_capture log;
    const raised e = catch_botex([] { EXPECT_EQ(CKaDevice::Connect(), 0); });
    EXPECT_EQ(options_get_machine_io_model(), r.io_model);
    EXPECT_EQ(options_get_machine_io_label(), r.label);
    // The signals come on another thread, so the count may lag behind the return of Connect.
    ASSERT_TRUE(eventually([&] { return contacts.begins() == 1; }));
    // A refused connect has announced its begin but no end; the continue skips the project checks,
    // for which these rows hold no values.
    if (!r.error.empty()) {
      EXPECT_TRUE(e.thrown);
      EXPECT_EQ(e.code, BE_GENERIC);
      EXPECT_EQ(e.info, r.error);
      EXPECT_EQ(contacts.ends(), 0);
      continue;
    }
    ASSERT_FALSE(e.thrown) << e.info;
    ASSERT_TRUE(eventually([&] { return contacts.ends() == 1; }));
    // Checked after both signals have arrived; earlier, one still to come could not be judged.
    EXPECT_FALSE(contacts.on_test_thread());

    const auto project = project_current();
    ASSERT_TRUE(project);
    EXPECT_EQ(project->name, r.project);
    EXPECT_EQ(project->qty.qty, r.qty);
    EXPECT_EQ(project->qty.ctrl, QTY_PASS);
    // The whole configuration, as texts, mode_raw included.
    Json::Value info = parse_json(r.conf);
    for (auto& member : info) member = member.asString();
    // mode_raw must be copied before mode is overwritten: for the first row it holds GANG-4 while
    // mode becomes M4.
    info["mode_raw"] = info["mode"];
    info["mode"] = r.io_model;
    EXPECT_EQ(project->info, info);

    EXPECT_TRUE(log.contains("remote conf:"));
    EXPECT_TRUE(log.contains(std::string("mode = ") + r.io_model));
    EXPECT_TRUE(log.contains(std::string("adapter label: ") + r.label));
    EXPECT_TRUE(log.contains(std::string("adapter model: ") + r.io_model));
  }
}

TEST_F(device_app, ConnectWithoutTheApplicationRaisesTheClientsNetworkError) {
  device_env env("tq05x");
  point_at_stand_in();
  peers.refuse("dev");
  contact_watch contacts;
  const raised e = catch_botex([] { CKaDevice::Connect(); });
  EXPECT_TRUE(e.thrown);
  EXPECT_EQ(e.code, BE_NETWORK);
  ASSERT_TRUE(eventually([&] { return contacts.begins() == 1; }));
  EXPECT_EQ(contacts.ends(), 0);
  EXPECT_FALSE(project_current());

  // Listening again: the next connect goes through.
  peers.accept("dev");
  // The same watch runs on, so the one end counted below belongs to this second connect.
  peers.enqueue("dev", "conf", {reply(R"({"mode": "GANG-8", "sid": "again"})")});
  CKaDevice::Connect();
  EXPECT_EQ(project_current()->name, "again");
  EXPECT_TRUE(eventually([&] { return contacts.ends() == 1; }));
}

TEST_F(device_app, UsageKeepsTheLastObjectTheApplicationReported) {
  device_env env("tq05x");
  point_at_stand_in();
  auto d = make_device("A1", "M4");
  EXPECT_TRUE(device_usage_json(d).isNull());

  struct row {
    const char* hwinfo;
    const char* expected;
  };
  // The limit is life times 10000: 5 gives 50000, and 300000 gives 3000000000, beyond a signed
  // 32-bit integer. A usage given as an object is listed in key order, so b 2, a 1, c 3 becomes
  // [1, 2, 3].
  const std::vector<row> rows = {
      {R"({"device": "X", "adapter": {"adapter": "AD1", "life": 5, "usage": [10, 20]}})",
       R"({"module": "X", "adapters": [{"adapter": "AD1", "limit": 50000, "used": [10, 20]}]})"},
      {R"({"device": "Y", "adapter": {"adapter": "AD1", "life": 1, "usage": []},
           "usage": {"adapter": "AD2", "life": 300000, "usage": {"b": 2, "a": 1, "c": 3}}})",
       R"({"module": "Y", "adapters": [{"adapter": "AD1", "limit": 10000, "used": []},
                                       {"adapter": "AD2", "limit": 3000000000, "used": [1, 2, 3]}]})"},
      {R"({"device": "X"})", R"({"module": "X", "adapters": []})"},
      // Not an object: the record stays as it was.
      {R"([{"device": "Z"}])", R"({"module": "X", "adapters": []})"},
      {"not json", R"({"module": "X", "adapters": []})"},
  };
  // The rows build on one another: each object reply replaces the whole record, and the last two
  // expect what the third left.
  for (const auto& r : rows) {
    peers.enqueue("dev", "A1/hwinfo", {reply(r.hwinfo)});
    d->__usage__();
    EXPECT_EQ(device_usage_json(d), parse_json(r.expected)) << r.hwinfo;
  }
  auto log = peers.log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().target, "/api/v1/json/device/A1/hwinfo");

  // A failed exchange raises the client's error and keeps the record.
  peers.enqueue("dev", "A1/hwinfo", {reply("{}", 500)});
  // The body is a valid object, so the unchanged record below shows that the status alone keeps it
  // out.
  EXPECT_EQ(catch_botex([&] { d->__usage__(); }).code, BE_NETWORK);
  peers.refuse("dev");
  EXPECT_EQ(catch_botex([&] { d->__usage__(); }).code, BE_NETWORK);
  EXPECT_EQ(device_usage_json(d), parse_json(R"({"module": "X", "adapters": []})"));

  // A device never fetched has none.
  EXPECT_TRUE(device_usage_json(make_device("B1", "M4")).isNull());
}

TEST_F(device_app, UsageIsReadWhileAWorkerReplacesIt) {
  device_env env("tq05x");
  point_at_stand_in();
  auto d = make_device("A1", "M4");
  // A standing answer, since the worker asks 30 times.
  peers.set_default("dev", "A1/hwinfo",
                    reply(R"({"device": "X", "adapter": {"adapter": "AD1", "life": 5, "usage": [1, 2, 3]}})"));
  std::atomic<bool> done{false};
  std::thread fetcher([&] {
    for (int i = 0; i < 30; ++i) d->__usage__();
    done = true;
  });
  const Json::Value expected = parse_json(R"({"module": "X", "adapters": [{"adapter": "AD1", "limit": 50000, "used": [1, 2, 3]}]})");
  // Reads run against the worker's replacements until its last fetch is done. Null is allowed only
  // because the first fetch may not have ended; after that, a half-written record would differ
  // from the expected one.
  while (!done) {
    const Json::Value seen = device_usage_json(d);
    if (!seen.isNull()) EXPECT_EQ(seen, expected);
  }
  fetcher.join();
  EXPECT_EQ(device_usage_json(d), expected);
}

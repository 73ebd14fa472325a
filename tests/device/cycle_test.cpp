// The device's workers and its programming cycle against the device application of the peers'
// stand-in: deadlines, joins, the bodies' guard, the empty check, the start with its
// corrections, the status polling, whole runs, the error endings, two sites at once and a
// device that goes on its own worker.
#include <condition_variable>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/json_utils.h"
#include "core/paths.h"
#include "device/idevice.h"
#include "device_fixture.h"
#include "core/debug.h"
#include "lua/scriptify.h"
#include "motion/ka_clamp_05e.h"
#include "peer_device.h"
#include "peer_sim.h"
#include "records/bnw_counter.h"
#include "records/job.h"
#include "records/parcel.h"
#include "records/project.h"
#include "records/running.h"
#include "records/session.h"
#include "support/cmm/sim_card.h"
#include "support/expect.h"
#include "support/gate.h"
#include "support/log_capture.h"
#include "support/lua_test_util.h"
#include "support/peer_test_util.h"
#include "support/sqlite_rows.h"
#include "support/test_clock.h"

using namespace device_test;
using media_test::load_new_parcel;
using namespace std::chrono_literals;

namespace {

const std::string kDevicePath = "/api/v1/json/device/";

// A device whose worker fields can be read and whose Ready body a test can replace.
class probe_device : public CKaDevice {
 public:
  using CKaDevice::CKaDevice;
  ~probe_device() override {
    if (on_destroy) on_destroy();
  }
  std::string task() {
    std::lock_guard<std::mutex> lock(state_lock_);
    return task_name_;
  }
  int64_t deadline() {
    std::lock_guard<std::mutex> lock(state_lock_);
    return deadline_;
  }
  bool holds_worker() {
    std::lock_guard<std::mutex> lock(state_lock_);
    return worker_ != nullptr;
  }
  void Ready_() override {
    if (ready_body)
      ready_body();
    else
      CKaDevice::Ready_();
  }
  std::function<void()> ready_body;
  std::function<void()> on_destroy;
};

// Every device a test made: its workers hold it, so it is gone only once they have ended.
std::vector<std::weak_ptr<probe_device>>& made_probes() {
  static std::vector<std::weak_ptr<probe_device>> made;
  return made;
}

std::shared_ptr<probe_device> make_probe(const std::string& name, const std::string& layout,
                                         const std::shared_ptr<CKaClamp>& clamp = nullptr) {
  options_set_machine_io_model(layout);
  auto device = std::make_shared<probe_device>(name, clamp);
  made_probes().push_back(device);
  device->conf_load();
  // Status READY and empty sockets: the running store outlives a test.
  device->Reset();
  return device;
}

// A clamp that switches at once and notes with each switch how many requests the device
// application had seen by then.
class timeline_clamp : public CKaClamp {
 public:
  explicit timeline_clamp(const peersim::server& peers) : CKaClamp("Clamp_A1"), peers_(peers) {}
  int Disconnect() override { return 0; }
  bool State() override { return on_; }
  void Switch(bool on) override {
    std::lock_guard<std::mutex> lock(mutex_);
    switches_.push_back({on, peers_.log().size()});
    on_ = on;
  }
  struct step {
    bool on;
    size_t requests_before;
  };
  std::vector<step> switches() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return switches_;
  }

 private:
  const peersim::server& peers_;
  std::atomic<bool> on_{false};
  mutable std::mutex mutex_;
  std::vector<step> switches_;
};

// What the device had written when each of its events came.
struct seen_event {
  KIO_SIG code;
  std::string text;
  int status;
  std::string description;
};

class event_watch {
 public:
  explicit event_watch(CKaDevice& d)
      : conn_(d.sig.connect([this, &d](sig_s<KIO_SIG> e) {
          seen_event s{e.code, e.text, d.GetDeviceStatus(), d.GetDeviceDescription()};
          std::lock_guard<std::mutex> lock(mutex_);
          events_.push_back(s);
        })) {}
  std::vector<seen_event> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<std::string> texts(KIO_SIG code) const {
    std::vector<std::string> out;
    for (const auto& e : events())
      if (e.code == code) out.push_back(e.text);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<seen_event> events_;
  boost::signals2::scoped_connection conn_;
};

class cycle_on : public ::testing::Test {
 protected:
  explicit cycle_on(const std::string& model) : env(model) {}
  device_env env;
  peersim::server peers;
  uint16_t port = 0;
  log_capture log;

  void SetUp() override {
    port = peers.add_peer("dev", "device");
    machine_conf.ksng_uri = "http://127.0.0.1:" + std::to_string(port);
    // The options outlive a test: every one the cycle reads starts at its default.
    options_set_automatic_device_maximum_wait(300);
    options_set_automatic_socket_recorrection(3);
    options_set_skip_ready_check(9);
    options_set_auto_fetch_usage_info(false);
    options_set_clamp_on_wait(2000);
    options_set_clamp_off_wait(2000);
    open_run_records();
    lua_init();
  }
  void TearDown() override {
    // A worker left running past its deadline still logs and asks the stand-in: let it end
    // before the log capture, the stand-in and the process go.
    for (const auto& made : made_probes()) EXPECT_TRUE(eventually([&] { return made.expired(); }));
    made_probes().clear();
    lua_uninit();
    CKaDevice::set_close_bound_for_test(std::chrono::milliseconds(15'000));
  }

  // The site's settings in the stand-in; four sockets unless they say otherwise.
  void site_json(const std::string& name, Json::Value settings) {
    if (!settings.isMember("sockets")) settings["sockets"] = parse_json(R"(["SKT1", "SKT2", "SKT3", "SKT4"])");
    Json::Value all(Json::objectValue);
    all["sites"][name] = settings;
    peersim::device_configure(port, all);
    peers.clear_log();
  }
  void site(const std::string& name, const std::string& settings) { site_json(name, parse_json(settings)); }

  // The device application's requests in order, without the common path.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    for (const auto& e : peers.log())
      if (e.target.compare(0, kDevicePath.size(), kDevicePath) == 0) out.push_back(e.target.substr(kDevicePath.size()));
    return out;
  }
  size_t count_requests(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& r : requests())
      if (r.compare(0, prefix.size(), prefix) == 0) ++n;
    return n;
  }
};

// The tq05a on the simulated clamps of the test, and the tq05e whose clamp is a card output
// of the card library stand-in.
class cycle : public cycle_on {
 protected:
  cycle() : cycle_on("tq05a") {}
};
class card_cycle : public cycle_on {
 protected:
  card_cycle() : cycle_on("tq05e") {}
};

void set_used(CKaDevice& d, const std::string& socket, bool used) {
  auto s = socket_of(d, socket);
  s->Use(used);
  s->Sync_Used();
}

}  // namespace

// ---- Deadlines and joins ---------------------------------------------------------------------

TEST(device_deadlines, FollowTheModelAndTheOptionsWithoutWrapping) {
  struct row {
    std::string model;
    const char* entry;
    int32_t wait_s;
    int64_t deadline;
  };
  const std::vector<row> rows = {
      {"tq05a", "Ready", 300, 64000},             // a model with clamps adds both clamp waits
      {"tq02", "Ready", 300, 60000},              // one without does not
      {"tq05a", "Run", 300, 300000},
      {"tq05a", "Resume", 3000000, 3000000000},  // 64 bits: no wrapped product
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.model + " " + r.entry);
    device_env env(r.model);
    peersim::server peers;
    const uint16_t port = peers.add_peer("dev", "device");
    machine_conf.ksng_uri = "http://127.0.0.1:" + std::to_string(port);
    machine_conf.device_pincheck_timeout = 60000;
    options_set_automatic_device_maximum_wait(r.wait_s);
    auto d = make_probe("A1", "M4");
    gate release;
    d->ready_body = [&] { release.pass(); };
    const std::string entry = r.entry;
    if (entry == "Ready") d->Ready();
    if (entry == "Run") d->Run(parse_json(R"({"embed": 1})"));
    if (entry == "Resume") {
      d->SetDeviceStatus(DEVICE_RUNNING);
      d->Resume();
    }
    EXPECT_EQ(d->task(), entry);
    EXPECT_EQ(d->deadline(), r.deadline);
    release.open();
    // The Run and Resume bodies end on their own against the idle stand-in.
    EXPECT_TRUE(eventually([&] { return d->Timed_Join(); }));
    EXPECT_EQ(d->task(), "");
    EXPECT_EQ(d->deadline(), 0);
  }
}

TEST_F(cycle, JoinsWaitWithinTheDeadlineAndClearTheWorkerOnceItEnded) {
  auto d = make_probe("A1", "M4");
  // A new device holds no worker.
  EXPECT_TRUE(d->IsReady());
  EXPECT_FALSE(d->holds_worker());

  // A Ready worker that ends by itself: the next Ready joins it and takes its place.
  d->ready_body = [] {};
  d->Ready();
  EXPECT_TRUE(eventually([&] { return log.contains("**locked** ready_, A1"); }));
  machine_conf.device_pincheck_timeout = 150;
  options_set_clamp_on_wait(0);
  options_set_clamp_off_wait(0);
  gate release;
  d->ready_body = [&] { release.pass(); };
  d->Ready();
  EXPECT_EQ(log.count("Thread joined: "), 1);
  EXPECT_TRUE(log.contains(" for A1"));
  EXPECT_EQ(d->task(), "Ready");
  EXPECT_EQ(d->deadline(), 150);

  // Past the deadline: false with the record; a second call checks once and is false again.
  EXPECT_FALSE(d->Timed_Join());
  EXPECT_EQ(log.count("a thread timed_out: A1, with: Ready, start at :"), 1);
  EXPECT_TRUE(log.contains("[1/10000000]seconds since Jan 1, 1970, should before :"));
  EXPECT_TRUE(log.contains(", timeout:150 milliseconds"));
  EXPECT_FALSE(d->Timed_Join());
  EXPECT_TRUE(d->holds_worker());
  EXPECT_EQ(d->task(), "Ready");

  // Once the worker has ended the next join takes it and clears the fields.
  release.open();
  EXPECT_TRUE(eventually([&] { return d->Timed_Join(); }));
  EXPECT_FALSE(d->holds_worker());
  EXPECT_EQ(d->task(), "");
  EXPECT_EQ(d->deadline(), 0);
}

TEST_F(cycle, CloseWaitsForTheWorkerBeforeItLetsGoOfTheClamp) {
  auto clamp = std::make_shared<test_clamp>(true);
  auto d = make_probe("A1", "M4", clamp);
  gate release;
  std::atomic<bool> body_done{false};
  d->ready_body = [&] {
    release.pass();
    body_done = true;
  };
  d->Ready();
  auto closing = std::async(std::launch::async, [&] {
    d->Close();
    return body_done.load();
  });
  EXPECT_EQ(closing.wait_for(200ms), std::future_status::timeout);
  release.open();
  EXPECT_TRUE(closing.get());
  EXPECT_FALSE(d->holds_worker());
  EXPECT_EQ(clamp->switches(), (std::vector<bool>{false}));
}

// A worker that does not end at the stop (stuck where no stop reaches, as in a script's hook that
// never returns) is named once the close's bound has passed, with the application whose
// requests are then abandoned, and again once it outlives that too; it is waited for: the close
// ends with it, never leaving a worker running behind the device's release.
TEST_F(cycle, CloseNamesAWorkerThatOutlastsItsBoundAndWaitsForIt) {
  CKaDevice::set_close_bound_for_test(std::chrono::milliseconds(300));
  auto clamp = std::make_shared<test_clamp>(true);
  auto d = make_probe("A1", "M4", clamp);
  gate release;
  d->ready_body = [&] { release.pass(); };
  d->Ready();
  auto closing = std::async(std::launch::async, [&] { d->Close(); });
  ASSERT_TRUE(eventually([&] { return log.contains("waiting for it"); }, std::chrono::seconds(30)));
  EXPECT_TRUE(log.contains("A1: a worker (Ready) is still running 300 ms after its stop; its requests to the device "
                           "application at " +
                           IDevice_ng::peer() + " are abandoned"));
  EXPECT_TRUE(log.contains("A1: a worker (Ready) is still running once its requests were abandoned; waiting for it (a "
                           "script's hook has not returned)"));
  EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_TRUE(clamp->switches().empty()) << "the clamp stays until the worker has ended";
  release.open();
  ASSERT_TRUE(ready_within(closing));
  closing.get();
  EXPECT_FALSE(d->holds_worker());
  EXPECT_EQ(d.use_count(), 1);
  EXPECT_EQ(clamp->switches(), (std::vector<bool>{false}));
}

// A run's results on their way when the device closes (the quit came while the application
// was answering) are still booked: the close lets a request in flight run till its bound. The
// release halts every site first, so their bounds run together.
TEST_F(cycle, CloseLetsARequestInFlightAnswerAndBooksTheRun) {
  peersim::answer late;
  late.body = R"({"SKT1": 0, "SKT2": 0, "SKT3": 5, "SKT4": 0})";
  late.delay = std::chrono::milliseconds(500);
  late.repeat = true;
  peers.set_default("dev", "A1/opinfo", late);
  site("A1", R"({"running_ms": 0})");
  auto d = make_probe("A1", "M4");
  load_new_parcel(*socket_of(*d, "M1"));
  load_new_parcel(*socket_of(*d, "M3"));
  d->Run();
  ASSERT_TRUE(eventually([&] { return count_requests("A1/opinfo/") == 1; }));
  d->Halt();
  d->Close();
  EXPECT_FALSE(d->holds_worker());
  EXPECT_EQ(d->GetDeviceStatus(), DEVICE_DONE) << d->GetDeviceDescription();
  EXPECT_EQ(socket_of(*d, "M1")->Payload()->status_code(), 0);
  EXPECT_EQ(socket_of(*d, "M3")->Payload()->status_code(), 5);
  EXPECT_FALSE(log.contains("after its stop"));
  EXPECT_FALSE(log.contains("had not answered"));
}

// Close stops the worker wherever it waits: on the site's status poll (a run the device
// application never finishes, within a 300 s deadline), on a clamp that never switches, or on
// a request a silent device application took and never answers (within the client's 100 s).
TEST_F(cycle, CloseEndsAWaitingWorkerWithTheFailureAndJoinsIt) {
  const peer_test::fault_switches faults(boost::filesystem::path(std::getenv("TMPDIR")) / "faults");
  struct row {
    const char* what;
    const char* entry;
    const char* silent_request;  // the request the silent application holds (none: it answers)
    const char* abnormal_log;    // the body's record of a failure, at its level
    int level;
  };
  const std::vector<row> rows = {
      {"a run the site never finishes", "Run", nullptr, "A1 abnormal run_: ", klog::error},
      {"an empty check on a stuck clamp", "Ready", nullptr, "A1 abnormal ready_", klog::fatal},
      {"a run start the application never answers", "Run", "A1/ready_to_run", "A1 abnormal run_: ", klog::error},
      {"an empty check the application never answers", "Ready", "A1/ready", "A1 abnormal ready_", klog::fatal},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string entry = r.entry;
    site("A1", R"({"running_ms": 600000})");
    auto clamp = std::make_shared<test_clamp>(true);
    auto d = make_probe("A1", "M4", clamp);
    load_new_parcel(*socket_of(*d, r.silent_request ? "M2" : "M1"));
    d->SetDeviceDescription("nothing special.");
    log.clear();
    // A request the application sits on is abandoned after the bound; every other wait ends at
    // the stop, however long the worker then takes to see it.
    CKaDevice::set_close_bound_for_test(r.silent_request ? std::chrono::milliseconds(300) : std::chrono::seconds(600));
    if (r.silent_request) {
      // M1 used, empty and fresh: the empty check asks for it.
      set_used(*d, "M1", true);
      faults.on("device-silent");
      if (entry == "Run")
        d->Run();
      else
        d->Ready();
      ASSERT_TRUE(eventually([&] {
        for (const auto& e : peers.log())
          if (e.target.find(kDevicePath + r.silent_request) == 0 && e.action == "silent") return true;
        return false;
      }));
    } else if (entry == "Run") {
      d->Run();
      ASSERT_TRUE(eventually([&] { return count_requests("A1/status/") >= 1; }));
    } else {
      clamp->stuck = true;
      d->Ready();
      // Polling the clamp: the switch has been made and the state read again.
      ASSERT_TRUE(eventually([&] { return clamp->states >= 3; }));
    }
    event_watch events(*d);
    auto closing = std::async(std::launch::async, [&] { d->Close(); });
    // Far inside the run's deadline, the clamp's time limit and the client's transfer limit.
    ASSERT_EQ(closing.wait_for(scaled(30s)), std::future_status::ready);
    closing.get();
    faults.off("device-silent");
    // The worker has ended: it let go of the device, and nothing is held any more.
    EXPECT_FALSE(d->holds_worker());
    EXPECT_EQ(d.use_count(), 1);
    EXPECT_EQ(d->GetDeviceStatus(), DEVICE_BAD);
    EXPECT_NE(d->GetDeviceDescription().find("device closed."), std::string::npos) << d->GetDeviceDescription();
    const auto seen = events.events();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].code, KS_ABNORMAL);
    EXPECT_EQ(seen[1].code, KS_STATE);
    EXPECT_EQ(seen[1].status, DEVICE_BAD);
    bool logged = false;
    for (const auto& rec : log.records())
      if (rec.message.find(r.abnormal_log) != std::string::npos) logged = rec.severity == r.level;
    EXPECT_TRUE(logged);
    EXPECT_TRUE(log.contains("device closed."));
    // A request the close ended names the application it was waiting for.
    EXPECT_EQ(log.contains("had not answered when its device closed: " + IDevice_ng::peer()), r.silent_request != nullptr);
    EXPECT_FALSE(log.contains("a thread timed_out"));
    EXPECT_FALSE(log.contains("Failed to wait on clamp"));
    // Only a request in flight waits for the close's bound, and is then abandoned.
    EXPECT_EQ(log.contains("after its stop; its requests to the device application"), r.silent_request != nullptr);
    EXPECT_FALSE(log.contains("waiting for it"));
    EXPECT_EQ(count_requests("A1/opinfo/"), 0u);
  }
}

// The requests a close ends besides a worker's own: the usage fetch on its caller's thread,
// which holds the state lock the close takes, and a worker's wait for its scope behind another
// client's request that the application never answers.
TEST_F(cycle, CloseEndsTheWaitsOfItsCallersBehindASilentApplication) {
  const peer_test::fault_switches faults(boost::filesystem::path(std::getenv("TMPDIR")) / "faults");
  {
    auto d = make_probe("A1", "M4");
    faults.on("device-silent");
    auto fetching = std::async(std::launch::async, [&] { return d->HWInfo(); });
    ASSERT_TRUE(eventually([&] { return count_requests("A1/hwinfo") == 1; }));
    auto closing = std::async(std::launch::async, [&] { d->Close(); });
    ASSERT_EQ(closing.wait_for(scaled(30s)), std::future_status::ready);
    ASSERT_TRUE(ready_within(fetching));
    EXPECT_TRUE(fetching.get()) << "the fetch was run, and failed";
    EXPECT_FALSE(d->usage());
    faults.off("device-silent");
  }
  {
    // The application's configuration is held; the run's usage fetch needs the same scope.
    peersim::answer held;
    held.act = peersim::answer::action::hold;
    peers.set_default("dev", "conf", held);
    options_set_auto_fetch_usage_info(true);
    site("A1", R"({"running_ms": 0})");
    auto d = make_probe("A1", "M4");
    load_new_parcel(*socket_of(*d, "M1"));
    d->Open();
    auto other = std::async(std::launch::async, [] {
      IDevice_ng client;
      return catch_any([&] { client.conf(); }).thrown;
    });
    ASSERT_TRUE(eventually([&] { return count_requests("conf") == 1; }));
    d->Run();
    ASSERT_TRUE(eventually([&] { return count_requests("A1/opinfo/") == 1; }));
    auto closing = std::async(std::launch::async, [&] { d->Close(); });
    ASSERT_EQ(closing.wait_for(scaled(30s)), std::future_status::ready);
    EXPECT_FALSE(d->holds_worker());
    EXPECT_EQ(d.use_count(), 1);
    EXPECT_EQ(d->GetDeviceStatus(), DEVICE_BAD);
    EXPECT_NE(d->GetDeviceDescription().find("device closed."), std::string::npos) << d->GetDeviceDescription();
    EXPECT_EQ(count_requests("A1/hwinfo"), 0u) << "asked nothing once closed";
    // The other client's request ends when the application drops it.
    peers.reset();
    ASSERT_TRUE(ready_within(other));
    EXPECT_TRUE(other.get());
  }
}

TEST_F(cycle, ADeviceClosedMidRunRunsAgainOnceOpened) {
  auto clamp = std::make_shared<test_clamp>(true);
  auto d = make_probe("A1", "M4", clamp);
  load_new_parcel(*socket_of(*d, "M1"));
  d->Open();
  site("A1", R"({"running_ms": 600000})");
  d->Run();
  ASSERT_TRUE(eventually([&] { return count_requests("A1/status/") >= 1; }));
  d->Close();
  EXPECT_EQ(d->GetDeviceStatus(), DEVICE_BAD);
  EXPECT_EQ(clamp->switches().back(), false);

  // Closed, the device starts no run on the site.
  site("A1", R"({"running_ms": 0, "status": [1]})");
  d->Run();
  EXPECT_TRUE(d->Timed_Join());
  EXPECT_EQ(d->GetDeviceStatus(), DEVICE_BAD);
  EXPECT_NE(d->GetDeviceDescription().find("device closed."), std::string::npos);
  EXPECT_EQ(count_requests("A1/run/"), 0u);

  // Opened again, a run goes through to its results; a second close finds nothing to stop.
  d->Open();
  d->Run();
  EXPECT_TRUE(d->Timed_Join());
  EXPECT_EQ(d->GetDeviceStatus(), DEVICE_DONE);
  EXPECT_EQ(count_requests("A1/run/"), 1u);
  EXPECT_EQ(socket_of(*d, "M1")->Payload()->status_code(), 0);
  d->Close();
  EXPECT_EQ(d->GetDeviceStatus(), DEVICE_DONE);
  EXPECT_FALSE(d->holds_worker());
}

TEST_F(cycle, TimedJoinWaitsForARunThatStillHasTime) {
  options_set_automatic_device_maximum_wait(60);
  site("A1", R"({"running_ms": 1200})");
  auto d = make_probe("A1", "M4");
  d->Run();
  EXPECT_EQ(d->task(), "Run2");
  // Returns once the run is over, with its outcome in place.
  EXPECT_TRUE(d->Timed_Join());
  EXPECT_EQ(d->GetDeviceStatus(), DEVICE_DONE);
  EXPECT_FALSE(log.contains("a thread timed_out"));
}

// ---- The guard -------------------------------------------------------------------------------

TEST_F(cycle, AReadyWorkerFindingTheBodyBusyEndsWithStatusZero) {
  machine_conf.device_pincheck_timeout = 100;
  options_set_clamp_on_wait(0);
  options_set_clamp_off_wait(0);
  auto d = make_probe("A1", "M4");
  gate release;
  std::atomic<int> bodies{0};
  d->ready_body = [&] {
    ++bodies;
    release.pass();
  };
  d->Ready();
  EXPECT_TRUE(eventually([&] { return bodies == 1; }));
  event_watch events(*d);
  d->Ready();  // its join times out, the new worker finds the lock held
  EXPECT_TRUE(eventually([&] { return log.contains("A1Readythread is still working. report it."); }));
  EXPECT_TRUE(eventually([&] { return events.events().size() == 1; }));
  EXPECT_EQ(events.events()[0].code, KS_STATE);
  EXPECT_EQ(events.events()[0].status, DEVICE_BAD);
  bool at_error = false;
  for (const auto& r : log.records())
    if (r.message.find("thread is still working") != std::string::npos) at_error = r.severity == klog::error;
  EXPECT_TRUE(at_error);
  release.open();
  EXPECT_TRUE(eventually([&] { return d->Timed_Join(); }));
  EXPECT_EQ(bodies, 1);
}

TEST_F(cycle, ARunOverItsDeadlineRunsOnWhileTheNextRunEndsAsABug) {
  options_set_automatic_device_maximum_wait(1);
  site("A1", "{}");
  // The first run is held at its closing clamp switch, past its deadline, until the next run's
  // worker has ended as a bug: the order holds however late a busy machine starts that worker.
  struct held_clamp : CKaClamp {
    held_clamp() : CKaClamp("Clamp_A1") {}
    int Disconnect() override { return 0; }
    bool State() override { return on; }
    void Switch(bool to) override {
      if (to) {
        at_gate = true;
        release.pass();
      }
      on = to;
    }
    std::atomic<bool> on{false}, at_gate{false};
    gate release;
  };
  auto clamp = std::make_shared<held_clamp>();
  auto d = make_probe("A1", "M4", clamp);
  d->Run();
  ASSERT_TRUE(eventually([&] { return clamp->at_gate.load(); }));
  event_watch events(*d);
  d->Run();
  EXPECT_EQ(log.count("a thread timed_out: A1, with: Run2"), 1);
  EXPECT_TRUE(eventually([&] { return log.contains("This is a bug, please redo again."); }));
  EXPECT_TRUE(eventually([&] { return events.events().size() == 2; }));
  clamp->release.open();
  // The old body still ends as a run ends (its event is raised after the status is set).
  EXPECT_TRUE(eventually([&] { return d->GetDeviceStatus() == DEVICE_DONE; }));
  EXPECT_TRUE(eventually([&] { return events.events().size() == 3; }));
  std::vector<int> statuses;
  for (const auto& e : events.events()) statuses.push_back(e.status);
  EXPECT_EQ(statuses, (std::vector<int>{DEVICE_RUNNING, DEVICE_BAD, DEVICE_DONE}));
  EXPECT_EQ(count_requests("A1/run/"), 1u);
  EXPECT_TRUE(eventually([&] { return d->Timed_Join(); }));
}

TEST_F(cycle, ResumeStartsNothingUnlessARunIsGoingAndNoWorkerIsHeld) {
  site("A1", "{}");
  auto d = make_probe("A1", "M4");
  d->Resume();  // reads READY
  EXPECT_FALSE(d->holds_worker());
  EXPECT_TRUE(requests().empty());

  gate release;
  d->ready_body = [&] { release.pass(); };
  d->Ready();
  d->SetDeviceStatus(DEVICE_RUNNING);
  d->Resume();  // a thread object is held
  EXPECT_EQ(d->task(), "Ready");
  release.open();
  EXPECT_TRUE(d->Timed_Join());
  EXPECT_TRUE(requests().empty());
}

TEST_F(cycle, HWInfoRunsOnlyOnAnIdleDeviceAndDropsTheFetchError) {
  site("A1", "{}");
  auto d = make_probe("A1", "M4");
  d->SetDeviceStatus(DEVICE_RUNNING);
  EXPECT_FALSE(d->HWInfo());
  EXPECT_FALSE(log.contains("*locked* hwinfo"));

  EXPECT_FALSE(d->usage().has_value());
  EXPECT_TRUE(requests().empty());

  d->SetDeviceStatus(DEVICE_READY);
  EXPECT_TRUE(d->HWInfo());
  EXPECT_TRUE(log.contains("**locked** hwinfo, A1"));
  EXPECT_EQ(requests(), (std::vector<std::string>{"A1/hwinfo"}));
  ASSERT_TRUE(d->usage().has_value());
  EXPECT_EQ(d->usage()->module, "SIM-A1");
  // A failed fetch is dropped: still true, the usage kept as it was.
  peersim::answer broken;
  broken.status = 500;
  peers.enqueue("dev", "A1/hwinfo", {broken});
  EXPECT_TRUE(d->HWInfo());
  EXPECT_EQ(requests().size(), 2u);
  EXPECT_EQ(d->usage()->module, "SIM-A1");

  // The worker lock is free again: a Ready right after it runs its body.
  d->Ready();
  EXPECT_TRUE(d->Timed_Join());
  EXPECT_TRUE(log.contains("**locked** ready_, A1"));
  EXPECT_FALSE(log.contains("thread is still working"));
}

// ---- The empty check ---------------------------------------------------------------------------

TEST_F(cycle, ReadyChecksOnlyWhenAUsedEmptySocketIsHungry) {
  struct row {
    const char* what;
    std::vector<bool> used;      // M1 .. M4
    std::vector<bool> chip;
    std::vector<int64_t> hunger;
    int32_t skip;
    int mask;  // of the check; -1: skipped
  };
  const int64_t fresh = 0x7fff;  // a new or reset socket
  const std::vector<row> rows = {
      {"all used occupied", {true, true, true, true}, {true, true, true, true}, {fresh, fresh, fresh, fresh}, 9, -1},
      {"no used socket", {false, false, false, false}, {false, false, false, false}, {fresh, fresh, fresh, fresh}, 9, -1},
      {"used empty not hungry", {true, true, true, true}, {false, true, false, true}, {9, 0, 3, fresh}, 9, -1},
      {"a fresh used empty socket", {true, true, true, true}, {true, false, true, true}, {0, fresh, 0, 0}, 9, 2},
      {"hunger equal to skip", {true, true, true, true}, {false, true, true, true}, {5, 0, 0, 0}, 5, -1},
      {"one start more", {true, true, true, true}, {false, true, true, true}, {6, 0, 0, 0}, 5, 1},
      {"unused sockets are not asked", {false, true, true, false}, {false, false, false, false}, {fresh, fresh, fresh, fresh}, 9, 6},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    site("A1", "{}");
    auto clamp = std::make_shared<test_clamp>(true);
    auto d = make_probe("A1", "M4", clamp);
    options_set_skip_ready_check(r.skip);
    const std::vector<std::string> names = {"M1", "M2", "M3", "M4"};
    for (size_t i = 0; i < names.size(); ++i) {
      auto s = socket_of(*d, names[i]);
      set_used(*d, names[i], r.used[i]);
      if (r.chip[i]) load_new_parcel(*s);
      s->hunger_set(r.hunger[i]);
    }
    log.clear();
    d->Ready_();
    EXPECT_TRUE(d->IsReady());
    if (r.mask < 0) {
      EXPECT_TRUE(log.contains("A1: empty check skipped"));
      EXPECT_TRUE(clamp->switches().empty());
      EXPECT_TRUE(requests().empty());
    } else {
      EXPECT_FALSE(log.contains("empty check skipped"));
      EXPECT_EQ(clamp->switches(), (std::vector<bool>{false, true}));
      EXPECT_EQ(requests(), (std::vector<std::string>{"A1/ready?mask=" + std::to_string(r.mask)}));
    }
    EXPECT_TRUE(log.contains("A1:M1 used "));
    EXPECT_TRUE(log.contains(" >= skip " + std::to_string(r.skip) + " => result "));
  }
}

TEST_F(cycle, TheEmptyCheckFiltersItsAnswerAndClearsHungerOnlyWhenReady) {
  auto d = make_probe("A1", "M4");
  load_new_parcel(*socket_of(*d, "M1"));
  set_used(*d, "M4", false);
  const std::map<std::string, bool> used = {{"M1", true}, {"M2", true}, {"M3", true}, {"M4", false}};
  for (const auto& s : d->sockets()) s->hunger_set(20);
  event_watch events(*d);

  // M1 (occupied) and M4 (not used) are not asked: their false counts as ready.
  site("A1", R"({"ready": {"SKT1": false, "SKT4": false}})");
  d->__ready__(used);
  EXPECT_EQ(requests(), (std::vector<std::string>{"A1/ready?mask=6"}));
  EXPECT_EQ(d->GetReadyMap(), (std::map<std::string, bool>{{"M1", true}, {"M2", true}, {"M3", true}, {"M4", true}}));
  EXPECT_TRUE(d->IsReady());
  std::vector<int64_t> hunger;
  for (const auto& s : d->sockets()) hunger.push_back(s->hunger());
  EXPECT_EQ(hunger, (std::vector<int64_t>{20, 0, 0, 20}));
  EXPECT_EQ(events.texts(KS_STATE), (std::vector<std::string>{"...", "...."}));

  // An asked socket answering false: not ready, once; no hunger cleared.
  for (const auto& s : d->sockets()) s->hunger_set(20);
  site("A1", R"({"ready": {"SKT3": false}})");
  d->__ready__(used);
  EXPECT_EQ(d->GetReadyMap().at("M3"), false);
  EXPECT_FALSE(d->IsReady());
  EXPECT_TRUE(d->IsReady());
  for (const auto& s : d->sockets()) EXPECT_EQ(s->hunger(), 20);

  // Answers that do not fit the device.
  site("A1", R"({"sockets": ["SKT1", "SKT2", "SKT3"]})");
  EXPECT_TRUE(expect_botex(BE_DEVICE, "fatal error: m.size() != GetSlotMap().size()", [&] { d->__ready__(used); }));
  site("A1", R"({"sockets": ["SKT1", "SKT2", "SKT3", "X9"]})");
  EXPECT_TRUE(expect_botex(BE_DEVICE, "fatal error: some key is not inside slotmap", [&] { d->__ready__(used); }));
  EXPECT_TRUE(log.contains("A1, key:X9"));
  // A socket missing from the used snapshot.
  site("A1", "{}");
  EXPECT_TRUE(expect_botex(BE_GENERIC, "local error;", [&] { d->__ready__({{"M1", true}}); }));
}

// ---- The start ---------------------------------------------------------------------------------

TEST_F(cycle, StartAsksForTheOccupiedSocketsStampsThemAndCountsHunger) {
  auto d = make_probe("A1", "M4");
  const int64_t m2 = load_new_parcel(*socket_of(*d, "M2"));
  const int64_t m4 = load_new_parcel(*socket_of(*d, "M4"));
  for (const auto& s : d->sockets()) s->hunger_set(3);
  event_watch events(*d);
  site("A1", "{}");
  d->__start__(parse_json(R"({"embed": 1})"));
  EXPECT_EQ(requests(), (std::vector<std::string>{"A1/ready_to_run?mask=10", "A1/run/0?mask=10&embed=0"}));
  for (const auto& s : d->sockets()) EXPECT_EQ(s->hunger(), 4);
  EXPECT_EQ(events.texts(KS_STATE), (std::vector<std::string>{".", ".."}));
  parcel_persist_all();
  for (int64_t id : {m2, m4}) {
    const auto rows =
        sqlite_rows(path_work() / "sessions8.db", "SELECT start_at FROM parcel WHERE rowid = " + std::to_string(id) + ";");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0][0], "");
  }
}

TEST_F(cycle, CorrectionsFollowTheWholeAnswerUpToTheAllowance) {
  struct row {
    const char* what;
    int32_t allowance;
    const char* sequence;
    size_t corrections;
  };
  const std::vector<row> rows = {
      {"no allowance", 0, R"([{"SKT2": false}, {"SKT2": false}])", 0},
      {"ready after one rerun", 3, R"([{"SKT2": false}, {}, {"SKT2": false}])", 1},
      {"an empty socket that stays false", 3,
       R"([{"SKT1": false}, {"SKT1": false}, {"SKT1": false}, {"SKT1": false}, {"SKT1": false}])", 3},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto clamp = std::make_shared<test_clamp>(false);
    auto d = make_probe("A1", "M4", clamp);
    load_new_parcel(*socket_of(*d, "M2"));
    options_set_automatic_socket_recorrection(r.allowance);
    Json::Value settings(Json::objectValue);
    settings["ready_to_run"] = parse_json(r.sequence);
    site_json("A1", settings);
    d->__start__(Json::Value());
    EXPECT_EQ(count_requests("A1/ready_to_run?mask=2"), 1 + r.corrections);
    EXPECT_EQ(requests().back(), "A1/run/0?mask=2&embed=0");
    // Each base correction switches the clamp on and off again.
    EXPECT_EQ(clamp->switches().size(), 2 * r.corrections);
    EXPECT_EQ(log.count("A1: rerun ready_to_run"), static_cast<int>(r.corrections));
    log.clear();
  }
}

TEST_F(cycle, ARunReplyWithoutPassFails) {
  auto d = make_probe("A1", "M4");
  load_new_parcel(*socket_of(*d, "M1"));
  site("A1", R"({"run": {"ack": "fail"}})");
  EXPECT_TRUE(expect_botex(BE_NETWORK, "Failed to run device: A1, with bad ack! device is offline?",
                           [&] { d->__start__(Json::Value()); }));
  site("A1", R"({"run": [1, 2]})");
  const raised r = catch_botex([&] { d->__start__(Json::Value()); });
  EXPECT_EQ(r.info, "Failed to run device: A1, with bad ack! anormal json.");
  EXPECT_EQ(r.payload["peer"].asString(), IDevice_ng::peer());
  EXPECT_TRUE(log.contains("A1, raw ack: ["));
}

// ---- The wait ----------------------------------------------------------------------------------

TEST_F(cycle, WaitEndsOnAStatusOtherThanDoneAndOnItsTimeLimit) {
  auto d = make_probe("A1", "M4");
  site("A1", "{}");
  // Nothing started: the site reads READY.
  EXPECT_TRUE(expect_botex(BE_NETWORK, "Bad status with A1, it should be DONE, instead of READY",
                           [&] { d->__wait__("A1"); }));
  EXPECT_EQ(count_requests("A1/status/"), 1u);

  options_set_automatic_device_maximum_wait(0);
  site("A1", R"({"running_ms": 600000})");
  IDevice_ng().site_run("A1", 0, 1, Json::Value());
  peers.clear_log();
  EXPECT_TRUE(expect_botex(BE_GENERIC, "Found timeout with device: A1.", [&] { d->__wait__("A1"); }));
  EXPECT_LE(count_requests("A1/status/"), 2u);
  EXPECT_EQ(count_requests("A1/opinfo/"), 0u);
}

// ---- Whole cycles ------------------------------------------------------------------------------

TEST_F(cycle, ARunGoesThroughTheClampTheSiteAndTheBooking) {
  for (const bool usage : {false, true}) {
    SCOPED_TRACE(usage ? "with the usage fetch" : "without");
    options_set_auto_fetch_usage_info(usage);
    auto clamp = std::make_shared<timeline_clamp>(peers);
    clamp->Switch(true);
    auto d = make_probe("A1", "M4", clamp);
    load_new_parcel(*socket_of(*d, "M1"));
    load_new_parcel(*socket_of(*d, "M3"));
    site("A1", R"({"status": [1, 1], "opinfo": {"SKT1": 0, "SKT3": 5}})");
    event_watch events(*d);
    test_clock clock;  // the worker's pauses pass on it
    const auto started = sleep_clock_now();
    d->Run(parse_json(R"({"embed": 3})"));
    EXPECT_EQ(d->GetDeviceStatus(), DEVICE_RUNNING);
    EXPECT_TRUE(d->Timed_Join());
    EXPECT_GE(sleep_clock_now() - started, 2s);  // two one-second sleeps at least
    EXPECT_EQ(d->GetDeviceStatus(), DEVICE_DONE);

    std::vector<std::string> expected = {"A1/ready_to_run?mask=5", "A1/run/0?mask=5&embed=0", "A1/status/",
                                         "A1/status/", "A1/status/", "A1/opinfo/"};
    if (usage) expected.push_back("A1/hwinfo");
    const auto seen = requests();
    EXPECT_EQ(seen, expected);
    // Off before the ready-to-run request, on again after the results (and the usage fetch).
    const auto switches = clamp->switches();
    ASSERT_EQ(switches.size(), 3u);
    EXPECT_FALSE(switches[1].on);
    EXPECT_EQ(switches[1].requests_before, 0u);
    EXPECT_TRUE(switches[2].on);
    EXPECT_EQ(switches[2].requests_before, seen.size());

    // Booked: the chips hold their codes.
    EXPECT_EQ(socket_of(*d, "M1")->Payload()->status_code(), 0);
    EXPECT_EQ(socket_of(*d, "M3")->Payload()->status_code(), 5);
    const auto all = events.events();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all.front().code, KS_STATE);
    EXPECT_EQ(all.front().text, "");
    EXPECT_EQ(all.front().status, DEVICE_RUNNING);
    EXPECT_EQ(all.back().code, KS_STATE);
    EXPECT_EQ(all.back().text, "");
    EXPECT_EQ(all.back().status, DEVICE_DONE);
  }
}

// A script that closes a device while its worker books a run holds the Lua lock the worker's
// rework hook needs: the close lends it while it joins, so the chip gets the hook's result and
// the worker ends within the close, none left running.
TEST_F(cycle, AScriptClosingADeviceLendsTheLuaLockToItsWorkersHook) {
  lua_test::run("function rework_code(d, s, c) return c + 10 end");
  auto clamp = std::make_shared<timeline_clamp>(peers);
  clamp->Switch(true);
  auto d = make_probe("A1", "M4", clamp);
  load_new_parcel(*socket_of(*d, "M1"));
  site("A1", R"({"opinfo": {"SKT1": 3}})");
  {
    const lua_lock script;  // as a script's run holds it
    d->Run();
    // On again after the results: the worker goes on to book through the hook, with no stop on
    // its way.
    ASSERT_TRUE(eventually([&] { return clamp->switches().size() == 3; }));
    d->Close();
  }
  EXPECT_FALSE(log.contains("after its stop")) << "the worker was left waiting for the script";
  EXPECT_FALSE(d->holds_worker());
  EXPECT_EQ(d.use_count(), 1);
  EXPECT_EQ(socket_of(*d, "M1")->Payload()->status_code(), 13);
}

TEST_F(cycle, ResumeTakesUpARunningSiteWithoutARunRequest) {
  auto clamp = std::make_shared<timeline_clamp>(peers);
  auto d = make_probe("A1", "M4", clamp);
  load_new_parcel(*socket_of(*d, "M2"));
  site("A1", R"({"running_ms": 1500, "opinfo": {"SKT2": 7}})");
  IDevice_ng().site_run("A1", 0, 2, Json::Value());
  peers.clear_log();
  d->SetDeviceStatus(DEVICE_RUNNING);
  d->Resume();
  EXPECT_EQ(d->task(), "Resume");
  EXPECT_TRUE(d->Timed_Join());
  EXPECT_EQ(d->GetDeviceStatus(), DEVICE_DONE);
  // Status polls while the site runs, then the results; no run request.
  const auto seen = requests();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.back(), "A1/opinfo/");
  for (size_t i = 0; i + 1 < seen.size(); ++i) EXPECT_EQ(seen[i], "A1/status/");
  ASSERT_EQ(clamp->switches().size(), 1u);
  EXPECT_TRUE(clamp->switches()[0].on);
  EXPECT_EQ(socket_of(*d, "M2")->Payload()->status_code(), 7);
}

TEST_F(cycle, EveryFailureOfABodyEndsTheSameWayAndTheProcessLivesOn) {
  struct row {
    const char* what;
    const char* entry;
    std::string settings;
    std::string description;  // "" for the botex text of the failure
    const char* info;
  };
  const std::vector<row> rows = {
      {"botex in Ready_", "Ready", R"({"sockets": ["SKT1"]})", "", "fatal error: m.size() != GetSlotMap().size()"},
      {"botex in Run_", "Run", R"({"run": {"ack": "fail"}})", "", "Failed to run device: A1, with bad ack! device is offline?"},
      {"botex in Wait_", "Resume", "{}", "", "Bad status with A1, it should be DONE, instead of READY"},
      {"text in the ready answer", "Ready", R"({"ready": {"SKT2": "maybe"}})", "Value is not convertible to bool.", ""},
      {"text result code", "Run", R"({"opinfo": {"SKT1": "x"}})", "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    site("A1", r.settings);
    auto d = make_probe("A1", "M4");
    load_new_parcel(*socket_of(*d, "M1"));
    d->SetDeviceDescription("nothing special.");
    event_watch events(*d);
    const std::string entry = r.entry;
    if (entry == "Ready") d->Ready();
    if (entry == "Run") d->Run();
    if (entry == "Resume") {
      d->SetDeviceStatus(DEVICE_RUNNING);
      d->Resume();
    }
    EXPECT_TRUE(d->Timed_Join());
    EXPECT_EQ(d->GetDeviceStatus(), DEVICE_BAD);
    auto all = events.events();
    if (entry == "Run") all.erase(all.begin());  // the entry point's own event 0
    ASSERT_EQ(all.size() >= 2, true);
    const auto& abnormal = all[all.size() - 2];
    const auto& state = all.back();
    EXPECT_EQ(abnormal.code, KS_ABNORMAL);
    EXPECT_EQ(abnormal.description, "nothing special.");  // the description comes after event 8
    EXPECT_NE(abnormal.status, DEVICE_BAD);
    EXPECT_EQ(state.code, KS_STATE);
    EXPECT_EQ(state.text, "");
    EXPECT_EQ(state.status, DEVICE_BAD);
    EXPECT_NE(state.description, "nothing special.");
    if (*r.info != '\0') EXPECT_NE(state.description.find(r.info), std::string::npos) << state.description;
    if (!r.description.empty()) EXPECT_EQ(state.description, r.description);
    EXPECT_FALSE(d->IsReady() && entry == "Ready");
  }
}

TEST_F(cycle, TwoSitesRunAtOnceWhileOneSiteKeepsItsRequestsApart) {
  auto a = make_probe("A1", "M4");
  auto b = make_probe("B1", "M4");
  load_new_parcel(*socket_of(*a, "M1"));
  load_new_parcel(*socket_of(*b, "M1"));
  Json::Value all(Json::objectValue);
  all["sites"]["A1"] = parse_json(R"({"sockets": ["SKT1", "SKT2", "SKT3", "SKT4"], "status": [1]})");
  all["sites"]["B1"] = parse_json(R"({"sockets": ["SKT1", "SKT2", "SKT3", "SKT4"], "status": [1]})");
  peersim::device_configure(port, all);
  peers.clear_log();
  a->Run();
  b->Run();
  EXPECT_TRUE(a->Timed_Join());
  EXPECT_TRUE(b->Timed_Join());
  EXPECT_EQ(a->GetDeviceStatus(), DEVICE_DONE);
  EXPECT_EQ(b->GetDeviceStatus(), DEVICE_DONE);

  std::map<std::string, std::vector<peersim::log_entry>> by_site;
  for (const auto& e : peers.log()) by_site[e.target.substr(kDevicePath.size(), 2)].push_back(e);
  ASSERT_EQ(by_site.size(), 2u);
  for (const auto& [name, entries] : by_site) {
    SCOPED_TRACE(name);
    for (size_t i = 1; i < entries.size(); ++i) EXPECT_GE(entries[i].arrived_us, entries[i - 1].done_us);
  }
  // The two runs overlap: each site's first request came before the other's last was done.
  const auto& ea = by_site["A1"];
  const auto& eb = by_site["B1"];
  EXPECT_LT(ea.front().arrived_us, eb.back().done_us);
  EXPECT_LT(eb.front().arrived_us, ea.back().done_us);
}

TEST_F(cycle, ADeviceReleasedWhileItsWorkerRunsGoesOnThatWorker) {
  auto d = make_probe("A1", "M4");
  gate release;
  std::atomic<bool> destroyed{false};
  std::thread::id destroyed_on;
  std::mutex mutex;
  d->ready_body = [&] { release.pass(); };
  d->on_destroy = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    destroyed_on = std::this_thread::get_id();
    destroyed = true;
  };
  d->Ready();
  d.reset();
  EXPECT_FALSE(destroyed);
  release.open();
  EXPECT_TRUE(eventually([&] { return destroyed.load(); }));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_NE(destroyed_on, std::this_thread::get_id());
}

TEST_F(card_cycle, TheCheckAndTheRunSwitchACardClampAndWaitForIt) {
  ASSERT_EQ(machine_conf.clamp_a1_clamp_o, 6);
  ASSERT_TRUE(card_start("{}"));
  options_set_clamp_on_wait(50);
  options_set_clamp_off_wait(50);
  auto clamp = std::make_shared<CKaClamp_05e>("Clamp_A1");
  auto d = make_probe("A1", "M4", clamp);
  site("A1", "{}");
  d->__clamp_on_and_wait__();
  const auto states = [] {
    std::vector<int> out;
    for (const auto& p : card_puts())
      if (p.channel == 6) out.push_back(p.state);
    return out;
  };
  EXPECT_EQ(states(), (std::vector<int>{1}));

  // Fresh used empty sockets: the check runs with the clamp off.
  d->Ready();
  EXPECT_TRUE(d->Timed_Join());
  EXPECT_TRUE(d->IsReady());
  EXPECT_EQ(requests(), (std::vector<std::string>{"A1/ready?mask=15"}));
  EXPECT_EQ(states(), (std::vector<int>{1, 0, 1}));
  EXPECT_TRUE(clamp->State());

  load_new_parcel(*socket_of(*d, "M1"));
  d->Run();
  EXPECT_TRUE(d->Timed_Join());
  EXPECT_EQ(d->GetDeviceStatus(), DEVICE_DONE);
  EXPECT_EQ(states(), (std::vector<int>{1, 0, 1, 0, 1}));
  EXPECT_TRUE(clamp->State());
}

// The proxy and its background tasks: the status a task writes and in which order, the failure
// report by kind of exception, the properties as a page reads and writes them, and tasks at once
// on the one proxy.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QMutex>
#include <QThread>

#include "core/botex.h"
#include "boot/lifecycle_lock.h"
#include "core/machine_id.h"
#include "engine/bnw_engine.h"
#include "engine/service_fixture.h"
#include "head/head_fixture.h"
#include "machine/ka_avatar.h"
#include "ktask.h"
#include "qk_fixture.h"
#include "shutdown_mutex.h"
#include "support/gate.h"
#include "support/wait.h"
#include "v9_proxy.h"

namespace {

// Every signal of the proxy as it arrives, with the value it announces and whether it arrived
// on the GUI thread.
struct proxy_events {
  struct event {
    std::string what;
    std::string value;
    bool on_gui_thread;
    bool operator==(const event&) const = default;
  };

  explicit proxy_events(v9_proxy& proxy) : proxy_(proxy) {
    watch(&v9_proxy::nameChanged, "name", [this] { return proxy_.name().toStdString(); });
    watch(&v9_proxy::titleChanged, "title", [this] { return proxy_.title().toStdString(); });
    watch(&v9_proxy::detailChanged, "detail", [this] { return proxy_.detail().toStdString(); });
    watch(&v9_proxy::typeChanged, "type", [this] { return std::to_string(proxy_.type()); });
    for (auto [signal, what] : {std::pair{&v9_proxy::bot_init_begin, "bot_init_begin"},
                                {&v9_proxy::bot_init_end, "bot_init_end"},
                                {&v9_proxy::bot_uninit_begin, "bot_uninit_begin"},
                                {&v9_proxy::bot_uninit_end, "bot_uninit_end"},
                                {&v9_proxy::probe_home_begin, "probe_home_begin"},
                                {&v9_proxy::probe_home_end, "probe_home_end"}})
      watch(signal, what, [] { return std::string(); });
  }

  // Runs the GUI thread's events until `count` events of this kind have arrived.
  bool wait_for(const std::string& what, int count) {
    return eventually([&] {
      QCoreApplication::processEvents();
      int n = 0;
      for (const auto& e : events)
        if (e.what == what) ++n;
      return n >= count;
    });
  }

  std::vector<event> events;

 private:
  template <class Read>
  void watch(void (v9_proxy::*signal)(), const char* what, Read read) {
    QObject::connect(&proxy_, signal, &proxy_, [this, what, read] {
      events.push_back({what, read(), QThread::currentThread() == QCoreApplication::instance()->thread()});
    });
  }

  v9_proxy& proxy_;
};

using event = proxy_events::event;

std::vector<event> status_events(const std::string& name, const std::string& title, const std::string& detail,
                                 int type) {
  return {{"name", name, true},   {"title", ".", true},   {"detail", "..", true},         {"type", "0", true},
          {"title", title, true}, {"detail", detail, true}, {"type", std::to_string(type), true}};
}

struct proxy_fixture : ::testing::Test {
  proxy_fixture() { proxy_set_pointer(&proxy); }
  ~proxy_fixture() override {
    ktask_wait_all();
    QCoreApplication::processEvents();
    proxy_set_pointer(nullptr);
  }
  QGuiApplication& app = qk_test::application();
  v9_proxy proxy;
  proxy_events seen{proxy};
};

TEST_F(proxy_fixture, ATaskShowsItsNameThenRunningThenItsEndOrItsFailureByKind) {
  const botex device(BE_DEVICE, botex_info_json("socket A1 gone"), "f.cpp", 1);
  const botex nonerror(BE_NONERROR, botex_info_json("nothing"), "f.cpp", 1);
  botex_data unknown;
  unknown.code = BE_UNKNOWN;
  struct task_case {
    const char* label;
    std::function<void()> body;
    std::string title, detail;
    int type;
    std::vector<std::string> criticals;
  };
  const std::vector<task_case> cases{
      {"ok", [] {}, ".", "...", 0, {}},
      {"device", [&] { throw botex(device); }, "Botex Exception", "be: " + botex_text(device), BE_DEVICE,
       {"be: " + botex_text(device) + "."}},
      {"nonerror", [&] { throw botex(nonerror); }, "Botex Exception", "be: " + botex_text(nonerror), 0,
       {"be: " + botex_text(nonerror) + "."}},
      // Made without its record: shown as an empty BE_UNKNOWN, the record never read.
      {"no record", [] { throw botex(); }, "Botex Exception", "be: " + botex_text(unknown), 11,
       {"be: " + botex_text(unknown) + "."}},
      {"std", [] { throw std::runtime_error("boom"); }, "Std Exception", "boom", -1, {"ex: boom."}},
      {"int", [] { throw 7; }, "Unknown", "Unknwon exception", -2, {"Unknown"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    seen.events.clear();
    qk_test::message_capture messages;
    ktask_start(c.body, std::string("task ") + c.label);
    ASSERT_TRUE(seen.wait_for("type", 2));
    EXPECT_EQ(seen.events, status_events(std::string("task ") + c.label, c.title, c.detail, c.type));
    EXPECT_EQ(messages.criticals(), c.criticals);
    EXPECT_EQ(proxy.type(), c.type);
    // The pool thread survives a failure: the next task runs.
  }
  EXPECT_EQ(proxy.name().toStdString(), "task int");
}

TEST_F(proxy_fixture, TheBodyRunsOnAPoolThreadAfterTheRunningStatusIsQueued) {
  std::atomic<bool> body_on_gui{true};
  gate release;
  ktask_start(
      [&] {
        body_on_gui = QThread::currentThread() == QCoreApplication::instance()->thread();
        release.pass();
      },
      "held");
  // While the body is held the proxy already shows the task running.
  ASSERT_TRUE(seen.wait_for("type", 1));
  EXPECT_EQ(proxy.name().toStdString(), "held");
  EXPECT_EQ(proxy.detail().toStdString(), "..");
  release.open();
  ASSERT_TRUE(seen.wait_for("type", 2));
  EXPECT_FALSE(body_on_gui);
  EXPECT_EQ(proxy.detail().toStdString(), "...");
}

TEST_F(proxy_fixture, APageWritesTheStatusAndEveryWriteEmitsEvenWhenUnchanged) {
  qk_test::qml_scope page;
  page.set("proxy", &proxy);
  for (int round = 0; round < 2; ++round) {
    page.eval("proxy.type = 100; proxy.title = '101'; proxy.detail = '102'; proxy.name = 'n'");
    ASSERT_EQ(page.error(), "");
  }
  const std::vector<event> once{{"type", "100", true}, {"title", "101", true}, {"detail", "102", true},
                                {"name", "n", true}};
  std::vector<event> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(seen.events, twice);
  EXPECT_EQ(page.eval("proxy.type + '/' + proxy.title + '/' + proxy.detail").toString().toStdString(),
            "100/101/102");
  // `ui` is read only.
  page.eval("proxy.ui = 'x'");
  EXPECT_NE(page.error(), "");

  // The next task overwrites what the page wrote.
  ktask_start([] {}, "next");
  ASSERT_TRUE(seen.wait_for("type", 4));
  EXPECT_EQ(proxy.type(), 0);
  EXPECT_EQ(proxy.detail().toStdString(), "...");
}

TEST_F(proxy_fixture, UiIsCpkForAStemEndingInCpkInAnyCase) {
  qk_test::qml_scope page;
  page.set("proxy", &proxy);
  const std::vector<std::pair<std::string, std::string>> stems{
      {"tq05a_cpk", "cpk"}, {"tq05aCPK", "cpk"}, {"tq05a", "qml"}, {"cpk_tq05a", "qml"}};
  for (const auto& [stem, ui] : stems) {
    SCOPED_TRACE(stem);
    machine_set_argv0("/opt/kestrane/bin/" + stem);
    EXPECT_EQ(page.eval("proxy.ui").toString().toStdString(), ui);
  }
  machine_set_argv0("tq05a");
}

// Tasks at once on the one proxy: each write arrives whole on the GUI thread, every task's
// name once, and the status ends as the last writer left it.
TEST_F(proxy_fixture, TasksAtOnceOverwriteEachOtherOnTheGuiThreadOnly) {
  constexpr int kTasks = 12;
  gate release;
  std::atomic<int> entered{0};
  for (int i = 0; i < kTasks; ++i)
    ktask_start(
        [&, i] {
          ++entered;
          release.pass();
          if (i % 2) throw std::runtime_error("odd " + std::to_string(i));
        },
        "t" + std::to_string(i));
  release.open();
  ASSERT_TRUE(seen.wait_for("type", 2 * kTasks));
  std::vector<std::string> names;
  for (const auto& e : seen.events) {
    EXPECT_TRUE(e.on_gui_thread) << e.what;
    if (e.what == "name") names.push_back(e.value);
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected;
  for (int i = 0; i < kTasks; ++i) expected.push_back("t" + std::to_string(i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  EXPECT_EQ(entered.load(), kTasks);
  const int type = proxy.type();
  EXPECT_TRUE(type == 0 || type == -1) << type;
}

}  // namespace

namespace {

// The uninitialisation task and the main program's shutdown hold one mutex around the machine's
// release: while the shutdown holds it, the task has begun but its release waits.
TEST_F(proxy_fixture, TheUninitialisationTaskWaitsForTheShutdownMutex) {
  shutdown_mutex().lock();
  proxy.do_uninit();
  ASSERT_TRUE(seen.wait_for("bot_uninit_begin", 1));
  EXPECT_EQ(proxy.name().toStdString(), "Uninitializing");
  // The pool thread is blocked on the mutex: no final status while it is held.
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  int types = 0;
  for (const auto& e : seen.events)
    if (e.what == "type") ++types;
  EXPECT_EQ(types, 1);
  shutdown_mutex().unlock();
  ASSERT_TRUE(seen.wait_for("type", 2));
}

}  // namespace

namespace {

// The card's move and homing calls, in order.
std::vector<std::string> card_moves() {
  std::vector<std::string> out;
  for (const auto& call : head_test::journal_calls())
    for (const char* entry : {"cmmIxLineTo(", "cmmSxMoveTo(", "cmmSxMove(", "cmmHomeMoveStart(", "cmmHomeMoveAllStart("})
      if (call.rfind(entry, 0) == 0) out.push_back(call);
  return out;
}

int count_of(const std::vector<event>& events, const std::string& what) {
  int n = 0;
  for (const auto& e : events)
    if (e.what == what) ++n;
  return n;
}

TEST_F(proxy_fixture, HomingBeforeAnyInitialisationMovesNothingAndEndsWell) {
  proxy.do_direct_home();
  ASSERT_TRUE(seen.wait_for("type", 2));
  EXPECT_EQ(seen.events, status_events("Homing", ".", "...", 0));
}

TEST_F(proxy_fixture, HomingPutsTheCameraOverTheZeroPosition) {
  service_test::service_machine machine({}, machine_test::card::sim);
  head_test::force_input(machine_conf.air_sensor_i, "1");
  head_test::force_input(machine_conf.door_sensor_i, "1");
  auto head = ka_head();
  ASSERT_TRUE(head);
  // The same move made straight on the head, as the reference.
  head_test::journal_clear();
  head->CameraTo(head->zero_position(), 1, triplet_t{0.8, 0.4, 0.4});
  const auto reference = card_moves();
  ASSERT_FALSE(reference.empty());
  head->CameraTo(std::make_shared<ka_point_t>(10.0, 10.0, 0.0), 1, triplet_t{1.0, 1.0, 1.0});

  head_test::journal_clear();
  proxy.do_direct_home();
  ASSERT_TRUE(seen.wait_for("type", 2));
  EXPECT_EQ(seen.events, status_events("Homing", ".", "...", 0));
  EXPECT_EQ(card_moves(), reference);
}

// Machine operations never overlap: a probe waits for the lifecycle lock before it moves.
TEST_F(proxy_fixture, ProbingWaitsForTheLifecycleLock) {
  service_test::service_machine machine({}, machine_test::card::sim);
  head_test::force_input(machine_conf.air_sensor_i, "1");
  head_test::force_input(machine_conf.door_sensor_i, "1");
  head_test::journal_clear();
  std::unique_lock<std::recursive_mutex> lifecycle(brellund_lifecycle_mutex());
  proxy.do_probe_home();
  ASSERT_TRUE(seen.wait_for("probe_home_begin", 1));
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  EXPECT_TRUE(card_moves().empty());
  EXPECT_EQ(count_of(seen.events, "type"), 1);
  lifecycle.unlock();
  ASSERT_TRUE(seen.wait_for("type", 2));
  EXPECT_EQ(proxy.detail().toStdString(), "...");
  EXPECT_EQ(count_of(seen.events, "probe_home_end"), 1);
  EXPECT_FALSE(card_moves().empty());
}

// During a run the probe is refused as every machine action is; its end signal never comes.
TEST_F(proxy_fixture, ProbingDuringARunIsRefusedAsBusy) {
  service_test::service_machine machine({}, machine_test::card::sim);
  gate hold, entered;
  ASSERT_TRUE(engine_test::start("cali", [&] {
    entered.open();
    hold.wait();
  }));
  ASSERT_TRUE(entered.wait());
  head_test::journal_clear();
  qk_test::message_capture messages;
  proxy.do_probe_home();
  ASSERT_TRUE(seen.wait_for("type", 2));
  hold.open();
  bnw_release();

  ASSERT_EQ(seen.events.size(), 8u);
  EXPECT_EQ(seen.events[4], (event{"probe_home_begin", "", true}));
  EXPECT_EQ(seen.events[5].value, "Botex Exception");
  EXPECT_NE(seen.events[6].value.find("Machine is busy."), std::string::npos) << seen.events[6].value;
  EXPECT_EQ(seen.events[7], (event{"type", "1", true}));
  EXPECT_EQ(count_of(seen.events, "probe_home_end"), 0);
  EXPECT_TRUE(card_moves().empty());
  ASSERT_EQ(messages.criticals().size(), 1u);
  EXPECT_NE(messages.criticals()[0].find("Machine is busy."), std::string::npos);
}

}  // namespace

// The head, CPK-mark and vision objects before the machine exists: commands do nothing, tasks
// end cleanly, readings are 0; and what the vision object does without a vision part (its
// template fields, its refusals, its connections to the live view's signals).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <QCoreApplication>
#include <QSignalSpy>

#include "ktask.h"
#include "qk_fixture.h"
#include "qk_head.h"
#include "qk_vision.h"
#include "support/wait.h"
#include "v9_proxy.h"
#include "vision/ka_vision.h"

namespace {

// The proxy's name and status writes, in order, as "name=..", "title=..", "detail=..".
struct proxy_log {
  // Installs the proxy before the listeners connect. The connections have no receiver object, so
  // each lambda runs directly in the thread that emits the signal and reads the value the proxy
  // holds at that moment.
  proxy_log() {
    proxy_set_pointer(&proxy);
    QObject::connect(&proxy, &v9_proxy::nameChanged, [this] { seen.push_back("name=" + proxy.name().toStdString()); });
    QObject::connect(&proxy, &v9_proxy::titleChanged, [this] { seen.push_back("title=" + proxy.title().toStdString()); });
    QObject::connect(&proxy, &v9_proxy::detailChanged,
                     [this] { seen.push_back("detail=" + proxy.detail().toStdString()); });
  }
  // The order matters: tasks end first, then their queued status writes are delivered while the
  // proxy and the list still exist, and only then is the global pointer cleared.
  ~proxy_log() {
    ktask_wait_all();
    QCoreApplication::processEvents();
    proxy_set_pointer(nullptr);
  }
  // Runs the GUI thread's events until the task's last status has arrived.
  bool wait_for(std::size_t count) {
    // Accepts more than count entries as well, so a surplus write does not hang the wait; the
    // exact comparison afterwards catches it.
    return eventually([&] {
      QCoreApplication::processEvents();
      return seen.size() >= count;
    });
  }
  // Declared first because members are built in declaration order: the application has to exist
  // before the proxy.
  QGuiApplication& app = qk_test::application();
  v9_proxy proxy;
  std::vector<std::string> seen;
};

// The five writes of a task that succeeds: name, title and detail at the start, title and detail
// again at the end. Only the third dot in the last detail tells a finished task from a running
// one.
std::vector<std::string> clean_task(const std::string& name) {
  return {"name=" + name, "title=.", "detail=..", "title=.", "detail=..."};
}

TEST(QmlObjectsWithoutMachine, CommandsEndCleanlyAndReadingsAreZero) {
  proxy_log log;
  QkHead head;
  QkCpkMark mark;
  QkVision vision;
  qk_test::qml_scope qml;
  qml.set("head", &head);
  qml.set("cpk_mark", &mark);
  qml.set("vision", &vision);
  qk_test::message_capture messages;

  struct task_case {
    const char* call;
    const char* name;
  };
  // Only the first entry names task_case; the list's element type is deduced from it and the other
  // entries convert. The arguments include a negative distance and a NaN.
  for (const task_case& c : {task_case{"head.do_x(5)", "moving x"}, {"head.do_y(-3)", "moving y"},
                             {"head.do_z(2)", "moving z"}, {"head.do_r1(90)", "moving r1"},
                             {"head.do_r4(NaN)", "moving r4"}, {"head.cam_to(10, 20)", "moving cam"},
                             {"vision.calc()", "Vision Calculating"}, {"vision.new_calc(7)", "Vision Calculating"}}) {
    SCOPED_TRACE(c.call);
    log.seen.clear();
    // New spies for each call, so the counts start at zero and a signal is blamed on the right
    // command.
    QSignalSpy x(&vision, &QkVision::x_changed), result(&vision, &QkVision::new_result);
    qml.eval(c.call);
    EXPECT_EQ(qml.error(), "");
    ASSERT_TRUE(log.wait_for(5));
    // After the fifth write the task is waited for and the events run once more, so that a sixth
    // write or a late signal would show up in the checks below.
    ktask_wait_all();
    QCoreApplication::processEvents();
    EXPECT_EQ(log.seen, clean_task(c.name));
    EXPECT_EQ(x.count() + result.count(), 0);
  }
  for (const char* reading : {"head.x", "head.y", "head.z", "head.r1", "head.r2", "head.r3", "head.r4", "cpk_mark.x",
                              "cpk_mark.y", "cpk_mark.z", "vision.x", "vision.q", "vision.templ_x"}) {
    SCOPED_TRACE(reading);
    EXPECT_EQ(qml.eval(reading).toDouble(), 0.0);
  }
  EXPECT_FALSE(qml.eval("vision.lit()").toBool());
  EXPECT_FALSE(qml.eval("vision.r").toBool());

  // The synchronous commands do nothing and report nothing.
  log.seen.clear();
  // These commands include the ones that refresh the template when a vision part exists; without
  // one, templ_changed must stay silent.
  QSignalSpy templ(&vision, &QkVision::templ_changed);
  for (const char* call : {"cpk_mark.cameraTo()", "cpk_mark.nozzleTo()", "cpk_mark.save()", "cpk_mark.bot_bind()",
                           "vision.light(true)", "vision.mute()", "vision.use(3)", "vision.activateCamera(3)",
                           "vision.train()", "vision.update()"}) {
    SCOPED_TRACE(call);
    qml.eval(call);
    EXPECT_EQ(qml.error(), "");
  }
  // Delivers whatever a command may have queued; without this the empty log would prove little.
  QCoreApplication::processEvents();
  EXPECT_EQ(log.seen, std::vector<std::string>{});
  EXPECT_EQ(templ.count(), 0);
  // The capture has run since before the first task, so this covers the tasks and the readings
  // too.
  EXPECT_EQ(messages.criticals(), std::vector<std::string>{});
}

TEST(QkVision, TemplateFieldsResetTo256AndRefuseValuesBeyond32Bits) {
  qk_test::qml_scope qml;
  QkVision vision;
  qml.set("vision", &vision);
  QSignalSpy x(&vision, &QkVision::templ_x_changed), y(&vision, &QkVision::templ_y_changed);
  qml.eval("vision.templ_x = 64");
  qml.eval("vision.templ_y = -48");
  EXPECT_EQ(vision.get_templ_x(), 64);
  EXPECT_EQ(vision.get_templ_y(), -48);
  // Entry 0 of the spy is the assignment of 64, entry 1 this reset, whose argument is the new
  // value.
  vision.reset_templ_x();
  ASSERT_EQ(x.count(), 2);
  EXPECT_EQ(x.at(1).at(0).value<long>(), 256L);
  EXPECT_EQ(vision.get_templ_x(), 256);
  EXPECT_EQ(vision.get_templ_y(), -48);  // only the one reset

  qk_test::message_capture messages;
  // Each value lies outside the 32-bit range and has to be refused before it is narrowed: cut to
  // 32 bits, 4294967298 would become scenario 2 and -4294967296 scenario 0. Each refusal logs one
  // critical message, four in all, and emits no change signal.
  qml.eval("vision.templ_x = 3000000000");
  vision.set_templ_y(-2147483649L);
  qml.eval("vision.use(4294967298)");
  qml.eval("vision.activateCamera(-4294967296)");
  EXPECT_EQ(vision.get_templ_x(), 256);
  EXPECT_EQ(vision.get_templ_y(), -48);
  EXPECT_EQ(x.count(), 2);
  EXPECT_EQ(y.count(), 1);
  EXPECT_EQ(messages.criticals().size(), 4u);
}

TEST(QkVision, ASecondConnectReplacesTheFirstAndTheLiveViewSignalsReachThePage) {
  qk_test::application();
  QkVision vision;
  QSignalSpy refresh(&vision, &QkVision::refresh_required), end(&vision, &QkVision::refresh_end_required),
      scenario(&vision, &QkVision::scenario_changed);
  // Before connect nothing is followed.
  vision_frame_sig(cv::Mat(), cv::Mat(), cv::Point2d());
  EXPECT_EQ(refresh.count(), 0);
  vision.connect();
  // Connects a second time. If the bindings added up, each signal below would be counted twice.
  vision.bot_init_end();
  vision_frame_sig(cv::Mat(), cv::Mat(), cv::Point2d());
  vision_frame_end_sig();
  vision_scenario_sig(CKaVision::identity);
  EXPECT_EQ(refresh.count(), 1);
  EXPECT_EQ(end.count(), 1);
  ASSERT_EQ(scenario.count(), 1);
  EXPECT_EQ(scenario.at(0).at(0).toLongLong(), 3);
  EXPECT_EQ(vision.get_scenario(), 3);
  {
    // A destroyed object is never called.
    QkVision gone;
    // Leaves a connected object to be destroyed at the end of the block; the next scenario signal
    // would reach it if its connection outlived it.
    gone.connect();
  }
  vision_scenario_sig(CKaVision::none);
  EXPECT_EQ(vision.get_scenario(), 0);
  EXPECT_EQ(scenario.count(), 2);
}

TEST(QkVision, LiveViewSignalsFromSeveralThreadsEachArriveOnce) {
  qk_test::application();
  QkVision vision;
  vision.connect();
  std::atomic<int> refreshes{0};
  // Without a receiver object the lambda runs in the emitting thread, so four threads may count at
  // once and the counter has to be atomic.
  QObject::connect(&vision, &QkVision::refresh_required, [&] { ++refreshes; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 50; ++i) {
        vision_frame_sig(cv::Mat(), cv::Mat(), cv::Point2d());
        // All threads send the same scenario, so the final value does not depend on how they
        // interleave.
        vision_scenario_sig(CKaVision::identity);
      }
    });
  // No events are processed here: by the time the threads have joined, all 4 × 50 = 200 refreshes
  // must have arrived.
  for (auto& t : threads) t.join();
  EXPECT_EQ(refreshes.load(), 200);
  EXPECT_EQ(vision.get_scenario(), 3);
}

}  // namespace

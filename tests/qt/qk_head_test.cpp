// The head and CPK-mark objects on a machine built as the boot builds it, on the card library
// stand-in: jogs and their guards as the proxy shows them, the change signals each move fires,
// the camera move's order and limit, the turns of nozzles a two-nozzle model lacks, and the
// mark's storing, binding and failures.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <QCoreApplication>
#include <QSignalSpy>

#include "api/am_routes.h"
#include "ktask.h"
#include "config/cpk_mark.h"
#include "config/config.h"
#include "config/settings.h"
#include "motion/ka_motion.h"
#include "engine/bnw.h"
#include "engine/bnw_engine.h"
#include "engine/engine_test_util.h"
#include "engine/service_fixture.h"
#include "head/head_fixture.h"
#include "head/ka_head.h"
#include "head/ka_nozzle.h"
#include "machine/ka_avatar.h"
#include "machine/machine_fixture.h"
#include "qk_fixture.h"
#include "qk_head.h"
#include "support/api/api_clients.h"
#include "support/api/local_server.h"
#include "support/cmm/sim_card.h"
#include "support/gate.h"
#include "support/wait.h"
#include "v9_proxy.h"

namespace {

// The head object on a machine, with the proxy its tasks report to.
template <class Machine>
struct page_on : ::testing::Test {
  page_on() { proxy_set_pointer(&proxy); }
  ~page_on() override {
    ktask_wait_all();
    QCoreApplication::processEvents();
    proxy_set_pointer(nullptr);
  }
  // Runs one command from the page and waits until its task has ended and its status arrived.
  void run(const std::function<void()>& command) {
    proxy.setDetail("");
    command();
    ktask_wait_all();
    ASSERT_TRUE(eventually([&] {
      QCoreApplication::processEvents();
      return !proxy.detail().isEmpty() && proxy.detail() != "..";
    }));
  }
  std::string detail() const { return proxy.detail().toStdString(); }

  QGuiApplication& app = qk_test::application();
  Machine machine;
  v9_proxy proxy;
  QkHead head;
};

struct tq05a_on_card : service_test::service_machine {
  tq05a_on_card() : service_machine({}, machine_test::card::sim) {}
};

// A two-nozzle model: both nozzles turn on one shared axis, and there is no third or fourth.
struct tq05e_on_card {
  machine_test::machine_env env{"tq05e", machine_test::card::sim};
  machine_test::built_machine built;
};

struct head_page : page_on<tq05a_on_card> {
  head_page() {
    head_test::force_input(machine_conf.air_sensor_i, "1");
    head_test::force_input(machine_conf.door_sensor_i, "1");
  }
};

using two_nozzle_page = page_on<tq05e_on_card>;

// The seven change signals of the head object, counted.
struct head_spies {
  explicit head_spies(QkHead& head)
      : x(&head, &QkHead::x_Changed), y(&head, &QkHead::y_Changed), z(&head, &QkHead::z_Changed),
        r1(&head, &QkHead::r1_Changed), r2(&head, &QkHead::r2_Changed), r3(&head, &QkHead::r3_Changed),
        r4(&head, &QkHead::r4_Changed) {}
  std::vector<int> counts() const { return {x.count(), y.count(), z.count(), r1.count(), r2.count(), r3.count(), r4.count()}; }
  QSignalSpy x, y, z, r1, r2, r3, r4;
};

TEST_F(head_page, JogsMoveTheirAxisAndNotifyOnlyIt) {
  head_spies spies(head);
  const double x0 = head.get_x(), z0 = head.get_z();
  run([&] { head.do_x(2); });
  EXPECT_EQ(detail(), "...");
  EXPECT_NEAR(head.get_x(), x0 + 2, 1e-6);
  EXPECT_EQ(spies.counts(), (std::vector<int>{1, 0, 0, 0, 0, 0, 0}));

  run([&] { head.do_z(2); });
  EXPECT_EQ(detail(), "...");
  EXPECT_NEAR(head.get_z(), z0 - 2, 1e-6);
  EXPECT_EQ(spies.counts(), (std::vector<int>{1, 0, 1, 0, 0, 0, 0}));

  // A rotation is read at once but notified only by the next move that reports the angles.
  run([&] { head.do_r1(90); });
  EXPECT_EQ(detail(), "...");
  // The card turns the axis at its own speed; the reading follows it.
  EXPECT_TRUE(eventually([&] { return std::abs(head.get_r1() - 90) < 1e-6; })) << head.get_r1();
  QCoreApplication::processEvents();
  EXPECT_EQ(spies.counts(), (std::vector<int>{1, 0, 1, 0, 0, 0, 0}));
}

TEST_F(two_nozzle_page, ARotationOfANozzleTheModelDoesNotHaveMovesNothingAndReadsZero) {
  ASSERT_EQ(ka_nozzles().size(), 2u);
  head_test::journal_clear();
  for (auto [label, command, reading] :
       {std::tuple{"r3", std::function<void()>([&] { head.do_r3(10); }), std::function<double()>([&] { return head.get_r3(); })},
        std::tuple{"r4", std::function<void()>([&] { head.do_r4(-10); }), std::function<double()>([&] { return head.get_r4(); })}}) {
    SCOPED_TRACE(label);
    run(command);
    EXPECT_EQ(detail(), "...");
    EXPECT_EQ(reading(), 0.0);
  }
  // The first nozzle's turn, on the shared axis, is the only one the card sees.
  run([&] { head.do_r1(10); });
  for (const auto& nozzle : ka_nozzles()) EXPECT_EQ(nozzle->rotate_wait(), 0);
  const auto starts = head_test::calls_of("cmmSxMoveToStart");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].rfind("cmmSxMoveToStart(3,", 0), 0u) << starts[0];
  EXPECT_TRUE(eventually([&] { return std::abs(head.get_r1() - 10) < 1e-6; })) << head.get_r1();
  EXPECT_EQ(head.get_r3(), 0.0);
}

TEST_F(head_page, GuardsRefuseLongStepsAndTheProxyShowsWhy) {
  const double x0 = head.get_x(), z0 = head.get_z();
  head_test::force_input(machine_conf.door_sensor_i, "0");
  run([&] { head.do_z(0.5); });
  EXPECT_EQ(detail(), "...");
  EXPECT_NEAR(head.get_z(), z0 - 0.5, 1e-6);
  run([&] { head.do_z(2); });
  EXPECT_EQ(proxy.title().toStdString(), "Botex Exception");
  EXPECT_NE(detail().find("Security door is not ready."), std::string::npos) << detail();
  EXPECT_NEAR(head.get_z(), z0 - 0.5, 1e-6);
  head_test::force_input(machine_conf.door_sensor_i, "1");

  card_control_text(R"({"op":"alarm","axis":0,"on":true})");
  run([&] { head.do_x(-1.5); });
  EXPECT_EQ(proxy.title().toStdString(), "Botex Exception");
  EXPECT_EQ(detail().rfind("be: ", 0), 0u) << detail();
  EXPECT_NE(detail().find("Servo is not ready."), std::string::npos) << detail();
  EXPECT_NEAR(head.get_x(), x0, 1e-6);

  // Values the head refuses are reported the same way, never a crash.
  card_control_text(R"({"op":"alarm","axis":0,"on":false})");
  for (double bad : {NAN, INFINITY, -INFINITY}) {
    run([&] { head.do_y(bad); });
    EXPECT_NE(proxy.type(), 0) << bad;
  }
}

TEST_F(head_page, CameraMoveRaisesZFirstThenMovesXAndYAndNotifiesEverythingTwice) {
  head_spies spies(head);
  // What the page would read at each X notification.
  std::vector<std::vector<double>> seen;
  QObject::connect(&head, &QkHead::x_Changed, &head,
                   [&] { seen.push_back({head.get_x(), head.get_y(), head.get_z()}); }, Qt::DirectConnection);
  run([&] { head.cam_to(10, 20); });
  EXPECT_EQ(detail(), "...");
  EXPECT_EQ(spies.counts(), (std::vector<int>(7, 2)));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NEAR(seen[0][2], conf_zero_z(), 1e-6);
  EXPECT_NEAR(seen[1][0], 10, 1e-6);
  EXPECT_NEAR(seen[1][1], 20, 1e-6);

  // Beyond the limit: Z has moved, X and Y stay.
  const auto limit = ka_head()->physical_limit();
  run([&] { head.do_z(-0.5); });
  run([&] { head.cam_to(limit->x() + 50, 30); });
  EXPECT_EQ(proxy.title().toStdString(), "Botex Exception");
  EXPECT_NE(detail().find("x is over limit:"), std::string::npos) << detail();
  EXPECT_NEAR(head.get_z(), conf_zero_z(), 1e-6);
  EXPECT_NEAR(head.get_x(), 10, 1e-6);
  EXPECT_NEAR(head.get_y(), 20, 1e-6);
}

TEST_F(head_page, TheMarkIsSavedOnceNotifiedOnceBoundAndMovedOver) {
  QkCpkMark mark;
  QSignalSpy x(&mark, &QkCpkMark::x_Changed), y(&mark, &QkCpkMark::y_Changed), z(&mark, &QkCpkMark::z_Changed);
  run([&] { head.cam_to(30, 40); });
  // Not bound yet: stored but not notified.
  mark.save();
  EXPECT_NEAR(mark.x(), 30, 1e-6);
  EXPECT_NEAR(mark.y(), 40, 1e-6);
  EXPECT_EQ(x.count(), 0);
  mark.bot_bind();
  mark.bot_bind();
  run([&] { head.cam_to(31, 41); });
  mark.save();
  mark.save();
  EXPECT_EQ(x.count(), 1);
  EXPECT_EQ(y.count(), 1);
  EXPECT_EQ(z.count(), 1);
  char stored[64];
  snprintf(stored, sizeof stored, "%.3f %.3f %.3f", 31.0, 41.0, head.get_z());
  EXPECT_EQ(settings_get_text("cpk_mark.ord", ""), stored);

  run([&] { head.cam_to(5, 5); });
  run([&] { head.do_z(0.5); });
  const double z_before = head.get_z();
  mark.nozzleTo();
  EXPECT_NEAR(head.get_z(), z_before, 1e-6);
  mark.cameraTo();
  EXPECT_NEAR(head.get_x(), 31, 1e-6);
  EXPECT_NEAR(head.get_y(), 41, 1e-6);
}

// A run holds the machine: a head action over HTTP, the page's jogs and camera move and the
// mark's moves are all refused, and the head stays where it was; once the run has ended a jog
// moves again.
TEST_F(head_page, WhileARunHoldsTheMachineNeitherTheApiNorThePageMovesTheHead) {
  QkCpkMark mark;
  run([&] { head.cam_to(30, 40); });
  mark.save();
  run([&] { head.cam_to(10, 20); });
  const std::vector<double> before = {head.get_x(), head.get_y(), head.get_z(), head.get_r1()};
  std::optional<api_test::local_server> api(std::in_place);
  gate entered, release;
  ASSERT_TRUE(engine_test::start("parked", [&] {
    entered.open();
    release.pass();
  }));
  ASSERT_TRUE(entered.wait());

  const auto reply = api_test::http_request(api->port(), "POST", std::string(am_action_prefix) + "/head_xyto",
                                            api_test::form_data_body("B", {{"x", "50"}, {"y", "60"}}),
                                            {{"Content-Type", "multipart/form-data; boundary=B"}});
  EXPECT_EQ(reply.status, 501);
  EXPECT_EQ(reply.body, R"({"code":1,"error":{"info":"Machine is busy."}})");
  const std::vector<std::pair<const char*, std::function<void()>>> moves = {
      {"x", [&] { head.do_x(2); }},         {"y", [&] { head.do_y(2); }},
      {"z", [&] { head.do_z(1); }},         {"r1", [&] { head.do_r1(45); }},
      {"camera", [&] { head.cam_to(50, 60); }}, {"camera to the mark", [&] { mark.cameraTo(); }},
      {"nozzle to the mark", [&] { mark.nozzleTo(); }}};
  for (const auto& [what, move] : moves) {
    SCOPED_TRACE(what);
    proxy.setTitle("");
    run(move);
    EXPECT_EQ(proxy.title().toStdString(), "Botex Exception");
    EXPECT_NE(detail().find("Machine is busy."), std::string::npos) << detail();
  }
  EXPECT_EQ((std::vector<double>{head.get_x(), head.get_y(), head.get_z(), head.get_r1()}), before);

  release.open();
  bnw_release();
  api.reset();
  run([&] { head.do_x(2); });
  EXPECT_EQ(detail(), "...");
  EXPECT_NEAR(head.get_x(), before[0] + 2, 1e-6);
}

TEST_F(head_page, FailuresOfTheSynchronousCallsAndReadingsAreReportedAndTheProgramLives) {
  QkCpkMark mark;
  qk_test::message_capture messages;
  motion_set_machine_safe(false);
  mark.cameraTo();
  ASSERT_TRUE(eventually([&] {
    QCoreApplication::processEvents();
    return proxy.title() == "Botex Exception";
  }));
  EXPECT_EQ(detail().rfind("be: ", 0), 0u);
  motion_set_machine_safe(true);

  run([&] { head.cam_to(12, 13); });
  messages.clear();
  card_control_text(R"({"op":"fault","entry":"cmmStGetPosition","code":-5,"text":"refused"})");
  EXPECT_EQ(head.get_x(), 0.0);
  EXPECT_EQ(head.get_z(), 0.0);
  EXPECT_EQ(messages.criticals().size(), 2u);
  card_control_text(R"({"op":"faults_clear"})");
  EXPECT_NEAR(head.get_x(), 12, 1e-6);
}

}  // namespace

// The CPK run's object: the run on a machine built as the boot builds it, the run without a
// machine, a start while another run holds the engine, and the pause request.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/bnw_engine.h"
#include "config/cpk_mark.h"
#include "engine/service_fixture.h"
#include "head/head_fixture.h"
#include "machine/ka_avatar.h"
#include "media/media_fixture.h"
#include "qk_bnw.h"
#include "support/gate.h"

namespace {

// The card's move calls, in order.
std::vector<std::string> moves() {
  std::vector<std::string> out;
  for (const auto& call : head_test::journal_calls())
    for (const char* entry : {"cmmIxLineTo(", "cmmSxMoveTo(", "cmmSxMove("})
      if (call.rfind(entry, 0) == 0) out.push_back(call);
  return out;
}

TEST(QkBnw, TheRunMovesTheCameraToZeroThenOverTheMarkAndMeasuresIt) {
  service_test::service_machine machine({}, machine_test::card::sim, true);
  head_test::force_input(machine_conf.air_sensor_i, "1");
  head_test::force_input(machine_conf.door_sensor_i, "1");
  machine.vision.answer_always("cpk_mark", service_test::match(0, 0));
  ka_cpk_mark()->Save(120.0, 80.0, 0.0);
  auto head = ka_head();
  ASSERT_TRUE(head);

  // The same two moves made straight on the head, as the reference.
  const triplet_t full{1.0, 1.0, 1.0};
  head_test::journal_clear();
  head->CameraTo(head->zero_position(), 1, full);
  const auto to_zero = moves();
  head->CameraTo(ka_cpk_mark(), 1, full);
  const auto reference = moves();
  ASSERT_GT(reference.size(), to_zero.size());
  head->CameraTo(std::make_shared<ka_point_t>(10.0, 10.0, 0.0), 1, full);  // away from both

  head_test::journal_clear();
  QkBnw bnw;
  const auto error = service_test::run([&] {
    bnw.bnw_cpk_start();
    return true;
  });
  EXPECT_EQ(service_test::info_of(error), "<no error>");
  EXPECT_EQ(bnw_run_name(), "cpk");
  EXPECT_EQ(moves(), reference);
  // One calculation, with the mark's scenario in use (the request names it).
  EXPECT_EQ(machine.asked(), std::vector<std::string>{"cpk_mark"});
}

TEST(QkBnw, WithoutAMachineTheRunEndsThroughTheEnginesErrorPath) {
  media_test::media_env env;
  std::mutex m;
  std::optional<botex_data> error;
  boost::signals2::scoped_connection c = bnw_sig_error().connect([&](const botex& e) {
    std::lock_guard<std::mutex> lock(m);
    error = botex_to_data(e);
  });
  QkBnw bnw;
  ASSERT_TRUE(QMetaObject::invokeMethod(&bnw, "bnw_cpk_start"));
  bnw_release();
  std::lock_guard<std::mutex> lock(m);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, BE_GENERIC);
  EXPECT_EQ(error->payload["info"].asString(), "n/a");
  EXPECT_FALSE(qubel_busy_p());
}

TEST(QkBnw, AStartDuringARunReturnsAtOnceAndStopAsksForAPause) {
  media_test::media_env env;
  bnw_semaphore_clear();
  gate hold, entered;
  ASSERT_TRUE(bnw::bnw_try_start(0, [&] {
    return bnw::bnw_start(
               [&] {
                 entered.open();
                 hold.wait();
               },
               "cali") != nullptr;
  }));
  ASSERT_TRUE(entered.wait());
  QkBnw bnw;
  bnw.bnw_cpk_start();  // refused: returns while the run is still held
  EXPECT_EQ(bnw_run_name(), "cali");
  EXPECT_FALSE(hold.is_open());
  bnw.bnw_stop();
  EXPECT_EQ(bnw::bnw_semaphore.load(), BNW_PAUSE);
  hold.open();
  bnw_release();
  EXPECT_EQ(bnw_run_name(), "cali");  // no second run followed
  bnw_semaphore_clear();
}

}  // namespace

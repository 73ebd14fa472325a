// The run-mode actions through their entries, as a script calls them (no route's busy check):
// the starts with their view numbers, the refusals while a body runs on a latch, the results
// and the status, the engine's reset and release.
#include <atomic>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "api/def_action_api.h"
#include "core/view_signal.h"
#include "engine/bnw.h"
#include "engine/bnw_everest.h"
#include "run/brave_fixture.h"
#include "support/expect.h"
#include "support/gate.h"

namespace {

constexpr const char* run_ok = R"({"ack":0,"payload":true})";
constexpr const char* run_refused = R"({"ack":0,"payload":false})";

// The views sent, each with whether the engine was busy at that moment.
class run_view_watch {
 public:
  run_view_watch()
      : conn_(view_signal.connect([this](int32_t v) {
          std::lock_guard<std::mutex> lock(mutex_);
          seen_.emplace_back(v, qubel_busy_p());
        })) {}
  std::vector<std::pair<int32_t, bool>> seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  std::vector<int32_t> views() const {
    std::vector<int32_t> out;
    for (const auto& [v, busy] : seen()) out.push_back(v);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<int32_t, bool>> seen_;
  boost::signals2::scoped_connection conn_;
};

// A machine with the automatic run's stand-ins; its first pass parks at the fourth check until
// the test lets it go on, and the run then ends.
class act_run : public ::testing::Test {
 protected:
  void SetUp() override {
    brave_seams().checks[3].run = [this] {
      parked_.open();
      go_on_.pass();
      BOTEX_THROW(BE_NONERROR, botex_info_json("one pass"));
    };
  }
  void TearDown() override {
    go_on_.open();
    latch_.open();
    bnw_release();
  }
  // A body of another run held on a latch until the test lets it go.
  void start_latch_body(const std::function<void()>& inside = nullptr) {
    ASSERT_TRUE(engine_test::start("latch", [this, inside] {
      if (inside) inside();
      latch_entered_.open();
      latch_.pass();
    }));
    ASSERT_TRUE(latch_entered_.wait());
  }
  void end_latch_body() {
    latch_.open();
    bnw_release();
  }

  brave_test::brave_machine machine;
  gate parked_, go_on_, latch_, latch_entered_;
};

TEST_F(act_run, StartsOnAnIdleEngine) {
  run_view_watch views;
  EXPECT_EQ(api_action_brave_start(), run_ok);
  ASSERT_TRUE(parked_.wait());
  EXPECT_EQ(bnw_run_name(), "automatic");
  EXPECT_EQ(bnw::bnw_semaphore.load(), 0);
  EXPECT_TRUE(qubel_busy_p());
  // The view went out before the start, while the engine was still idle.
  EXPECT_EQ(views.seen(), (std::vector<std::pair<int32_t, bool>>{{3, false}}));
  go_on_.open();
  bnw_release();

  // The clean-up drain: run word BNW_STOP and no view.
  EXPECT_EQ(api_action_brave_cleanup(), run_ok);
  bnw_release();
  EXPECT_EQ(bnw_run_name(), "automatic");
  EXPECT_EQ(bnw::bnw_semaphore.load(), BNW_STOP);
  EXPECT_EQ(views.views(), std::vector<int32_t>{3});
}

TEST_F(act_run, WhileABodyRunsTheStartsAndTheResetRefuse) {
  start_latch_body();
  run_view_watch views;
  for (auto entry : {&api_action_brave_start, &api_action_brave_cleanup, &api_action_cali_start,
                     &api_action_ever_start, &api_action_smith_start, &api_action_smoking_start,
                     &api_action_bnw_reset}) {
    EXPECT_EQ(entry(), run_refused);
    EXPECT_EQ(bnw::bnw_semaphore.load(), 0);
    EXPECT_EQ(bnw_run_name(), "latch");
  }
  // Sent although refused, in order; none for the clean-up.
  EXPECT_EQ(views.views(), (std::vector<int32_t>{3, 2, 2, 2, 4}));
  for (const auto& [v, busy] : views.seen()) EXPECT_TRUE(busy) << v;

  // The status says a mode runs, and the entry answers exactly the engine's record.
  const std::string status = api_action_bnw_info();
  EXPECT_EQ(status, make_ack_payload({bnw_status_json(), 0}));
  EXPECT_TRUE(parse_json(status)["payload"]["status"].asBool());
  end_latch_body();
  EXPECT_FALSE(parse_json(api_action_bnw_info())["payload"]["status"].asBool());
}

TEST_F(act_run, ResultsBeforeAnyRun) {
  EXPECT_EQ(api_action_cali_info(), R"({"ack":0,"payload":null})");
  EXPECT_EQ(api_action_ever_info(), R"({"ack":0,"payload":null})");
  EXPECT_EQ(api_action_smith_info(), R"({"ack":0,"payload":{"xy":null,"z":null}})");
  EXPECT_EQ(api_action_bnw_info(), make_ack_payload({bnw_status_json(), 0}));
}

TEST_F(act_run, ResetAndReleaseBetweenRuns) {
  bnw_semaphore_clear();
  EXPECT_EQ(api_action_bnw_reset(), run_ok);
  EXPECT_EQ(bnw::bnw_semaphore.load(), BNW_STOP);

  // Inside a body the release would wait for itself: the standard deadlock error instead.
  std::atomic<bool> deadlock{false};
  start_latch_body([&] {
    try {
      api_action_bnw_release();
    } catch (const std::system_error& e) {
      deadlock = e.code() == std::errc::resource_deadlock_would_occur;
    }
  });
  EXPECT_TRUE(deadlock);
  latch_.open();
  // After the run has ended the release joins it, and a start works again.
  EXPECT_EQ(api_action_bnw_release(), run_ok);
  EXPECT_FALSE(qubel_busy_p());
  EXPECT_EQ(api_action_brave_start(), run_ok);
  ASSERT_TRUE(parked_.wait());
}

TEST_F(act_run, TwoStartersAtOnceStartOneRun) {
  std::atomic<int> begins{0};
  boost::signals2::scoped_connection c = bnw_sig_begin().connect([&](const std::string&) { ++begins; });
  gate together;
  std::vector<std::string> replies(2);
  std::vector<std::thread> starters;
  for (auto& reply : replies)
    starters.emplace_back([&together, &reply] {
      together.pass();
      reply = api_action_brave_start();
    });
  together.open();
  for (auto& t : starters) t.join();
  EXPECT_EQ((replies[0] == run_ok) + (replies[1] == run_ok), 1) << replies[0] << " " << replies[1];
  EXPECT_EQ((replies[0] == run_refused) + (replies[1] == run_refused), 1);
  ASSERT_TRUE(parked_.wait());
  go_on_.open();
  bnw_release();
  EXPECT_EQ(begins.load(), 1);
}

}  // namespace

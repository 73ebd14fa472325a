// The automatic tray: the exchange through the exchanger's output and ready input, on the
// card library stand-in (where short pauses are real and journaled) and on the built-in
// simulator (where they are skipped), and the ready guard of Begin.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "core/display_signal.h"
#include "core/logging.h"
#include "core/sleep.h"
#include "media/kio_automatic_tray.h"
#include "media_fixture.h"
#include "motion/api_comizoa.h"
#include "options/options.h"
#include "support/cmm/sim_card.h"

using namespace media_test;

namespace {

// The exchanger as wired on the machine: the ready input drops while the exchange output is
// on and comes back 50 ms after it goes off.
constexpr const char* exchanger_wiring = R"({"rules": [{"input": 30, "outputs_off": [31], "rise_ms": 50}]})";
constexpr int ready_i = 30;
constexpr int xchg_o = 31;

// Every line sent to the operator display while it lives.
class display_log {
 public:
  display_log()
      : conn_(display_signal.connect([this](const std::string& text) {
          std::lock_guard<std::mutex> lock(mutex_);
          lines_.push_back(text);
        })) {}
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  boost::signals2::scoped_connection conn_;
};

// A tray that shows its cell sequence.
class shown_tray : public CAutoTray {
 public:
  using CAutoTray::CAutoTray;
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : sequence_) out.push_back(e.name);
    return out;
  }
};

struct switching {
  int value;
  int64_t t_us;
};

std::vector<switching> exchange_switchings() {
  std::vector<switching> out;
  for (const auto& r : card_journal("cmmDoPutOne")) {
    EXPECT_EQ(r["args"][0].asInt(), xchg_o);
    out.push_back({r["args"][1].asInt(), r["t_us"].asInt64()});
  }
  return out;
}

std::vector<int64_t> ready_reads() {
  std::vector<int64_t> out;
  for (const auto& r : card_journal("cmmDiGetOne"))
    if (r["args"][0].asInt() == ready_i) out.push_back(r["t_us"].asInt64());
  return out;
}

// A journal entry that marks the moment the exchange is called.
int64_t mark_now() {
  int32_t v = 0;
  _cmmDiGetOne(0, &v);
  return card_journal("cmmDiGetOne")[card_journal("cmmDiGetOne").size() - 1]["t_us"].asInt64();
}

// Pauses of a second or more (the settle time after the steps) pass on the test clock only and
// are recorded; shorter ones really wait, so that the card's timed rules and its journal's times
// see them.
class long_pauses_pass {
 public:
  long_pauses_pass() {
    sleep_clock_install([this](std::chrono::nanoseconds d) {
      if (d < std::chrono::seconds(1)) return std::this_thread::sleep_for(d);
      std::lock_guard<std::mutex> lock(mutex_);
      passed_.push_back(d);
    });
  }
  ~long_pauses_pass() { sleep_clock_install(nullptr); }
  std::vector<std::chrono::nanoseconds> passed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return passed_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::chrono::nanoseconds> passed_;
};

class automatic_tray : public media {
 protected:
  void SetUp() override {
    use_model_conf();
    log_set_filter(1);
    tray = std::make_shared<shown_tray>("AT", "Tray");
  }
  std::shared_ptr<shown_tray> tray;
};

}  // namespace

TEST_F(automatic_tray, exchange_pulses_the_output_then_waits_for_ready) {
  ASSERT_TRUE(card_start(exchanger_wiring));
  display_log display;
  event_log<KIO_SIG> events(*tray);
  const auto started = std::chrono::steady_clock::now();
  tray->eXchng();
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));

  EXPECT_EQ(display.lines(),
            (std::vector<std::string>{"Automatic tray replacing is in progress.", "Machine is running."}));
  EXPECT_EQ(events.codes(), (std::vector<KIO_SIG>{KS_MOTION_BEGIN, KS_MOTION_END}));
  const auto sw = exchange_switchings();
  ASSERT_EQ(sw.size(), 2u);
  EXPECT_EQ(sw[0].value, 1);
  EXPECT_EQ(sw[1].value, 0);
  EXPECT_GE(sw[1].t_us - sw[0].t_us, 10'000);
  // The ready input is first read 2 s after the steps, and the last read found it on.
  const auto reads = ready_reads();
  ASSERT_FALSE(reads.empty());
  EXPECT_GE(reads.front() - sw[1].t_us, 2'000'000);
  EXPECT_TRUE(auto_tray_ready_p());
}

TEST_F(automatic_tray, ready_already_on_returns_after_the_wait_and_one_poll) {
  ASSERT_TRUE(card_start(exchanger_wiring));
  card_control_text(R"({"op": "input", "channel": 30, "value": 1})");
  display_log display;
  long_pauses_pass pauses;
  tray->eXchng();
  EXPECT_EQ(pauses.passed(), std::vector<std::chrono::nanoseconds>{std::chrono::seconds(2)});
  EXPECT_EQ(ready_reads().size(), 1u);
  EXPECT_EQ(display.lines().back(), "Machine is running.");
  card_control_text(R"({"op": "input", "channel": 30, "value": null})");
}

TEST_F(automatic_tray, exchange_steps_switch_and_pause_as_written) {
  struct row {
    const char* steps;
    std::vector<int> values;      // what the output is switched to, in order
    int64_t min_gap_us;           // at least this long between the first two switchings
    int64_t min_first_us;         // at least this long from the call to the first switching
    bool force_ready;
  };
  const row rows[] = {
      {"h5l", {1, 0}, 5'000, 0, false},
      {"H 100, L", {1, 0}, 100'000, 0, false},
      {"X", {}, 0, 0, false},
      {"", {}, 0, 0, false},
      // The output stays on, and the exchanger would hold the ready input at 0.
      {"100H", {1}, 0, 100'000, true},
  };
  long_pauses_pass pauses;
  for (const auto& r : rows) {
    ASSERT_TRUE(card_start(exchanger_wiring));
    if (r.force_ready) card_control_text(R"({"op": "input", "channel": 30, "value": 1})");
    machine_conf.automatictray_exchange_steps = r.steps;
    event_log<KIO_SIG> events(*tray);
    const int64_t called = mark_now();
    tray->eXchng();
    const auto sw = exchange_switchings();
    std::vector<int> values;
    for (const auto& s : sw) values.push_back(s.value);
    EXPECT_EQ(values, r.values) << r.steps;
    if (sw.size() >= 2) EXPECT_GE(sw[1].t_us - sw[0].t_us, r.min_gap_us) << r.steps;
    if (!sw.empty()) EXPECT_GE(sw[0].t_us - called, r.min_first_us) << r.steps;
    EXPECT_EQ(events.codes(), (std::vector<KIO_SIG>{KS_MOTION_BEGIN, KS_MOTION_END})) << r.steps;
    EXPECT_FALSE(ready_reads().empty()) << r.steps;
  }
  card_control_text(R"({"op": "input", "channel": 30, "value": null})");
}

TEST_F(automatic_tray, a_pause_beyond_32_bits_is_refused_before_anything_is_switched) {
  ASSERT_TRUE(card_start(exchanger_wiring));
  machine_conf.automatictray_exchange_steps = "H2147483648L";
  display_log display;
  event_log<KIO_SIG> events(*tray);
  EXPECT_EQ(thrown_what<std::out_of_range>([&] { tray->eXchng(); }), "stol argument out of range");
  EXPECT_TRUE(exchange_switchings().empty());
  EXPECT_TRUE(events.codes().empty());
  EXPECT_TRUE(display.lines().empty());
  EXPECT_TRUE(ready_reads().empty());
}

// An exchange stopped in the middle of its steps (its thread interrupted during a pause)
// switches the output off and ends the motion before the interruption goes on.
TEST_F(automatic_tray, a_failure_during_the_steps_switches_the_output_off) {
  ASSERT_TRUE(card_start(exchanger_wiring));
  machine_conf.automatictray_exchange_steps = "H600000L";  // ten minutes on
  event_log<KIO_SIG> events(*tray);
  std::atomic<bool> interrupted{false};
  boost::thread exchange([&] {
    try {
      tray->eXchng();
    } catch (const boost::thread_interrupted&) {
      interrupted = true;
    }
  });
  ASSERT_TRUE(eventually([] { return !card_journal("cmmDoPutOne").empty(); }));
  exchange.interrupt();
  ASSERT_TRUE(exchange.try_join_for(boost::chrono::seconds(60)));
  EXPECT_TRUE(interrupted);
  const auto sw = exchange_switchings();
  ASSERT_EQ(sw.size(), 2u);
  EXPECT_EQ(sw[0].value, 1);
  EXPECT_EQ(sw[1].value, 0);
  EXPECT_EQ(events.codes(), (std::vector<KIO_SIG>{KS_MOTION_BEGIN, KS_MOTION_END}));
  EXPECT_TRUE(ready_reads().empty());
}

TEST_F(automatic_tray, on_the_simulator_an_exchanger_that_never_gets_ready_fails_at_once) {
  machine_conf.comizoa_mounted = "fake";
  comizoa_init();
  EXPECT_TRUE(auto_tray_ready_p()) << "the simulator's preset";
  _cmmDoPutOne(ready_i + 32, 0);
  EXPECT_FALSE(auto_tray_ready_p());

  display_log display;
  event_log<KIO_SIG> events(*tray);
  EXPECT_TRUE(expect_botex(BE_GENERIC, "AutoTray eXchng failed.", [&] { tray->eXchng(); }));
  EXPECT_EQ(display.lines(), std::vector<std::string>{"Automatic tray replacing is in progress."});
  EXPECT_EQ(events.codes(), (std::vector<KIO_SIG>{KS_MOTION_BEGIN, KS_MOTION_END}));

  comizoa_fake_preset_input(ready_i);
  EXPECT_TRUE(auto_tray_ready_p());
  EXPECT_NO_THROW(tray->eXchng());
  EXPECT_EQ(display.lines().back(), "Machine is running.");
}

TEST_F(automatic_tray, begin_waits_for_the_exchanger_before_computing_anything) {
  machine_conf.comizoa_mounted = "fake";
  comizoa_init();
  options_set_io_tray_rows(2);
  options_set_io_tray_cols(2);
  tray->Open();
  const auto opened = tray->names();
  ASSERT_EQ(opened, (std::vector<std::string>{"00:00", "00:01", "01:00", "01:01"}));

  machine_conf.tray_direction = "code/8";
  _cmmDoPutOne(ready_i + 32, 0);
  EXPECT_TRUE(expect_botex(BE_GENERIC, "AutoTray is not ready yet.", [&] { tray->Begin(); }));
  EXPECT_EQ(tray->names(), opened);

  comizoa_fake_preset_input(ready_i);
  tray->Begin();
  EXPECT_EQ(tray->names(), (std::vector<std::string>{"01:01", "01:00", "00:01", "00:00"}));
}

// Many listeners' worth of readers: the ready input is read from several threads while
// one of them runs an exchange.
TEST_F(automatic_tray, ready_is_read_from_several_threads_during_an_exchange) {
  ASSERT_TRUE(card_start(exchanger_wiring));
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::atomic<int> reads{0};
  long_pauses_pass pauses;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      while (!done) {
        auto_tray_ready_p();
        ++reads;
      }
    });
  EXPECT_NO_THROW(tray->eXchng());
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_TRUE(auto_tray_ready_p());
}

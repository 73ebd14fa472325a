#include "media/kio_reelin_ele.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "config/config.h"
#include "core/convert.h"
#include "core/debug.h"
#include "core/io_service.h"
#include "media/kio_step_tokens.h"
#include "motion/api_comizoa.h"
#include "motion/ka_sleep.h"
#include "options/options.h"

namespace {

// The step lock of one feeder kind, with the count of its steps posted and not yet ended.
struct step_kind {
  std::mutex mutex;
  std::condition_variable ended;
  std::atomic<int> pending{0};
};

step_kind& air_kind() {
  static step_kind kind;
  return kind;
}

step_kind& ele_kind() {
  static step_kind kind;
  return kind;
}

// Under the kind's lock: waits until no step of the kind is queued. Polls the service's
// state as well, since a stopped service never runs (nor ends) what is queued.
void wait_for_queued(step_kind& kind, std::unique_lock<std::mutex>& lock) {
  while (kind.pending.load() > 0 && !io_service().stopped())
    kind.ended.wait_for(lock, std::chrono::milliseconds(10));
}

// Posts one step of a feeder: the job keeps the feeder alive, runs under the kind's lock and
// lets nothing escape onto the I/O worker.
template <typename Feeder, typename Body>
void post_step(step_kind& kind, std::shared_ptr<Feeder> feeder, Body body) {
  ++kind.pending;
  try {
    boost::asio::post(io_service(), [&kind, feeder = std::move(feeder), body]() mutable {
      std::unique_lock<std::mutex> lock(kind.mutex);
      try {
        body(*feeder);
      } catch (const std::exception& e) {
        BOT_LOG(error) << feeder->KioTag() << " step failed: " << e.what();
      } catch (...) {
        BOT_LOG(error) << feeder->KioTag() << " step failed: unknown error";
      }
      --kind.pending;
      kind.ended.notify_all();
    });
  } catch (...) {
    --kind.pending;
    throw;
  }
}

std::optional<int> output_of(const std::string& tag, int32_t tape1, int32_t tape2) {
  if (tag == "TapeIn1") return tape1;
  if (tag == "TapeIn2") return tape2;
  return std::nullopt;
}

void sleep_ms(int64_t ms) { ka_sleep_us(ms * 1000); }

}  // namespace

// ---- Air feeder ----------------------------------------------------------------------------

CTapeIn_air::CTapeIn_air(const std::string& name, const std::string& tag) : CTapeIn(name, tag) {}

CTapeIn_air::~CTapeIn_air() = default;

std::optional<int> CTapeIn_air::output() const {
  return output_of(tag_, conf_reelin1_air_step_o(), conf_reelin2_air_step_o());
}

int CTapeIn_air::Step() {
  post_step(air_kind(), std::static_pointer_cast<CTapeIn_air>(shared_from_this()), [](CTapeIn_air& self) {
    sig_raise<KIO_SIG>(self, KS_MOTION_BEGIN);
    self.StepOff();
    sleep_ms(options_get_reelin_air_pull_time());
    self.StepOn();
    sleep_ms(options_get_reelin_air_push_time());
    sig_raise<KIO_SIG>(self, KS_MOTION_END);
  });
  return 0;
}

int CTapeIn_air::Stop() {
  StepOff();
  return 0;
}

void CTapeIn_air::Wait() {
  std::unique_lock<std::mutex> lock(air_kind().mutex);
  wait_for_queued(air_kind(), lock);
}

void CTapeIn_air::StepOn() {
  if (auto channel = output()) _cmmDoPutOne(*channel, 1);
}

void CTapeIn_air::StepOff() {
  if (auto channel = output()) _cmmDoPutOne(*channel, 0);
}

int CTapeIn_air::StepIsOn() {
  int32_t state = 0;
  if (auto channel = output()) _cmmDoGetOne(*channel, &state);
  return state;
}

// ---- Electric feeder -----------------------------------------------------------------------

CTapeIn_ele::CTapeIn_ele(const std::string& name, const std::string& tag)
    : CTapeIn(name, tag), last_step_(std::chrono::steady_clock::now()) {}

CTapeIn_ele::~CTapeIn_ele() = default;

std::optional<int> CTapeIn_ele::output() const {
  return output_of(tag_, conf_reelin1_ele_step_o(), conf_reelin2_ele_step_o());
}

int CTapeIn_ele::Step() {
  BOT_LOG(debug) << tag_ << " Step";
  post_step(ele_kind(), std::static_pointer_cast<CTapeIn_ele>(shared_from_this()),
            [](CTapeIn_ele& self) { self.run_sequence(); });
  last_step_ = std::chrono::steady_clock::now();
  return 0;
}

void CTapeIn_ele::run_sequence() {
  // The whole sequence is read before anything moves: a pause that does not fit is refused
  // with nothing switched and no event raised.
  const std::string sequence = conf_reelin_steps();
  struct action {
    char op;  // 'P' pause, 'H' on, 'L' off, 0 nothing
    int32_t ms;
  };
  std::vector<action> actions;
  try {
    for (const auto& token : kio_step_tokens(sequence)) {
      if (kio_step_token_is_number(token))
        actions.push_back({'P', conv::stol(token)});
      else if (token == "H" || token == "h")
        actions.push_back({'H', 0});
      else if (token == "L" || token == "l")
        actions.push_back({'L', 0});
    }
  } catch (const std::exception& e) {
    BOT_LOG(error) << tag_ << " reelin_steps \"" << sequence << "\": " << e.what();
    return;
  }

  sig_raise<KIO_SIG>(*this, KS_MOTION_BEGIN);
  for (const auto& a : actions) {
    if (a.op == 'P')
      sleep_ms(a.ms);
    else if (a.op == 'H')
      StepOn();
    else if (a.op == 'L')
      StepOff();
  }
  BOT_LOG(debug) << tag_ << " _step_";
  sig_raise<KIO_SIG>(*this, KS_MOTION_END);
}

int CTapeIn_ele::Stop() { return 0; }

void CTapeIn_ele::Wait() {
  std::unique_lock<std::mutex> lock(ele_kind().mutex);
  wait_for_queued(ele_kind(), lock);
  const auto w = std::chrono::milliseconds(options_get_reelin_ele_wait_time());
  const auto since = std::chrono::steady_clock::now() - last_step_;
  if (since < w && !conf_comizoa_fake())
    ka_sleep_us(std::chrono::duration_cast<std::chrono::microseconds>(w - since).count());
}

void CTapeIn_ele::StepOn() {
  BOT_LOG(debug) << "reelin_ele_on";
  if (auto channel = output())
    _cmmDoPutOne(*channel, 1);
  else
    BOT_LOG(fatal) << "reelin_ele_fatal";
}

void CTapeIn_ele::StepOff() {
  BOT_LOG(debug) << "reelin_ele_off";
  if (auto channel = output())
    _cmmDoPutOne(*channel, 0);
  else
    BOT_LOG(fatal) << "reelin_ele_fatal";
}

bool CTapeIn_ele::StepIsOn() {
  int32_t state = 0;
  if (auto channel = output()) _cmmDoGetOne(*channel, &state);
  return state == 1;
}

/*
 * Drives tape feeders through a digital output of the motion card. Step posts a job on a strand
 * shared by all feeders of the same kind and returns at once; the job switches the output and
 * sleeps between KS_MOTION_BEGIN and KS_MOTION_END. Wait blocks until the jobs posted earlier have
 * ended, and the electric feeder then adds a settling time counted from its last Step. The output
 * channel is looked up by tag whenever the output is switched or read.
 */
#include "media/kio_reelin_ele.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "config/config.h"
#include "core/convert.h"
#include "core/debug.h"
#include "media/feeder_steps.h"
#include "media/kio_step_tokens.h"
#include "motion/api_comizoa.h"
#include "motion/ka_sleep.h"
#include "options/options.h"

namespace {

// The steps of one feeder kind: tape inputs 1 and 2 of a kind never step at once, and a Wait
// of one waits for a step of the other. Never destroyed: a step may still be queued when the
// process's statics go.
feeder_steps& air_steps() {
  static feeder_steps* steps = new feeder_steps;
  return *steps;
}

feeder_steps& ele_steps() {
  static feeder_steps* steps = new feeder_steps;
  return *steps;
}

// One step of a feeder as a job: it keeps the feeder alive and lets nothing escape onto the
// pool's worker.
template <typename Feeder, typename Body>
std::function<void()> step_job(std::shared_ptr<Feeder> feeder, Body body) {
  // The job owns a shared pointer, so the feeder cannot be destroyed while its step is queued or
  // running.
  return [feeder = std::move(feeder), body]() mutable {
    try {
      body(*feeder);
    } catch (const std::exception& e) {
      BOT_LOG(error) << feeder->KioTag() << " step failed: " << e.what();
    } catch (...) {
      BOT_LOG(error) << feeder->KioTag() << " step failed: unknown error";
    }
  };
}

// Only these two exact tags have an output. Any other tag gives an empty result, which the callers
// must check before they touch the card.
std::optional<int> output_of(const std::string& tag, int32_t tape1, int32_t tape2) {
  if (tag == "TapeIn1") return tape1;
  if (tag == "TapeIn2") return tape2;
  return std::nullopt;
}

// Widened to 64 bits before the multiplication, so a long pause does not overflow: 250 ms becomes
// 250000 us.
void sleep_ms(int64_t ms) { ka_sleep_us(ms * 1000); }

}  // namespace

// ---- Air feeder ----------------------------------------------------------------------------

CTapeIn_air::CTapeIn_air(const std::string& name, const std::string& tag) : CTapeIn(name, tag) {}

CTapeIn_air::~CTapeIn_air() = default;

std::optional<int> CTapeIn_air::output() const {
  return output_of(tag_, conf_reelin1_air_step_o(), conf_reelin2_air_step_o());
}

int CTapeIn_air::Step() {
  queue_step(air_steps(), step_job(std::static_pointer_cast<CTapeIn_air>(shared_from_this()), [](CTapeIn_air& self) {
               sig_raise<KIO_SIG>(self, KS_MOTION_BEGIN);
               // Off pulls the cylinder back and on pushes it forward, each held for its own time,
               // so a finished step leaves the output on. The times are read while the job runs,
               // so a change made after the post still counts.
               self.StepOff();
               sleep_ms(options_get_reelin_air_pull_time());
               self.StepOn();
               sleep_ms(options_get_reelin_air_push_time());
               sig_raise<KIO_SIG>(self, KS_MOTION_END);
             }));
  return 0;
}

feeder_steps* CTapeIn_air::step_queue() { return &air_steps(); }

int CTapeIn_air::Stop() {
  // Close calls this after its wait for the steps, so the output normally ends off although each
  // step leaves it on.
  StepOff();
  return 0;
}

void CTapeIn_air::Wait() { air_steps().wait_posted(); }

void CTapeIn_air::StepOn() {
  if (auto channel = output()) _cmmDoPutOne(*channel, 1);
}

void CTapeIn_air::StepOff() {
  if (auto channel = output()) _cmmDoPutOne(*channel, 0);
}

int CTapeIn_air::StepIsOn() {
  // Starts at 0 so that a tag without an output reads as off.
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
  queue_step(ele_steps(), step_job(std::static_pointer_cast<CTapeIn_ele>(shared_from_this()),
                                   [](CTapeIn_ele& self) { self.run_sequence(); }));
  // Taken on the caller's thread right after the post, so it marks when the step was asked for and
  // not when its sequence ended.
  last_step_ = std::chrono::steady_clock::now();
  return 0;
}

feeder_steps* CTapeIn_ele::step_queue() { return &ele_steps(); }

void CTapeIn_ele::run_sequence() {
  // The whole sequence is read before anything moves: a pause that does not fit is refused
  // with nothing switched and no event raised.
  const std::string sequence = conf_reelin_steps();
  struct action {
    char op;  // 'P' pause, 'H' on, 'L' off, 0 nothing
    int32_t ms;
  };
  // The tokens H, 50, L become on, a pause of 50 ms, off. A token that is neither a number nor one
  // of these letters is skipped.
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
    BOT_LOG(error) << tag_ << " reelin_steps \"" << log_quote(sequence) << "\": " << e.what();
    return;
  }

  // Both events are raised even when the list of actions is empty.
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
  // The strand comes first, so the time the step itself took counts towards the settling time
  // below.
  ele_steps().wait_posted();
  const auto w = std::chrono::milliseconds(options_get_reelin_ele_wait_time());
  // With a wait time of 300 ms and a step asked for 200 ms ago, 100 ms are left to sleep. Before
  // the first Step the time runs from the feeder's construction. A fake card skips this pause but
  // not the wait for the strand.
  const auto since = std::chrono::steady_clock::now() - last_step_;
  if (since < w && !conf_comizoa_fake())
    ka_sleep_us(std::chrono::duration_cast<std::chrono::microseconds>(w - since).count());
}

void CTapeIn_ele::StepOn() {
  BOT_LOG(debug) << "reelin_ele_on";
  // A tag without an output is logged as fatal here, where the air feeder passes over it silently;
  // the sequence goes on either way.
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
  // Only a reading of exactly 1 counts as on.
  return state == 1;
}

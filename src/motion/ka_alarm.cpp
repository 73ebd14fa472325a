/*
 * Drives four digital outputs under one lock shared by all alarm objects, and ends a buzz from a
 * timer on the common io_service. Set writes the outputs and arms that timer; its handler reaches
 * the alarm through the shared buzzer record, and takes the same lock as Set, Close and the
 * destructor before it looks at the record's fields.
 */
#include "motion/ka_alarm.h"

#include <chrono>
#include <mutex>

#include <boost/asio/steady_timer.hpp>

#include "config/config.h"
#include "core/debug.h"
#include "core/io_service.h"
#include "motion/api_comizoa.h"
#include "options/options.h"

namespace {

// One lock for every tower light: the buzzer timer fields, Set, Close and the timer handler.
std::mutex alarm_mutex;

int put(int32_t channel, bool on) { return _cmmDoPutOne(channel, on ? 1 : 0); }

// An option value other than 1 or 2 takes the conf_alarm_length_no length; Set still arms a timer
// with it.
int buzzer_seconds() {
  switch (options_get_machine_buzz()) {
    case 1: return conf_alarm_length_short();
    case 2: return conf_alarm_length_long();
    default: return conf_alarm_length_no();
  }
}

}  // namespace

struct CBotAlarm::buzzer {
  CBotAlarm* owner = nullptr;
  std::shared_ptr<boost::asio::steady_timer> timer;

  // Under alarm_mutex.
  void drop() {
    if (timer) timer->cancel();
    // Cancelling cannot recall a handler already queued as expired; with the pointer empty, that
    // handler's comparison fails and it writes nothing.
    timer.reset();
  }
};

CBotAlarm::CBotAlarm() : buzzer_(std::make_shared<buzzer>()) { buzzer_->owner = this; }

CBotAlarm::~CBotAlarm() {
  BOT_LOG(debug) << "~CBotAlarm";
  std::lock_guard<std::mutex> lock(alarm_mutex);
  buzzer_->drop();
  buzzer_->owner = nullptr;
}

int CBotAlarm::Red(bool on) { return put(conf_alarm_red_o(), on); }
int CBotAlarm::Yellow(bool on) { return put(conf_alarm_yellow_o(), on); }
int CBotAlarm::Green(bool on) { return put(conf_alarm_green_o(), on); }

int CBotAlarm::Buzz(bool on) {
  // Taken once: the release may empty the entry point between a look and a call.
  const auto put_now = _cmmDoPutOne.get();
  if (!put_now) return 0;
  return (*put_now)(conf_alarm_buzz_o(), on ? 1 : 0);
}

int CBotAlarm::Set(bool red, bool yellow, bool green, bool buzz) {
  std::lock_guard<std::mutex> lock(alarm_mutex);
  buzzer_->drop();
  // These virtual calls run with alarm_mutex held, and it is not recursive: an override must not
  // call Set or Close.
  Red(red);
  Yellow(yellow);
  Green(green);
  Buzz(buzz);
  if (buzz) {
    auto timer = std::make_shared<boost::asio::steady_timer>(io_service(), std::chrono::seconds(buzzer_seconds()));
    buzzer_->timer = timer;
    std::weak_ptr<buzzer> weak = buzzer_;
    // Capturing the timer keeps its address from being reused, so the handler's comparison cannot
    // mistake a later timer for its own.
    timer->async_wait([weak, timer](const boost::system::error_code& error) {
      if (error) {
        BOT_LOG(debug) << "canceled?";
        return;
      }
      std::shared_ptr<buzzer> b = weak.lock();
      if (!b) return;
      std::lock_guard<std::mutex> lock(alarm_mutex);
      // Only the timer of the latest Set may silence the buzzer.
      if (b->owner && b->timer == timer) b->owner->Buzz(false);
    });
  }
  return 0;
}

int CBotAlarm::Off() {
  Yellow(false);
  Red(false);
  Green(false);
  Buzz(false);
  return 0;
}

int CBotAlarm::Close() {
  std::lock_guard<std::mutex> lock(alarm_mutex);
  BOT_LOG(debug) << "~CBotAlarm::Close";
  Yellow(false);
  Red(false);
  Green(false);
  Buzz(false);
  buzzer_->drop();
  return 0;
}

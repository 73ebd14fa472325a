#pragma once
// The run engine: runs one mode body at a time on a thread of its own, holding the engine lock
// (src/engine/bnw.h) for the whole run; sets the tower light for busy and for error; turns what
// a body throws into one botex on the global error signal; and keeps the run word through which
// the API, Lua and the user interface ask a running body to end or to drain, and the run's time
// stamps in the running store. Process-wide; the boot connects its error handler.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <boost/signals2/signal.hpp>
#include <json/value.h>

#include "core/botex.h"
#include "core/ptime_fwd.h"

constexpr int32_t BNW_PAUSE = 1;  // end the run at the next stop check
constexpr int32_t BNW_STOP = 2;   // take no new chips, end once the devices are empty

namespace bnw {

// The run word: 0 run, BNW_PAUSE, BNW_STOP. The engine never reads it; bodies do.
extern std::atomic<int32_t> bnw_semaphore;

// The Part's start: names the run, joins the previous engine thread (blocking while a run is
// on; it makes no busy test) and starts a new one with the body. Raises
// std::errc::resource_deadlock_would_occur on the engine thread itself.
std::shared_ptr<std::thread> bnw_start(std::function<void()> body, const std::string& name);

// What every mode starter does, as one step: claims the idle engine, sets the run word to
// `word` and calls `launch`, which hands the body to bnw_start and says whether a thread was
// started. False at once, with nothing changed, when the engine is not idle; a launch that
// returns false or raises gives the claim back (a raise goes on to the caller).
bool bnw_try_start(int32_t word, const std::function<bool()>& launch);
// The same, leaving the run word as it is (the CPK run).
bool bnw_try_start(const std::function<bool()>& launch);

}  // namespace bnw

// The name of the current or last run ("automatic", "cali", ...).
std::string bnw_run_name();

// Emitted on the engine thread: begin and end with the run name, busy, and the global error
// signal with the botex that ended a run.
boost::signals2::signal<void(const std::string&)>& bnw_sig_begin();
boost::signals2::signal<void(const std::string&)>& bnw_sig_end();
boost::signals2::signal<void(bool)>& bnw_sig_busy();
boost::signals2::signal<void(const botex&)>& bnw_sig_error();

// Waits for the last engine thread if it was not joined yet. Raises
// std::errc::resource_deadlock_would_occur on the engine thread itself.
void bnw_release();

// Run word operations; the requests answer the busy state. A request also wakes a run parked
// while every device is busy, which then reads the word.
Json::Value bnw_request_pause();
Json::Value bnw_request_stop();
bool bnw_paused();
bool bnw_stop_requested();
void bnw_semaphore_clear();

// False while the engine is busy or claimed; else, under a claim, run word BNW_STOP, the media
// reset and the working device list restored, and true.
bool bnw_reset();
void bnw_reset_media();

// The tower light from the configured words; nothing but a debug line without an alarm.
void bnw_light_busy();
void bnw_light_error();
void bnw_light_ready();
// Which of the four outputs a light text switches on: a word anywhere in the text, case
// sensitive.
struct bnw_light_words {
  bool red = false, yellow = false, green = false, buzz = false;
  bool operator==(const bnw_light_words&) const = default;
};
bnw_light_words bnw_light_parse(const std::string& text);

// The run stamps in the running store, as UTC date and time. A stamp never written reads as
// the time of its first reading; a text that reads as no time raises its parse error.
boost::posix_time::ptime get_bnw_last_start();
boost::posix_time::ptime get_bnw_last_stop();
boost::posix_time::ptime get_db_last_backup();
void set_bnw_last_start(const boost::posix_time::ptime& t);
void set_bnw_last_stop(const boost::posix_time::ptime& t);
void set_db_last_backup(const boost::posix_time::ptime& t);

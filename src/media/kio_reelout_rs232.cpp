/*
 * Sends tape advances to the feeder controller as HTTP requests and keeps their outcome for later.
 * Step queues run_step, which asks for all n pockets in one request and then empties the cells.
 * The request goes through reelout_remote_query, which raises on anything but a 200; run_step
 * turns that into step_failed_ and last_error_text_. While the flag is set Step refuses further
 * advances, and Last_Error hands out both and clears them.
 */
#include "media/kio_reelout_rs232.h"

#include <exception>

#include <fmt/format.h>
#include <json/value.h>

#include "config/config.h"
#include "core/botex.h"
#include "core/debug.h"
#include "core/locale.h"
#include "core/remote_query.h"
#include "media/kio_reelin_rs232.h"

std::mutex& reelout_query_mutex() {
  static std::mutex m;
  return m;
}

CTapeOut_rs232::CTapeOut_rs232(const std::string& name, const std::string& tag) : CTapeOut(name, tag) {}

CTapeOut_rs232::~CTapeOut_rs232() = default;

void CTapeOut_rs232::drop_curl_handle_for_test() {
  // Taken so that the handle is not dropped in the middle of an exchange.
  std::lock_guard<std::mutex> lock(reelout_query_mutex());
  curl_.reset();
}

int CTapeOut_rs232::Open() {
  step_failed_ = 0;
  return 0;
}

void CTapeOut_rs232::Close() {
  // Waits first, so that a failure of the last advances is not set after the flag has been
  // cleared.
  end_step_jobs();
  step_failed_ = 0;
}

int CTapeOut_rs232::IoReady() {
  const auto [code, body] = reelout_remote_query(remote_url(conf_reelout_rs232_uri(), "good"));
  // The whole body is compared, so "yes" followed by a line break counts as not ready.
  if (body == "yes") return 1;
  BOT_LOG(error) << "reel/rs232 not ready.";
  return 0;
}

void CTapeOut_rs232::Step(int n) {
  if (step_failed_.load() != 0)
    BOTEX_THROW(BE_GENERIC, botex_info_json(tag_ + " / " + "Found a stepping out error!"));
  if (n <= 0) return;
  post_step_job(
      [this, n] { run_step(n); },
      [this](const std::string& text) {
        // Query failures are caught inside run_step; this handles what is raised outside its try
        // block, such as while building the URL or emptying the cells. It sets the flag but stores
        // no text for Last_Error.
        BOT_LOG(error) << tag_ << " step failed: " << log_quote(text);
        step_failed_ = 1;
      });
}

void CTapeOut_rs232::run_step(int n) {
  // One request covers the whole advance: n = 3 asks for "go?step=3".
  const std::string url = remote_url(conf_reelout_rs232_uri(), fmt::format("go?step={}", n));
  try {
    reelout_remote_query(url);
  } catch (...) {
    bool known = false;
    const std::string text = reelout_failure_text(std::current_exception(), &known);
    BOT_LOG(error) << "query failed!" << log_quote(text);
    {
      std::lock_guard<std::mutex> lock(text_mutex_);
      last_error_text_ = translate_text("query failed! {1}", known ? text : std::string("unknown"));
      step_failed_ = 1;
    }
  }
  // The pockets moved (or not) leave the open area either way: every cell reads empty.
  for (auto& [name, cell] : slot_map_)
    if (cell->Payload()) cell->Unload();
}

bool CTapeOut_rs232::Wait() {
  wait_step_jobs();
  return true;
}

std::pair<bool, std::string> CTapeOut_rs232::Last_Error() {
  // Must come before the lock: a job that fails takes text_mutex_ to store its text, so waiting
  // with it held would deadlock.
  wait_step_jobs();
  std::lock_guard<std::mutex> lock(text_mutex_);
  const bool ok = step_failed_.exchange(0) == 0;
  std::string text = std::move(last_error_text_);
  last_error_text_.clear();
  return {ok, text};
}

namespace {

// A macro rather than a function, so that __FILE__ and __LINE__ name the place that raises.
#define REELOUT_FAIL(info, peer) remote_raise_network(__FILE__, __LINE__, (info), (peer))

// The controller's nine status characters, r1 to r9; "1" means the condition is present.
const char* const kConditions[9] = {" r1(Running)",        " r2(Emergency)",  " r3(Detector)",
                                    " r4(Temperature)",    " r5(Out-Of-Carrier)", " r6(IC-Missing)",
                                    " r7(Out-Of-Cover)",   " r8(CV-Time-Out)", " r9(Not-In-Teeth)"};

bool is_status_bits(const std::string& body) {
  return body.size() == 9 && body.find_first_not_of("01") == std::string::npos;
}

}  // namespace

std::pair<int, std::string> CTapeOut_rs232::reelout_remote_query(const std::string& url) {
  std::lock_guard<std::mutex> lock(reelout_query_mutex());
  const std::string base = conf_reelout_rs232_uri();
  if (curl_.get() != nullptr) BOT_LOG(debug) << "REMOTE/RS232 query: " << url;
  const remote_reply reply = remote_get(curl_.get(), remote_feeder_request(url, 10L), [&](const remote_failure& f) {
    if (f.stage == remote_stage::no_handle) REELOUT_FAIL("REMOTE/RS232 Tapeout ERROR: curl == 0", url);
    const char* verb = f.stage == remote_stage::set_option ? "failed to set "
                       : f.stage == remote_stage::status   ? "failed to get "
                                                           : "failed to ";
    BOT_LOG(fatal) << verb << f.what << " [" << f.code << "," << remote_curl_text(f.code) << "]" << url;
    // Doubled braces print as literal ones in fmt, so code 7 reads "code: {7}".
    REELOUT_FAIL(fmt::format("REMOTE/RS232 Tapeout ERROR: code: {{{}}}, {{{}}}", f.code, remote_curl_text(f.code)),
                 base);
  });
  BOT_LOG(debug) << "raw buffer: " << log_quote(reply.body);
  if (reply.status == 200) return {0, reply.body};

  remote_log_bad_status(url, reply);
  // A body of "010000001" names r2(Emergency) and r9(Not-In-Teeth). A 500 with a body of another
  // form falls through to the network failure below.
  if (reply.status == 500 && is_status_bits(reply.body)) {
    std::string info = fmt::format("Error(s) found at the reelout: {}\n", reply.body);
    for (int i = 0; i < 9; ++i)
      if (reply.body[i] == '1') info += kConditions[i];
    BOTEX_THROW(BE_GENERIC, botex_info_json(info));
  }
  REELOUT_FAIL("\nReelOut Server responsed with error message: " + remote_reply_text(reply) + "\n", base);
}

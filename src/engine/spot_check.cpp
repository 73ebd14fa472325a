/*
 * Runs one HTTP GET on a lock-guarded libcurl handle and keeps its outcome as text that is judged
 * later. spot_check_query stores the body, or the failure's text, in one process-wide answer;
 * spot_check_result contacts nothing and only reads that answer, so a query has to come before it.
 * The handle must be made by spot_check_init first, otherwise the query keeps the missing-handle
 * failure. Handle and kept text have separate locks, so reading the answer does not wait for a
 * running transfer.
 */
#include "engine/spot_check.h"

#include <cstring>
#include <exception>

#include <boost/format.hpp>

#include "config/config.h"
#include "core/botex.h"
#include "core/debug.h"
#include "core/json_utils.h"
#include "core/remote_query.h"
#include "core/utils.h"

namespace {

// A macro, so that __FILE__ and __LINE__ are those of the failing step and not of a shared helper.
#define CHECK_FAIL(info, url) remote_raise_network(__FILE__, __LINE__, (info), (url))

bool is_header_option(const char* what) {
  return std::strcmp(what, "CURLOPT_HEADERFUNCTION") == 0 || std::strcmp(what, "CURLOPT_HEADERDATA") == 0;
}

// An answer larger than any check's page is cut off as a failed transfer rather than held.
constexpr std::size_t kReplyLimit = 1 << 20;

}  // namespace

check_handle::check_handle() = default;

check_handle::~check_handle() = default;

// The new handle is made before the lock is taken, so a running request delays only the swap. A
// wrapper without a curl handle is dropped, which leaves handle_ either null or usable.
void check_handle::init() {
  auto made = std::make_unique<remote_handle>();
  if (made->get() == nullptr) made.reset();
  std::lock_guard<std::mutex> lock(mutex_);
  handle_ = std::move(made);
}

// The handle is moved out under the lock and destroyed after it, because released outlives the
// inner block.
void check_handle::uninit() {
  std::unique_ptr<remote_handle> released;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    released = std::move(handle_);
  }
}

http_reply_t check_handle::get(const check_get_texts& texts, const std::string& url) {
  // Held for the whole exchange: the handle is not released under a running transfer.
  std::lock_guard<std::mutex> lock(mutex_);
  void* curl = handle_ ? handle_->get() : nullptr;
  if (curl == nullptr) CHECK_FAIL(texts.no_handle, url);
  BOT_LOG(debug) << texts.query_prefix << url;

  remote_request request = remote_feeder_request(url, texts.timeout_s);
  request.reply_limit = kReplyLimit;
  const remote_reply reply = remote_get(curl, request, [&](const remote_failure& f) {
    const std::string curl_text = remote_curl_text(f.code);
    switch (f.stage) {
      case remote_stage::no_handle:
        CHECK_FAIL(texts.no_handle, url);
      case remote_stage::set_option:
        if (is_header_option(f.what)) {
          BOT_LOG(error) << curl_text;
          BOT_LOG(fatal) << "failed to set " << f.what << " [" << f.code << "," << curl_text << "]/" << url;
          CHECK_FAIL("curl != CURLE_OK ", url);
        }
        BOT_LOG(fatal) << "failed to set " << f.what << " [" << f.code << "," << curl_text << "]" << url;
        break;
      case remote_stage::perform:
        BOT_LOG(fatal) << "failed to curl_easy_perform [" << f.code << "," << curl_text << "]" << url;
        break;
      case remote_stage::status:
        BOT_LOG(fatal) << "failed to get CURLINFO_RESPONSE_CODE [" << f.code << "," << curl_text << "]" << url;
        break;
    }
    // The braces in the text are literal: code 28 fills the first pair as {28}, and libcurl's text
    // goes into the second.
    CHECK_FAIL((boost::format(texts.failed_code) % f.code % curl_text).str(), url);
  });
  BOT_LOG(debug) << "raw buffer: " << log_quote(reply.body);
  if (reply.status == 200) return {0, reply.body};
  remote_log_bad_status(url, reply);
  // An internal error page still carries the peer's answer; the caller judges it.
  if (reply.status == 500) return {0, reply.body};
  CHECK_FAIL(remote_reply_text(reply) + "\n", url);
}

namespace {

const check_get_texts kSpotCheckTexts{5, "SPOT-CHECK query: ", "SPOT-CHECK ERROR: curl == 0",
                                      "SPOT-CHECK ERROR: code: {%1%}, {%2%}"};

check_handle& spot_check_handle() {
  static check_handle handle;
  return handle;
}

// The body of the last answer, or the text of the last failure.
struct kept_answer {
  std::mutex mutex;
  std::string text = "Unknown!";
};

kept_answer& kept() {
  static kept_answer k;
  return k;
}

void keep(const std::string& text) {
  std::lock_guard<std::mutex> lock(kept().mutex);
  kept().text = text;
}

std::string kept_copy() {
  std::lock_guard<std::mutex> lock(kept().mutex);
  return kept().text;
}

}  // namespace

void spot_check_init() { spot_check_handle().init(); }

void spot_check_uninit() { spot_check_handle().uninit(); }

http_reply_t spot_check_http_get() { return spot_check_handle().get(kSpotCheckTexts, conf_spot_check_uri()); }

// Success and failure both replace the kept text, so an earlier OK does not survive a failed
// query.
std::string spot_check_query() {
  try {
    keep(spot_check_http_get().body);
  } catch (const botex& e) {
    keep(botex_text(e));
  } catch (const std::exception& e) {
    keep(ansi_to_utf8(e.what()));
  } catch (...) {
    keep("Unknown!");
  }
  return kept_copy();
}

Json::Value spot_check_parse_json(const std::string& text) { return json_parse_or_null(text); }

// {"result":"OK"} gives true, while "ok", true or a missing member give false. A failure text that
// is not JSON parses to null, for which get returns the default "", so the result is false too.
bool spot_check_result() {
  const Json::Value answer = spot_check_parse_json(kept_copy());
  // An answer that is not an object raises here, as the JSON library reports it.
  return answer.get("result", "").asString() == "OK";
}

#include "engine/ups.h"

#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "config/config.h"
#include "core/botex.h"
#include "core/debug.h"
#include "core/json_utils.h"

namespace {

// The request line before a poll is the URL itself.
const check_get_texts kUpsTexts{10, "", "UPS ERROR: curl == 0", "UPS ERROR: code: {%1%}, {%2%}"};

check_handle& ups_handle() {
  static check_handle handle;
  return handle;
}

// Written by the poll, read by the run on another thread: always whole under the lock.
struct status_line {
  std::mutex mutex;
  std::string text;
};

status_line& status() {
  static status_line s;
  return s;
}

void set_status(const std::string& text) {
  std::lock_guard<std::mutex> lock(status().mutex);
  status().text = text;
}

}  // namespace

void ups_init() { ups_handle().init(); }

void ups_uninit() { ups_handle().uninit(); }

http_reply_t ups_http_get(const std::string& url) { return ups_handle().get(kUpsTexts, url); }

Json::Value ups_parse_json(const std::string& text) { return json_parse_or_null(text); }

std::string ups_status_text(const std::string& body) {
  const Json::Value page = ups_parse_json(body);
  if (page.isMember("workInfo")) {
    const Json::Value& work = page["workInfo"];
    // The page's own text: the status line reaches the screen and a run's failure, so it is
    // quoted as outside text.
    if (work.isMember("inputVoltage")) return "#UPS: " + log_quote_text(work["inputVoltage"].asString());
    return "#UPS: NO-INPUTV";
  }
  return "#UPS: NO-WORKINFO";
}

bool ups_poll() {
  if (!conf_ups_enabled()) {
    set_status("#UPS: N/A");
    return false;
  }
  const std::string url = fmt::format("http://{}/ViewPower/workstatus/reqMonitorData", conf_ups_uri());
  try {
    const http_reply_t reply = ups_http_get(url);
    if (reply.code == 0) set_status(ups_status_text(reply.body));
  } catch (const botex& e) {
    BOT_LOG(error) << log_quote(botex_text(e));
    set_status("#UPS: offline");
  } catch (const std::exception& e) {
    BOT_LOG(error) << e.what();
    set_status("#UPS: Offline");
  } catch (...) {
    set_status("#UPS: OFFLINE");
  }
  return true;
}

std::string ups_status() {
  std::lock_guard<std::mutex> lock(status().mutex);
  return status().text;
}

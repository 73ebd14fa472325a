#pragma once
// The spot check: before an automatic run starts, a factory system says over HTTP whether the
// spot check of this equipment has passed ({"result":"OK"}). Also the one-shot GET that the
// outside checks (this one and the UPS monitor) share: a libcurl handle each, guarded by its own
// lock so that releasing it never overlaps a request, and the texts each check reports.
#include <memory>
#include <mutex>
#include <string>

#include <json/value.h>

class remote_handle;

// The reply of one GET: code is 0 whenever a reply is returned.
struct http_reply_t {
  int code = 0;
  std::string body;
};

// What one outside check puts into its GET.
struct check_get_texts {
  long timeout_s;
  const char* query_prefix;  // the debug line before the request: this + the URL
  const char* no_handle;     // "info" when there is no handle
  const char* failed_code;   // "info" of a failed step: "{%1%}" the libcurl code, "{%2%}" its text
};

// One outside check's libcurl handle and the lock its requests and its release share.
class check_handle {
 public:
  check_handle();
  ~check_handle();
  check_handle(const check_handle&) = delete;
  check_handle& operator=(const check_handle&) = delete;

  // Makes a new handle (releasing any earlier one); none stays when libcurl can make none.
  void init();
  // Releases the handle once the request running on it, if any, has ended.
  void uninit();
  // The GET of `url`: statuses 200 and 500 return the body; no handle, a failed step and any
  // other status raise botex BE_NETWORK with {"info", "peer": url}.
  http_reply_t get(const check_get_texts& texts, const std::string& url);

 private:
  std::mutex mutex_;
  std::unique_ptr<remote_handle> handle_;
};

void spot_check_init();
void spot_check_uninit();
// The GET of `spot_check_uri`; raises botex on every failure.
http_reply_t spot_check_http_get();
// Asks the factory system and keeps what came back (the body or the failure's text); returns a
// copy of the kept text. Never raises.
std::string spot_check_query();
// The text read as JSON; null (after a fatal "bad json: " record) when it is not JSON.
Json::Value spot_check_parse_json(const std::string& text);
// True only when the kept answer's "result", read as text, is exactly "OK". An answer that is
// JSON but not an object raises the JSON library's error.
bool spot_check_result();

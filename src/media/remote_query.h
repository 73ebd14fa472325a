#pragma once
// One GET of the remote tape feeders (input and output) to their feeder controller: the
// libcurl options, the transfer and the status read they share. Each feeder keeps its own
// lock, time-out, log records and failure texts, handed in as the failure callback.
#include <functional>
#include <string>

struct remote_reply {
  long status = 0;
  std::string header;
  std::string body;
};

// Which step of the exchange failed: setting an option, the transfer, or reading the status.
enum class remote_stage { set_option, perform, status };

// Runs one GET on the libcurl easy handle (not null) with the given time-out in seconds. A
// failed step calls `fail` with the stage, the option's name (for set_option) and libcurl's
// result code; `fail` must raise. The caller serialises the use of the handle.
remote_reply remote_get(void* curl, const std::string& url, long timeout_s,
                        const std::function<void(remote_stage, const char* option, int code)>& fail);

// The records of an answer that is not the expected one, the same for both feeders:
// "CURLcode: ", "CURLstr: ", "failed to curl_easy_perform [0]/<url>", the raw header and body.
void remote_log_bad_status(const std::string& url, const remote_reply& reply);

// libcurl's text for a result code.
std::string remote_curl_text(int code);

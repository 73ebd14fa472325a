/*
 * Runs one blocking GET on a libcurl handle and collects status, headers and body in a
 * remote_reply. Options are set first, then comes the transfer, then the status read, and a
 * libcurl error in one of these steps goes to the caller's callback. An HTTP error status is not a
 * failure here: it is left in the reply, and remote_log_bad_status can record it.
 */
#include "media/remote_query.h"

#include <cstring>

#include <curl/curl.h>

#include "core/debug.h"
#include "core/idevice_append.h"

std::string remote_curl_text(int code) { return curl_easy_strerror(static_cast<CURLcode>(code)); }

remote_reply remote_get(void* handle, const std::string& url, long timeout_s,
                        const std::function<void(remote_stage, const char*, int)>& fail) {
  CURL* curl = static_cast<CURL*>(handle);
  remote_reply reply;
  char error_buffer[CURL_ERROR_SIZE];
  std::memset(error_buffer, 0, sizeof error_buffer);

  // The callback has to raise: if it returned, the remaining options would still be set and the
  // transfer would start without the refused one.
  auto set = [&](CURLcode rc, const char* option) {
    if (rc != CURLE_OK) fail(remote_stage::set_option, option, rc);
  };
  set(curl_easy_setopt(curl, CURLOPT_URL, url.c_str()), "CURLOPT_URL");
  set(curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer), "CURLOPT_ERRORBUFFER");
  set(curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L), "CURLOPT_FOLLOWLOCATION");
  set(curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &idevice_append), "CURLOPT_HEADERFUNCTION");
  set(curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.header), "CURLOPT_HEADERDATA");
  set(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &idevice_append), "CURLOPT_WRITEFUNCTION");
  set(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body), "CURLOPT_WRITEDATA");
  set(curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_s), "CURLOPT_TIMEOUT");
  set(curl_easy_setopt(curl, CURLOPT_FAILONERROR, 0L), "CURLOPT_FAILONERROR");

  // With CURLOPT_FAILONERROR at 0, a 404 answer still yields CURLE_OK and shows up only as status
  // 404. A timeout_s of 0 means no time limit to libcurl.
  const CURLcode rc = curl_easy_perform(curl);
  // The error buffer lives on this frame: the handle must not keep pointing at it.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  if (rc != CURLE_OK) fail(remote_stage::perform, "curl_easy_perform", rc);

  const CURLcode info_rc = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  if (info_rc != CURLE_OK) fail(remote_stage::status, "CURLINFO_RESPONSE_CODE", info_rc);
  return reply;
}

void remote_log_bad_status(const std::string& url, const remote_reply& reply) {
  // The code is a fixed 0 because the transfer itself succeeded and only the answer was not the
  // expected one.
  BOT_LOG(error) << "CURLcode: " << 0;
  BOT_LOG(error) << "CURLstr: " << curl_easy_strerror(CURLE_OK);
  BOT_LOG(fatal) << "failed to curl_easy_perform [" << 0 << "]/" << url;
  BOT_LOG(fatal) << "raw header (" << reply.header.size() << "): " << reply.header;
  BOT_LOG(debug) << "raw buffer:  length(" << reply.body.size() << "): " << reply.body;
}

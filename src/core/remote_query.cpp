/*
 * Runs HTTP exchanges with peer applications over libcurl and, for peers that speak plain bytes,
 * opens a connection and moves data over it. In remote_get the request's options are applied in
 * order, the transfer runs while the sinks collect header and body, and the status is read last; a
 * step that fails goes to the caller's callback. For raw exchanges remote_connect_only comes
 * first, then remote_send and remote_recv on the same handle. Nothing here locks a handle, so its
 * owner must keep calls from overlapping.
 */
#include "core/remote_query.h"

#include <cstring>

#include <curl/curl.h>
#include <json/value.h>

#include "core/botex.h"
#include "core/debug.h"
#include "core/idevice_append.h"
#include "core/sleep.h"

remote_handle::remote_handle() : handle_(curl_easy_init()) {}

remote_handle::~remote_handle() { reset(); }

void remote_handle::reset() {
  if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
  // Cleared so that the destructor, which calls reset again, does not release the handle twice.
  handle_ = nullptr;
}

remote_request remote_feeder_request(const std::string& url, long timeout_s) {
  remote_request r;
  r.url = url;
  r.options = {remote_option::url,         remote_option::error_buffer, remote_option::follow_location,
               remote_option::header_sink, remote_option::body_sink,    remote_option::timeout,
               remote_option::fail_on_error};
  r.timeout_s = timeout_s;
  // With 0, a reply such as 404 counts as a finished transfer, and its status and body reach the
  // caller.
  r.fail_on_error = 0;
  return r;
}

std::string remote_curl_text(int code) { return curl_easy_strerror(static_cast<CURLcode>(code)); }

void remote_raise_network(const char* file, int line, const std::string& info, const std::string& peer) {
  Json::Value payload(Json::objectValue);
  payload["info"] = info;
  payload["peer"] = peer;
  botex_throw(BE_NETWORK, payload, file, line);
}

namespace {

// Where libcurl appends one text of the reply, and how much it may hold.
struct reply_sink {
  std::string* text;
  std::size_t limit;
};

std::size_t append_to_sink(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<reply_sink*>(user);
  if (sink == nullptr) return 0;
  // 0 tells libcurl to abort the transfer.
  if (sink->limit != 0 && size * count > sink->limit - sink->text->size()) return 0;
  return idevice_append(data, size, count, sink->text);
}

// libcurl calls it at least once a second while it waits for the peer; non-zero aborts.
int stop_if_requested(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* stop = static_cast<const stop_flag*>(user);
  return stop != nullptr && stop->requested() ? 1 : 0;
}

}  // namespace

remote_reply remote_get(void* handle, const remote_request& request,
                        const std::function<void(const remote_failure&)>& fail) {
  remote_reply reply;
  CURL* curl = static_cast<CURL*>(handle);
  if (curl == nullptr) {
    fail({remote_stage::no_handle, "", 0, reply});
    return reply;
  }
  char error_buffer[CURL_ERROR_SIZE];
  std::memset(error_buffer, 0, sizeof error_buffer);
  reply_sink header{&reply.header, request.reply_limit};
  reply_sink body{&reply.body, request.reply_limit};
  // The buffer and the sinks live on this frame: however the exchange ends, the handle goes
  // back to libcurl's defaults, pointing at none of them (each request sets all it needs).
  struct reset_on_exit {
    // The destructor also runs when `fail` throws. curl_easy_reset clears options only, so open
    // connections stay with the handle for the next request.
    CURL* curl;
    ~reset_on_exit() { curl_easy_reset(curl); }
  } reset{curl};

  auto set = [&](CURLcode rc, const char* option) {
    if (rc != CURLE_OK) fail({remote_stage::set_option, option, rc, reply});
  };
  // curl_easy_setopt is variadic and cannot convert its value, so numbers must already be long:
  // hence 1L and the cast below.
  for (const remote_option option : request.options) {
    switch (option) {
      case remote_option::url:
        set(curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str()), "CURLOPT_URL");
        break;
      case remote_option::ip_resolve_v4:
        set(curl_easy_setopt(curl, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4)), "CURLOPT_IPRESOLVE");
        break;
      case remote_option::error_buffer:
        set(curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer), "CURLOPT_ERRORBUFFER");
        break;
      // Each redirect's header also passes through the header sink, so reply.header can hold
      // several header blocks, while the status is that of the last response.
      case remote_option::follow_location:
        set(curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L), "CURLOPT_FOLLOWLOCATION");
        break;
      case remote_option::header_sink:
        set(curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &append_to_sink), "CURLOPT_HEADERFUNCTION");
        set(curl_easy_setopt(curl, CURLOPT_HEADERDATA, &header), "CURLOPT_HEADERDATA");
        break;
      case remote_option::body_sink:
        set(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &append_to_sink), "CURLOPT_WRITEFUNCTION");
        set(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body), "CURLOPT_WRITEDATA");
        break;
      case remote_option::timeout:
        set(curl_easy_setopt(curl, CURLOPT_TIMEOUT, request.timeout_s), "CURLOPT_TIMEOUT");
        break;
      case remote_option::fail_on_error:
        set(curl_easy_setopt(curl, CURLOPT_FAILONERROR, request.fail_on_error), "CURLOPT_FAILONERROR");
        break;
      case remote_option::mime_post:
        set(curl_easy_setopt(curl, CURLOPT_MIMEPOST, static_cast<curl_mime*>(request.form)), "CURLOPT_MIMEPOST");
        break;
      // libcurl does not call the progress function by default; without CURLOPT_NOPROGRESS set to
      // 0 the stop flag would have no effect.
      case remote_option::stop:
        set(curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &stop_if_requested), "CURLOPT_XFERINFOFUNCTION");
        set(curl_easy_setopt(curl, CURLOPT_XFERINFODATA, request.stop), "CURLOPT_XFERINFODATA");
        set(curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L), "CURLOPT_NOPROGRESS");
        break;
    }
  }

  const CURLcode rc = curl_easy_perform(curl);
  // Returns before the status is read, so status stays 0 while header and body keep what had
  // arrived.
  if (rc != CURLE_OK) {
    fail({remote_stage::perform, "curl_easy_perform", rc, reply});
    return reply;
  }

  const CURLcode info_rc = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  if (info_rc != CURLE_OK) {
    reply.status = 0;
    fail({remote_stage::status, "CURLINFO_RESPONSE_CODE", info_rc, reply});
  }
  return reply;
}

// The result code is written as a fixed 0, because these records are for a transfer that succeeded
// but brought an unwanted answer.
void remote_log_bad_status(const std::string& url, const remote_reply& reply, const char* before_text) {
  BOT_LOG(error) << "CURLcode: " << 0;
  BOT_LOG(error) << "CURLstr: " << curl_easy_strerror(CURLE_OK);
  BOT_LOG(fatal) << "failed to curl_easy_perform [" << 0 << "]/" << url;
  BOT_LOG(fatal) << "raw header (" << reply.header.size() << "): " << before_text << log_quote(reply.header);
  BOT_LOG(debug) << "raw buffer:  length(" << reply.body.size() << "): " << before_text << log_quote(reply.body);
}

std::string remote_reply_text(const remote_reply& reply) {
  return log_quote_text(reply.header + "\r\n" + reply.body);
}

// The first step that fails decides the result and skips the rest. The options stay on the handle,
// and the connection stays open for remote_send and remote_recv.
int remote_connect_only(void* handle, const std::string& url) {
  CURL* curl = static_cast<CURL*>(handle);
  CURLcode rc = curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
  if (rc == CURLE_OK) rc = curl_easy_perform(curl);
  return rc;
}

int remote_active_socket(void* handle) {
  curl_socket_t socket = CURL_SOCKET_BAD;
  const CURLcode rc = curl_easy_getinfo(static_cast<CURL*>(handle), CURLINFO_ACTIVESOCKET, &socket);
  if (rc == CURLE_OK && socket == CURL_SOCKET_BAD) return CURLE_COULDNT_CONNECT;  // no connection open
  return rc;
}

// May move only part of the data: with 100 bytes offered and done at 60, the caller still has 40
// to send.
int remote_send(void* handle, const char* data, std::size_t size, std::size_t& done) {
  done = 0;
  return curl_easy_send(static_cast<CURL*>(handle), data, size, &done);
}

// CURLE_OK with done 0 means that the peer closed the connection, whereas remote_code::again means
// that nothing has arrived yet.
int remote_recv(void* handle, char* buffer, std::size_t size, std::size_t& done) {
  done = 0;
  return curl_easy_recv(static_cast<CURL*>(handle), buffer, size, &done);
}

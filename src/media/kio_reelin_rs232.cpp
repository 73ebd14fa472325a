#include "media/kio_reelin_rs232.h"

#include <cstring>
#include <exception>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <curl/curl.h>
#include <fmt/format.h>
#include <json/value.h>

#include "config/config.h"
#include "core/botex.h"
#include "core/debug.h"
#include "core/idevice_append.h"
#include "core/io_service.h"

std::mutex& reelin_query_mutex() {
  static std::mutex m;
  return m;
}

std::string remote_url(const std::string& base, const std::string& path) {
  std::string url = base;
  if (!base.empty()) {
    const char last = base.back();
    if (last != '/' && last != '\\' && last != ':') url += '/';
  }
  url += path;
  for (char& c : url)
    if (c == '\\') c = '/';
  return url;
}

CTapeIn_rs232::CTapeIn_rs232(const std::string& name, const std::string& tag)
    : CTapeIn(name, tag), curl_handle_(curl_easy_init()) {}

CTapeIn_rs232::~CTapeIn_rs232() {
  if (curl_handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(curl_handle_));
  curl_handle_ = nullptr;
}

void CTapeIn_rs232::drop_curl_handle_for_test() {
  std::lock_guard<std::mutex> lock(reelin_query_mutex());
  if (curl_handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(curl_handle_));
  curl_handle_ = nullptr;
}

int CTapeIn_rs232::Step() {
  if (step_failed_.exchange(0) != 0)
    BOTEX_THROW(BE_GENERIC, botex_info_json(tag_ + " / " + "Found a stepping in error!"));
  auto self = std::static_pointer_cast<CTapeIn_rs232>(shared_from_this());
  boost::asio::post(io_service(), [self] { self->run_step(); });
  return 0;
}

void CTapeIn_rs232::run_step() {
  const std::string url = remote_url(conf_reelin_rs232_uri(), fmt::format("g?step={}", 1));
  try {
    reelin_remote_query(url);
  } catch (...) {
    BOT_LOG(error) << "query failed!" << url;
    step_failed_ = 1;
  }
}

int CTapeIn_rs232::Stop() { return 0; }

void CTapeIn_rs232::Wait() {}

namespace {

[[noreturn]] void fail(const char* file, int line, const std::string& info) {
  Json::Value payload(Json::objectValue);
  payload["info"] = info;
  payload["peer"] = conf_reelin_rs232_uri();
  botex_throw(BE_NETWORK, payload, file, line);
}

#define QUERY_FAIL(info) fail(__FILE__, __LINE__, (info))

const char* const kCurlFailed = "curl != CURLE_OK ";

}  // namespace

std::pair<int, std::string> CTapeIn_rs232::reelin_remote_query(const std::string& url) {
  std::lock_guard<std::mutex> lock(reelin_query_mutex());
  CURL* curl = static_cast<CURL*>(curl_handle_);
  if (curl == nullptr) {
    BOT_LOG(fatal) << "curl == null.";
    QUERY_FAIL(kCurlFailed);
  }

  char error_buffer[CURL_ERROR_SIZE];
  std::memset(error_buffer, 0, sizeof error_buffer);
  std::string header;
  std::string body;
  BOT_LOG(debug) << "query: " << url;

  auto set = [&](CURLcode rc, const char* option) {
    if (rc == CURLE_OK) return;
    BOT_LOG(error) << curl_easy_strerror(rc);
    BOT_LOG(fatal) << "failed to set " << option << " [" << rc << "]/" << url;
    QUERY_FAIL(kCurlFailed);
  };
  set(curl_easy_setopt(curl, CURLOPT_URL, url.c_str()), "CURLOPT_URL");
  set(curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer), "CURLOPT_ERRORBUFFER");
  set(curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L), "CURLOPT_FOLLOWLOCATION");
  set(curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &idevice_append), "CURLOPT_HEADERFUNCTION");
  set(curl_easy_setopt(curl, CURLOPT_HEADERDATA, &header), "CURLOPT_HEADERDATA");
  set(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &idevice_append), "CURLOPT_WRITEFUNCTION");
  set(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body), "CURLOPT_WRITEDATA");
  set(curl_easy_setopt(curl, CURLOPT_TIMEOUT, 4L), "CURLOPT_TIMEOUT");
  set(curl_easy_setopt(curl, CURLOPT_FAILONERROR, 0L), "CURLOPT_FAILONERROR");

  const CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) {
    BOT_LOG(fatal) << "failed to curl_easy_perform [" << rc << "]/" << url << " -> " << curl_easy_strerror(rc);
    QUERY_FAIL("\nHTTP said Error;\nPlease check if the remote application is running.\n");
  }

  long status = 0;
  const CURLcode info_rc = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (info_rc != CURLE_OK) {
    BOT_LOG(error) << curl_easy_strerror(info_rc);
    BOT_LOG(fatal) << "failed to get CURLINFO_RESPONSE_CODE [" << info_rc << "]/" << url;
    QUERY_FAIL(kCurlFailed);
  }
  BOT_LOG(debug) << "raw buffer: " << body;
  if (status == 200) return {0, body};

  BOT_LOG(error) << "CURLcode: " << 0;
  BOT_LOG(error) << "CURLstr: " << curl_easy_strerror(CURLE_OK);
  BOT_LOG(fatal) << "failed to curl_easy_perform [" << 0 << "]/" << url;
  BOT_LOG(fatal) << "raw header (" << header.size() << "): " << header;
  BOT_LOG(debug) << "raw buffer:  length(" << body.size() << "): " << body;
  QUERY_FAIL("\nReelIn Server responsed with error message: " + header + "\r\n" + body + "\n");
}

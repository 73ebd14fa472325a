#include "vision/cv_ng.h"

#include <algorithm>
#include <iterator>
#include <memory>

#include <boost/format.hpp>
#include <curl/curl.h>
#include <json/value.h>

#include "config/config.h"
#include "core/botex.h"
#include "core/debug.h"

std::mutex cv_post_mutex;

std::string cv_ng_scenarios_uri() { return conf_cv_uri() + "/scenarios"; }

std::size_t cv_ng_collect(char* data, std::size_t size, std::size_t count, void* target) {
  auto* bytes = static_cast<std::vector<char>*>(target);
  const std::size_t n = size * count;
  if (bytes == nullptr || bytes->size() + n > cv_ng_collect_limit) return 0;
  bytes->insert(bytes->end(), data, data + n);
  return n;
}

namespace {

std::string cv_error_text(CURLcode rc) {
  return (boost::format("CV ERROR: code: {%1%}, {%2%}") % static_cast<int>(rc) % curl_easy_strerror(rc)).str();
}

struct mime_free {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
using mime_ptr = std::unique_ptr<curl_mime, mime_free>;

// The three parts, data copied from the caller's buffers; null when the library cannot build
// them.
mime_ptr make_form(CURL* curl, const std::vector<unsigned char>& capture, const std::vector<unsigned char>& templ,
                   const std::string& unique) {
  mime_ptr mime(curl_mime_init(curl));
  if (!mime) return nullptr;
  auto add = [&](const char* name, const char* file, const char* type, const char* data, std::size_t size) {
    curl_mimepart* part = curl_mime_addpart(mime.get());
    if (part == nullptr) return false;
    return curl_mime_name(part, name) == CURLE_OK && (file == nullptr || curl_mime_filename(part, file) == CURLE_OK) &&
           curl_mime_type(part, type) == CURLE_OK && curl_mime_data(part, data, size) == CURLE_OK;
  };
  if (!add("template", "template.jpg", "image/jpg", reinterpret_cast<const char*>(templ.data()), templ.size()) ||
      !add("capture", "capture.jpg", "image/jpg", reinterpret_cast<const char*>(capture.data()), capture.size()) ||
      !add("unique", nullptr, "text/plain", unique.data(), unique.size()))
    return nullptr;
  return mime;
}

}  // namespace

CV_ng::CV_ng() : curl_(curl_easy_init()) {}

CV_ng::~CV_ng() { drop_handle_for_test(); }

void CV_ng::drop_handle_for_test() {
  std::lock_guard<std::mutex> lock(cv_post_mutex);
  if (curl_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(curl_));
  curl_ = nullptr;
}

std::pair<std::string, bool> CV_ng::query(const std::vector<unsigned char>& capture,
                                          const std::vector<unsigned char>& templ, const std::string& module,
                                          const std::string& unique) {
  const std::string url = cv_ng_scenarios_uri() + "/" + module;
  try {
    const std::vector<char> body = post(url, capture, templ, unique);
    return {std::string(body.begin(), body.end()), true};
  } catch (const botex& e) {
    return {botex_text(e), false};
  }
}

std::vector<char> CV_ng::post(const std::string& url, const std::vector<unsigned char>& capture,
                              const std::vector<unsigned char>& templ, const std::string& unique) {
  std::lock_guard<std::mutex> lock(cv_post_mutex);
  static_assert(sizeof error_buffer_ >= CURL_ERROR_SIZE);
  std::fill(std::begin(error_buffer_), std::end(error_buffer_), '\0');
  std::vector<char> header;
  std::vector<char> body;
  BOT_LOG(debug) << "CV query: " << url;

  CURL* curl = static_cast<CURL*>(curl_);
  if (curl == nullptr) {
    Json::Value payload = botex_info_json("CV ERROR: curl == 0");
    payload["peer"] = url;
    BOTEX_THROW(BE_NETWORK, payload);
  }

  auto check = [&](CURLcode rc, const char* text) {
    if (rc == CURLE_OK) return;
    BOT_LOG(fatal) << text << static_cast<int>(rc) << "," << curl_easy_strerror(rc) << "]" << url;
    BOTEX_THROW(BE_VISION, botex_info_json(cv_error_text(rc)));
  };
  check(curl_easy_setopt(curl, CURLOPT_URL, url.c_str()), "failed to set CURLOPT_URL [");
  check(curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer_), "failed to set CURLOPT_ERRORBUFFER [");
  check(curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L), "failed to set CURLOPT_FOLLOWLOCATION [");
  check(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &cv_ng_collect), "failed to set CURLOPT_WRITEFUNCTION [");
  check(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body), "failed to set CURLOPT_WRITEDATA [");
  check(curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &cv_ng_collect), "failed to set CURLOPT_HEADERFUNCTION [");
  check(curl_easy_setopt(curl, CURLOPT_HEADERDATA, &header), "failed to set CURLOPT_HEADERDATA [");
  check(curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_seconds_), "failed to set CURLOPT_TIMEOUT [");
  check(curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L), "failed to set CURLOPT_FAILONERROR [");
  mime_ptr form = make_form(curl, capture, templ, unique);
  check(curl_easy_setopt(curl, CURLOPT_MIMEPOST, form.get()), "failed to curl_easy_setopt [");

  const CURLcode rc = curl_easy_perform(curl);
  // The handle keeps no pointer into this call's buffers once the next request resets them;
  // the form goes now.
  form.reset();
  if (rc != CURLE_OK) {
    BOT_LOG(error) << "curl_easy_perform body [" << std::string(body.begin(), body.end()) << "]";
    BOT_LOG(fatal) << "failed to curl_easy_perform [" << static_cast<int>(rc) << "," << curl_easy_strerror(rc) << "]"
                   << url;
    BOTEX_THROW(BE_VISION, botex_info_json(cv_error_text(rc)));
  }

  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  const std::string header_text(header.begin(), header.end());
  const std::string body_text(body.begin(), body.end());
  if (status == 200) {
    BOT_LOG(debug) << "raw header: " << header_text;
    BOT_LOG(debug) << "raw buffer: " << body_text;
    return body;
  }
  BOT_LOG(error) << "CURLcode: " << static_cast<int>(rc);
  BOT_LOG(error) << "CURLstr: " << curl_easy_strerror(rc);
  BOT_LOG(fatal) << "failed to curl_easy_perform [" << static_cast<int>(rc) << "]/" << url;
  BOT_LOG(fatal) << "raw header (" << header.size() << "): \n" << header_text;
  BOT_LOG(debug) << "raw buffer:  length(" << body.size() << "): \n" << body_text;
  Json::Value payload =
      botex_info_json("\nCV Server responsed with error message: " + header_text + "\r\n" + body_text + "\n");
  payload["peer"] = cv_ng_scenarios_uri();
  BOTEX_THROW(BE_NETWORK, payload);
}

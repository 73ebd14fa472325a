/*
 * Sends one multipart request to the matching service and turns the outcome into a text and a
 * success flag. A query builds the URL and calls post, which takes the process-wide mutex, builds
 * the form on the reused transfer handle and passes both to the shared request code. Failures of
 * the exchange come back through a callback that throws a botex, and a status other than 200
 * throws after it. The query catches these and returns their text with false.
 */
#include "vision/cv_ng.h"

#include <memory>
#include <string_view>

#include <boost/format.hpp>
#include <curl/curl.h>
#include <json/value.h>

#include "config/config.h"
#include "core/botex.h"
#include "core/debug.h"
#include "core/remote_query.h"

std::mutex cv_post_mutex;

std::string cv_ng_scenarios_uri() { return conf_cv_uri() + "/scenarios"; }

namespace {

// The braces are literal text around the values: code 28 gives "CV ERROR: code: {28}, {...}" with
// the library's text in the second pair.
std::string cv_error_text(int rc) {
  return (boost::format("CV ERROR: code: {%1%}, {%2%}") % rc % remote_curl_text(rc)).str();
}

// Lets unique_ptr release the form with libcurl's own function, so each early return below also
// frees a half-built form.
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
  // Adds one part and reports whether every step worked. A null file name leaves the part a plain
  // field instead of a file upload. The size is passed explicitly because JPEG data may contain
  // zero bytes.
  auto add = [&](const char* name, const char* file, const char* type, const char* data, std::size_t size) {
    curl_mimepart* part = curl_mime_addpart(mime.get());
    if (part == nullptr) return false;
    return curl_mime_name(part, name) == CURLE_OK && (file == nullptr || curl_mime_filename(part, file) == CURLE_OK) &&
           curl_mime_type(part, type) == CURLE_OK && curl_mime_data(part, data, size) == CURLE_OK;
  };
  // The parts are added in this order, and the first failure skips the rest.
  if (!add("template", "template.jpg", "image/jpg", reinterpret_cast<const char*>(templ.data()), templ.size()) ||
      !add("capture", "capture.jpg", "image/jpg", reinterpret_cast<const char*>(capture.data()), capture.size()) ||
      !add("unique", nullptr, "text/plain", unique.data(), unique.size()))
    return nullptr;
  return mime;
}

}  // namespace

CV_ng::CV_ng() = default;

CV_ng::~CV_ng() = default;

// Takes the request mutex so that the handle cannot vanish under a running post. The next post
// then finds a null handle.
void CV_ng::drop_handle_for_test() {
  std::lock_guard<std::mutex> lock(cv_post_mutex);
  curl_.reset();
}

std::pair<std::string, bool> CV_ng::query(const std::vector<unsigned char>& capture,
                                          const std::vector<unsigned char>& templ, const std::string& module,
                                          const std::string& unique) {
  const std::string url = cv_ng_scenarios_uri() + "/" + module;
  try {
    const std::vector<char> body = post(url, capture, templ, unique);
    // Copied by range rather than as a C string, so zero bytes in the body are kept.
    return {std::string(body.begin(), body.end()), true};
  } catch (const botex& e) {
    return {botex_text(e), false};
  }
}

std::vector<char> CV_ng::post(const std::string& url, const std::vector<unsigned char>& capture,
                              const std::vector<unsigned char>& templ, const std::string& unique) {
  // Held until the function returns or throws. The form is declared later and so is destroyed
  // first, still under the lock.
  std::lock_guard<std::mutex> lock(cv_post_mutex);
  BOT_LOG(debug) << "CV query: " << url;

  // The form outlives the exchange, which resets the handle before it returns.
  CURL* curl = static_cast<CURL*>(curl_.get());
  // Without a handle no form is built; the missing handle is reported by the callback below.
  const mime_ptr form = curl == nullptr ? nullptr : make_form(curl, capture, templ, unique);
  remote_request request;
  request.url = url;
  request.options = {remote_option::url, remote_option::error_buffer, remote_option::follow_location,
                     remote_option::body_sink, remote_option::header_sink, remote_option::timeout,
                     remote_option::fail_on_error, remote_option::mime_post};
  request.timeout_s = timeout_seconds_;
  // With this option libcurl treats a status of 400 or above as a failed transfer instead of
  // delivering the error page as an ordinary body.
  request.fail_on_error = 1;
  request.form = form.get();
  request.reply_limit = cv_ng_collect_limit;

  // Called for a failure at any stage. The first three cases throw and so leave post from inside
  // the exchange; only the status case returns and lets the code after the call decide.
  const remote_reply reply = remote_get(curl, request, [&](const remote_failure& f) {
    switch (f.stage) {
      case remote_stage::no_handle: {
        Json::Value payload = botex_info_json("CV ERROR: curl == 0");
        payload["peer"] = url;
        BOTEX_THROW(BE_NETWORK, payload);
      }
      case remote_stage::set_option:
        // Compares the text, not the pointer. Only the wording of the log differs; both branches
        // lead to the same throw.
        if (std::string_view(f.what) == "CURLOPT_MIMEPOST")
          BOT_LOG(fatal) << "failed to curl_easy_setopt [" << f.code << "," << remote_curl_text(f.code) << "]" << url;
        else
          BOT_LOG(fatal) << "failed to set " << f.what << " [" << f.code << "," << remote_curl_text(f.code) << "]"
                         << url;
        BOTEX_THROW(BE_VISION, botex_info_json(cv_error_text(f.code)));
      case remote_stage::perform:
        BOT_LOG(error) << "curl_easy_perform body [" << log_quote(f.reply.body) << "]";
        BOT_LOG(fatal) << "failed to curl_easy_perform [" << f.code << "," << remote_curl_text(f.code) << "]" << url;
        BOTEX_THROW(BE_VISION, botex_info_json(cv_error_text(f.code)));
      case remote_stage::status:
        // The status stays 0: the answer is reported as one that is not 200.
        return;
    }
  });

  // Only 200 counts as success: a 204, for example, goes on to the throw below.
  if (reply.status == 200) {
    BOT_LOG(debug) << "raw header: " << log_quote(reply.header);
    BOT_LOG(debug) << "raw buffer: " << log_quote(reply.body);
    return std::vector<char>(reply.body.begin(), reply.body.end());
  }
  remote_log_bad_status(url, reply, "\n");
  Json::Value payload = botex_info_json("\nCV Server responsed with error message: " + remote_reply_text(reply) + "\n");
  payload["peer"] = cv_ng_scenarios_uri();
  BOTEX_THROW(BE_NETWORK, payload);
}

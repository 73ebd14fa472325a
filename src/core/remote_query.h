#pragma once
// The machine's one HTTP client, over libcurl: every request to a peer application (the
// remote tape feeders' controllers, the device application, the matching service, and the
// other peers as they come) runs through remote_get. A request lists the libcurl options it sets, in the order they are set (the
// first that fails is the one reported), with its time-out and what it carries; the caller
// keeps its own lock, log records and failure texts, handed in as the failure callback.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

class stop_flag;

// A libcurl easy handle, made with its owner and released with it; null when libcurl could
// make none. Not locked: its owner serialises the requests on it.
class remote_handle {
 public:
  remote_handle();
  ~remote_handle();
  remote_handle(const remote_handle&) = delete;
  remote_handle& operator=(const remote_handle&) = delete;

  void* get() const { return handle_; }
  // Releases the handle at once (as when libcurl could make none).
  void reset();

 private:
  void* handle_ = nullptr;
};

// The options a request can set; each takes its value from the request.
enum class remote_option {
  url,              // CURLOPT_URL: the request's url
  ip_resolve_v4,    // CURLOPT_IPRESOLVE: IPv4 addresses only
  error_buffer,     // CURLOPT_ERRORBUFFER: a cleared buffer of the exchange's own
  follow_location,  // CURLOPT_FOLLOWLOCATION: 1, redirects are followed
  header_sink,      // CURLOPT_HEADERFUNCTION, then CURLOPT_HEADERDATA: the reply's header text
  body_sink,        // CURLOPT_WRITEFUNCTION, then CURLOPT_WRITEDATA: the reply's body
  timeout,          // CURLOPT_TIMEOUT: timeout_s, for the whole transfer
  fail_on_error,    // CURLOPT_FAILONERROR: fail_on_error (an HTTP error status fails the transfer)
  mime_post,        // CURLOPT_MIMEPOST: form, a curl_mime* the caller keeps until the call returns
  stop,             // CURLOPT_XFERINFOFUNCTION, CURLOPT_XFERINFODATA, CURLOPT_NOPROGRESS 0: the
                    // request's stop ends the transfer (CURLE_ABORTED_BY_CALLBACK) within about a
                    // second of being raised, however silent the peer
};

struct remote_request {
  std::string url;
  std::vector<remote_option> options;
  long timeout_s = 0;
  long fail_on_error = 0;
  void* form = nullptr;
  // The most bytes the header and the body may each take; more aborts the transfer (a write
  // failure). 0: no limit.
  std::size_t reply_limit = 0;
  // With remote_option::stop: the flag whose request ends the transfer (null: none does).
  const stop_flag* stop = nullptr;
};

// The remote tape feeders' GET: URL, error buffer, redirects, header, body, time-out, and an
// HTTP error status that does not fail the transfer (the caller judges the status).
remote_request remote_feeder_request(const std::string& url, long timeout_s);

struct remote_reply {
  long status = 0;
  std::string header;
  std::string body;
};

// Which step of the exchange failed: no handle, setting an option, the transfer, or reading
// the status.
enum class remote_stage { no_handle, set_option, perform, status };

struct remote_failure {
  remote_stage stage;
  // The option's name ("CURLOPT_URL"), "curl_easy_perform" or "CURLINFO_RESPONSE_CODE"; empty
  // for no_handle.
  const char* what;
  int code;                    // libcurl's result code (0 for no_handle)
  const remote_reply& reply;   // what came in so far
};

// Runs one exchange on the handle. A failed step calls `fail`, which normally raises; when it
// returns, the exchange goes on as though the step had succeeded (no handle or a failed
// transfer then returns the reply as it stands, a failed status read leaves the status 0). The
// caller serialises the use of the handle.
remote_reply remote_get(void* curl, const remote_request& request,
                        const std::function<void(const remote_failure&)>& fail);

// The records of an answer that is not the expected one: "CURLcode: ", "CURLstr: ",
// "failed to curl_easy_perform [0]/<url>", the raw header and the raw body, each text after
// `before_text` (a peer's log puts it on a line of its own).
void remote_log_bad_status(const std::string& url, const remote_reply& reply, const char* before_text = "");

// A peer's answer that is not the expected one (its header, then its body) as an error text
// quotes it: one line whatever the peer sent, cut as a log record cuts it (log_quote).
std::string remote_reply_text(const remote_reply& reply);

// libcurl's text for a result code.
std::string remote_curl_text(int code);

// Raises BE_NETWORK with {"info": info, "peer": peer}, as thrown at file and line: the failure
// of an exchange with a peer.
[[noreturn]] void remote_raise_network(const char* file, int line, const std::string& info, const std::string& peer);

// A raw exchange over a connection that libcurl only opens (CURLOPT_CONNECT_ONLY), for a peer
// that speaks bytes rather than HTTP. Each step returns libcurl's result code; the caller
// serialises the use of the handle.
namespace remote_code {
inline constexpr int ok = 0;
inline constexpr int aborted_by_callback = 42;  // remote_option::stop ended the transfer
inline constexpr int unsupported_protocol = 1;
inline constexpr int operation_timedout = 28;
inline constexpr int recv_error = 56;
inline constexpr int again = 81;  // nothing to read yet
}  // namespace remote_code

// Sets CURLOPT_URL and CURLOPT_CONNECT_ONLY (1), each tested, then connects (curl_easy_perform).
int remote_connect_only(void* curl, const std::string& url);
// Reads CURLINFO_ACTIVESOCKET, the connection that remote_connect_only opened.
int remote_active_socket(void* curl);
// curl_easy_send and curl_easy_recv on that connection; `done` is the bytes moved.
int remote_send(void* curl, const char* data, std::size_t size, std::size_t& done);
int remote_recv(void* curl, char* buffer, std::size_t size, std::size_t& done);

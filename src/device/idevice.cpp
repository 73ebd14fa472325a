#include "device/idevice.h"

#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <sstream>

#include <boost/format.hpp>

#include "config/config.h"
#include "core/botex.h"
#include "core/debug.h"
#include "core/json_utils.h"
#include "core/locale.h"
#include "core/remote_query.h"
#include "core/sleep.h"

namespace {

const char* const kCurlFailed = "curl != CURLE_OK ";

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Json::Value network_payload(const std::string& info, const std::string& peer) {
  Json::Value v(Json::objectValue);
  v["info"] = info;
  v["peer"] = peer;
  return v;
}

// The URL, then the headers line by line and the body, as every exchange logs them. Streamed
// straight into the record, so that the quotes' text is escaped once, by the record.
struct exchange_dump {
  std::string url;
  std::string header;
  const std::string& body;
};

std::ostream& operator<<(std::ostream& os, const exchange_dump& d) {
  std::string kept;
  std::istringstream lines(d.header);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) kept += line + "\n";
  return os << d.url << "\n"
            << "raw header (" << d.header.size() << "): \n"
            << log_quote(kept) << "\n"
            << "raw buffer (" << d.body.size() << "): \n"
            << log_quote(d.body);
}

// The operations differ only in these: path template (Boost.Format, "%s" the site segment),
// scope ("global" or the site), and the timing table that gains a sample (none: untimed).
struct operation {
  const char* trace;
  const char* path;
  bool global;
  const char* timing;
};

enum op_id { op_conf, op_info, op_hwinfo, op_site_hwinfo, op_opinfo, op_ready, op_ready_to_run, op_run, op_status, op_term, op_valid };

const operation k_operations[] = {
    {"IDevice_ng::conf", "device/conf", true, nullptr},
    {"IDevice_ng::info", "device/conf", true, nullptr},
    {"IDevice_ng::hardware_info", "device/hwinfo", true, nullptr},
    {"IDevice_ng::hardware_info", "device/%s/hwinfo", true, nullptr},
    {"IDevice_ng::site_info", "device/%s/opinfo/", false, "site_info"},
    {"IDevice_ng::site_ready", "device/%s/ready?mask=%d", false, "site_ready"},
    {"IDevice_ng::site_ready_to_run", "device/%s/ready_to_run?mask=%d", false, "site_ready_to_run"},
    {"IDevice_ng::site_run", "device/%s/run/%d?mask=%d&embed=%d", false, "site_run"},
    {"IDevice_ng::site_status", "device/%s/status/", false, "site_status"},
    {"IDevice_ng::site_term", "device/%s/term", false, nullptr},
    {"IDevice_ng::valid", "device/valid", true, nullptr},
};

// How often a client with a stop looks at it while another holds its scope.
constexpr auto kScopeLook = std::chrono::milliseconds(50);

// The scope's lock; a client with a stop gives up the wait, and asks nothing, once it is raised.
std::unique_lock<idevice_scope_lock> lock_scope(const IDevice_ng& client, const std::string& scope) {
  idevice_scope_lock& mutex = idevice_scope_mutexes().find(scope);
  const stop_flag* stop = client.stop();
  if (stop == nullptr) return std::unique_lock<idevice_scope_lock>(mutex);
  mutex.lock_unless(*stop);
  return std::unique_lock<idevice_scope_lock>(mutex, std::adopt_lock);
}

// One operation: trace scope, scope mutex held from before the URL is built until the reader
// has made the result, one exchange, the timing sample when the exchange returned.
template <class Reader>
auto perform(IDevice_ng& client, op_id id, const std::string& site, std::initializer_list<int> numbers, Reader read) {
  const operation& o = k_operations[id];
  scope_tracer trace(o.trace);
  const bool timed = o.timing != nullptr;
  const int64_t entered = timed ? now_ms() : 0;
  const auto hold = lock_scope(client, o.global ? std::string("global") : site);
  const int64_t locked = timed ? now_ms() : 0;
  boost::format path(o.path);
  if (std::string(o.path).find("%s") != std::string::npos) path % idevice_site_segment(site);
  for (int n : numbers) path % n;
  const std::string body = client.query(IDevice_ng::peer() + path.str()).second;
  if (timed) idevice_site_timings().append(o.timing, site, idevice_sample{now_ms(), locked, entered});
  return std::make_pair(0, read(idevice_parse_json(body)));
}

std::map<std::string, std::string> read_conf(Json::Value v) {
  const Json::Value mode = v["mode"];
  v["mode_raw"] = mode;
  static const std::pair<const char*, const char*> gangs[] = {
      {"GANG-8", "M8"}, {"GANG-4", "M4"}, {"GANG-2", "M2"}, {"GANG-1", "M1"}};
  for (const auto& [sent, layout] : gangs)
    if (mode == Json::Value(sent)) {
      v["mode"] = layout;
      break;
    }
  std::map<std::string, std::string> out;
  // asString raises the library's type error for an array or object member.
  for (const auto& name : v.getMemberNames()) out[name] = v[name].asString();
  return out;
}

// "SKT1".."SKT8" become "M1".."M8" (replacing a member of that name); other keys stay.
Json::Value rekey_sockets(Json::Value v) {
  if (v.isNull()) return v;
  for (int k = 1; k <= 8; ++k) {
    const std::string skt = "SKT" + std::to_string(k);
    if (v.isMember(skt)) v["M" + std::to_string(k)] = v[skt];
  }
  for (int k = 1; k <= 8; ++k) {
    const std::string skt = "SKT" + std::to_string(k);
    if (v.isMember(skt)) v.removeMember(skt);
  }
  return v;
}

std::map<std::string, bool> read_ready(const Json::Value& reply) {
  const Json::Value v = rekey_sockets(reply);
  std::map<std::string, bool> out;
  if (v.isNull()) return out;
  for (const auto& name : v.getMemberNames()) {
    out[name] = v[name].asBool();
  }
  return out;
}

int read_status(const Json::Value& v) { return v["status"].asInt(); }

int read_term(const Json::Value& v) { return v["ack"].asString() == "pass" ? 0 : -1; }

Json::Value whole(Json::Value v) { return v; }

}  // namespace

IDevice_ng::IDevice_ng() = default;

IDevice_ng::IDevice_ng(const stop_flag* stop) : stop_(stop), abandon_(stop) {}

IDevice_ng::IDevice_ng(const stop_flag* stop, const stop_flag* abandon) : stop_(stop), abandon_(abandon) {}

void idevice_raise_closed() { BOTEX_THROW(BE_GENERIC, botex_info_json(translate_text("device closed."))); }

IDevice_ng::~IDevice_ng() = default;

std::string IDevice_ng::peer() { return conf_ksng_uri() + "/api/v1/json/"; }

std::pair<int, std::string> IDevice_ng::query(const std::string& url) {
  scope_stopwatch watch(url);
  if (handle_.get() != nullptr) BOT_LOG(debug) << "query: " << url;
  remote_request request;
  request.url = url;
  request.options = {remote_option::url, remote_option::ip_resolve_v4, remote_option::error_buffer,
                     remote_option::follow_location, remote_option::header_sink,
                     remote_option::body_sink, remote_option::timeout};
  request.timeout_s = transfer_limit_s_;
  if (abandon_ != nullptr) {
    request.options.push_back(remote_option::stop);
    request.stop = abandon_;
  }
  // The headers are logged and reported without their carriage returns.
  auto dump_of = [&](std::string header, const std::string& body) {
    std::erase(header, '\r');
    return exchange_dump{url, std::move(header), body};
  };
  remote_reply reply = remote_get(handle_.get(), request, [&](const remote_failure& f) {
    switch (f.stage) {
      case remote_stage::no_handle:
        BOT_LOG(fatal) << "curl == null.";
        BOTEX_THROW(BE_NETWORK, network_payload(kCurlFailed, peer()));
      case remote_stage::set_option:
        BOT_LOG(error) << remote_curl_text(f.code);
        BOT_LOG(fatal) << "failed to set " << f.what << " [" << f.code << "]/" << url;
        BOTEX_THROW(BE_NETWORK, network_payload(kCurlFailed, peer()));
      case remote_stage::perform:
        if (f.code == remote_code::aborted_by_callback && abandon_ != nullptr && abandon_->requested()) {
          // The peer is named, so that a release held up by a silent application says by whom.
          BOT_LOG(warning) << "The device application had not answered when its device closed: " << url;
          idevice_raise_closed();
        }
        BOT_LOG(error) << "CURLcode: " << f.code << "CURLstr: " << remote_curl_text(f.code)
                       << dump_of(f.reply.header, f.reply.body);
        BOTEX_THROW(BE_NETWORK, network_payload(remote_curl_text(f.code), translate("Device(s)")));
      case remote_stage::status:
        BOT_LOG(debug) << dump_of(f.reply.header, f.reply.body);
        BOT_LOG(error) << remote_curl_text(f.code);
        BOT_LOG(fatal) << "failed to get " << f.what << " [" << f.code << "]/" << url;
        BOTEX_THROW(BE_NETWORK, network_payload(kCurlFailed, peer()));
    }
  });
  std::erase(reply.header, '\r');
  const exchange_dump dump{url, reply.header, reply.body};
  BOT_LOG(debug) << dump;
  if (reply.status != 200) {
    BOT_LOG(error) << "CURLcode: " << 0 << "CURLstr: " << remote_curl_text(0) << dump;
    // The peer's answer is quoted as one text: none of its lines starts a line of the error text.
    BOTEX_THROW(BE_NETWORK,
                network_payload("\nDevice Server responsed with error message: " + remote_reply_text(reply) + "\n", peer()));
  }
  return {0, reply.body};
}

std::pair<int, std::map<std::string, std::string>> IDevice_ng::conf() {
  return perform(*this, op_conf, {}, {}, read_conf);
}

std::pair<int, std::map<std::string, std::string>> IDevice_ng::info() {
  return perform(*this, op_info, {}, {}, read_conf);
}

std::pair<int, Json::Value> IDevice_ng::hardware_info() { return perform(*this, op_hwinfo, {}, {}, whole); }

std::pair<int, Json::Value> IDevice_ng::hardware_info(const std::string& site) {
  return perform(*this, op_site_hwinfo, site, {}, whole);
}

std::pair<int, Json::Value> IDevice_ng::site_info(const std::string& site) {
  return perform(*this, op_opinfo, site, {}, rekey_sockets);
}

std::pair<int, std::map<std::string, bool>> IDevice_ng::site_ready(const std::string& site, int mask) {
  return perform(*this, op_ready, site, {mask}, read_ready);
}

std::pair<int, std::map<std::string, bool>> IDevice_ng::site_ready_to_run(const std::string& site, int mask) {
  return perform(*this, op_ready_to_run, site, {mask}, read_ready);
}

std::pair<int, Json::Value> IDevice_ng::site_run(const std::string& site, int op, int mask, const Json::Value&) {
  return perform(*this, op_run, site, {op, mask, 0}, whole);
}

std::pair<int, int> IDevice_ng::site_status(const std::string& site) {
  return perform(*this, op_status, site, {}, read_status);
}

std::pair<int, int> IDevice_ng::site_term(const std::string& site) {
  return perform(*this, op_term, site, {}, read_term);
}

std::pair<int, Json::Value> IDevice_ng::valid() { return perform(*this, op_valid, {}, {}, whole); }

Json::Value idevice_parse_json(const std::string& body) {
  return json_parse_or_null(body);
}

std::string idevice_site_segment(const std::string& site) {
  if (site == ".") return "%2E";
  if (site == "..") return "%2E%2E";
  std::string out;
  for (unsigned char c : site) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

void idevice_scope_lock::lock() {
  std::unique_lock<std::mutex> hold(mutex_);
  free_.wait(hold, [&] { return !held_; });
  held_ = true;
}

bool idevice_scope_lock::try_lock() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (held_) return false;
  held_ = true;
  return true;
}

void idevice_scope_lock::unlock() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    held_ = false;
  }
  free_.notify_one();
}

void idevice_scope_lock::lock_unless(const stop_flag& stop) {
  std::unique_lock<std::mutex> hold(mutex_);
  // The stop's request wakes no one here: a look every slice sees it.
  while (!stop.requested()) {
    if (!held_) {
      held_ = true;
      return;
    }
    free_.wait_for(hold, kScopeLook);
  }
  // The release's one wake may have come to this waiter: with the lock free it goes on to the
  // next, or a plain waiter would sleep with the lock free. Held, its holder's release wakes one.
  if (!held_) free_.notify_one();
  hold.unlock();
  idevice_raise_closed();
}

idevice_scope_lock& idevice_scope_table::find(const std::string& scope) {
  std::lock_guard<std::mutex> hold(lock_);
  auto& m = mutexes_[scope];
  if (!m) m = std::make_unique<idevice_scope_lock>();
  return *m;
}

idevice_scope_table& idevice_scope_mutexes() {
  // Never destroyed: a worker past its deadline may still lock a scope while the program ends.
  static auto* table = new idevice_scope_table;
  return *table;
}

const std::vector<std::string>& idevice_timings::labels() {
  static const auto* names =
      new std::vector<std::string>{"site_status", "site_info", "site_run", "site_ready", "site_ready_to_run"};
  return *names;
}

void idevice_timings::append(const std::string& label, const std::string& site, const idevice_sample& sample) {
  std::lock_guard<std::mutex> hold(lock_);
  auto& samples = tables_[label][site];
  if (samples.size() >= kept_per_site) samples.pop_front();
  samples.push_back(sample);
}

namespace {

template <class Tables>
idevice_timing_table table_copy(const Tables& tables, const std::string& label) {
  idevice_timing_table out;
  auto it = tables.find(label);
  if (it == tables.end()) return out;
  for (const auto& [site, samples] : it->second) out[site].assign(samples.begin(), samples.end());
  return out;
}

}  // namespace

idevice_timing_table idevice_timings::copy(const std::string& label) const {
  std::lock_guard<std::mutex> hold(lock_);
  return table_copy(tables_, label);
}

std::map<std::string, idevice_timing_table> idevice_timings::copy_all() const {
  std::lock_guard<std::mutex> hold(lock_);
  std::map<std::string, idevice_timing_table> out;
  for (const auto& label : labels()) out[label] = table_copy(tables_, label);
  return out;
}

idevice_timings& idevice_site_timings() {
  // Never destroyed, for the same reason as the scope mutexes.
  static auto* tables = new idevice_timings;
  return *tables;
}

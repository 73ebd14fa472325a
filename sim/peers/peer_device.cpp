// The device application: GET requests under "/api/v1/json/device/" for the application's
// configuration, hardware, validity and, per site, readiness, runs, status, results and
// termination. Each route of one site is its own route of the core ("A1/status"), so scripts
// can change the answers of one site only. Beyond the core's scripts a site keeps a little
// state of its own: a run request starts its run, after which the status follows a sequence;
// ready-to-run answers come from a sequence, one per request. That state, the socket keys and
// the default replies are set with POST "/sim/device" (body: see `configure`), which is not
// part of the application's interface.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <json/reader.h>

#include "peer_device.h"
#include "peer_sim.h"
#include "world.h"

namespace peersim {

namespace {

const std::string kPrefix = "/api/v1/json/device/";
const std::string kConfigPath = "/sim/device";

enum status_code { kBad = 0, kRunning = 1, kReady = 2, kDone = 3 };

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// What one request asks for: the operation and, for site requests, the decoded site name.
struct parsed {
  std::string op;  // "conf", "hwinfo", "valid", "site_hwinfo", "opinfo", "ready", "ready_to_run", "run", "status", "term", "config"; "" no such route
  std::string site;
};

parsed parse(const request& r) {
  const std::string path = r.target.substr(0, r.target.find('?'));
  if (path == kConfigPath) return {r.method == "POST" ? "config" : "", ""};
  if (r.method != "GET" || path.compare(0, kPrefix.size(), kPrefix) != 0) return {};
  // Split before decoding, so an encoded "/" stays inside its segment.
  std::vector<std::string> seg;
  std::string rest = path.substr(kPrefix.size());
  for (std::size_t from = 0;;) {
    const auto slash = rest.find('/', from);
    seg.push_back(rest.substr(from, slash == std::string::npos ? std::string::npos : slash - from));
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  if (seg.size() == 1) {
    if (seg[0] == "conf" || seg[0] == "hwinfo" || seg[0] == "valid") return {seg[0], ""};
    return {};
  }
  const std::string site = percent_decode(seg[0]);
  if (site.empty()) return {};
  if (seg.size() == 2) {
    if (seg[1] == "hwinfo") return {"site_hwinfo", site};
    if (seg[1] == "ready" || seg[1] == "ready_to_run" || seg[1] == "term") return {seg[1], site};
    return {};
  }
  if (seg.size() == 3) {
    if ((seg[1] == "opinfo" || seg[1] == "status") && seg[2].empty()) return {seg[1], site};
    if (seg[1] == "run" && !seg[2].empty() && seg[2].find_first_not_of("0123456789") == std::string::npos)
      return {"run", site};
  }
  return {};
}

struct site_state {
  std::vector<std::string> sockets{"SKT1", "SKT2", "SKT3", "SKT4", "SKT5", "SKT6", "SKT7", "SKT8"};
  Json::Value ready{Json::objectValue};  // socket -> bool; sockets not named are ready
  std::deque<Json::Value> ready_to_run;  // one object per request, then all ready
  Json::Value run{Json::nullValue};      // the run reply (null: {"ack": "pass"})
  std::vector<int> status;               // the status polls after a run; then DONE
  int64_t running_ms = 0;                // RUNNING this long after a run, before the sequence
  Json::Value opinfo{Json::objectValue};  // socket -> code; sockets not named pass (0)
  Json::Value hwinfo{Json::nullValue};    // the hardware reply (null: built from the sockets)
  Json::Value term{Json::nullValue};      // the term reply (null: {"ack": "pass"})
  // Run state.
  bool ran = false;
  std::chrono::steady_clock::time_point run_at;
  std::size_t polls = 0;
};

// The code of a socket whose chip has no contact (the application's "contact" failure).
constexpr int kNoContact = 2;

class device_module : public peer_module {
 public:
  std::string kind() const override { return "device"; }

  // Every request of the application's interface; the settings route stays the test's.
  std::string silent_fault(const request& r) const override {
    return parse(r).op == "config" ? "" : "device-silent";
  }

  std::string route(const request& r) const override {
    const parsed p = parse(r);
    if (p.op.empty()) return "none";
    if (p.site.empty()) return p.op;
    return p.site + "/" + (p.op == "site_hwinfo" ? std::string("hwinfo") : p.op);
  }

  answer default_answer(const request& r) const override {
    const parsed p = parse(r);
    if (p.op.empty()) return text_answer(404, "not found");
    std::lock_guard<std::mutex> hold(lock_);
    if (p.op == "config") {
      try {
        configure(r.body);
      } catch (const std::exception& e) {
        return text_answer(400, e.what());
      }
      Json::Value ok(Json::objectValue);
      ok["ok"] = true;
      return json_answer(200, ok);
    }
    if (p.op == "conf") return json_answer(200, conf_);
    if (p.op == "valid") return json_answer(200, valid_);
    if (p.op == "hwinfo") {
      if (!hwinfo_.isNull()) return json_answer(200, hwinfo_);
      Json::Value all(Json::objectValue);
      if (sites_.empty()) all["A1"] = site_hwinfo("A1", site_state{});
      for (const auto& [name, s] : sites_) all[name] = site_hwinfo(name, s);
      return json_answer(200, all);
    }
    site_state& s = sites_[p.site];
    if (p.op == "site_hwinfo") return json_answer(200, site_hwinfo(p.site, s));
    if (p.op == "opinfo") {
      Json::Value v(Json::objectValue);
      for (const auto& k : s.sockets)
        v[k] = s.opinfo.isMember(k) ? s.opinfo[k] : Json::Value(contact_code(p.site, k));
      return json_answer(200, v);
    }
    if (p.op == "ready") return json_answer(200, sockets_ready(s, s.ready));
    if (p.op == "ready_to_run") {
      Json::Value given(Json::objectValue);
      if (!s.ready_to_run.empty()) {
        given = s.ready_to_run.front();
        s.ready_to_run.pop_front();
      }
      return json_answer(200, sockets_ready(s, given));
    }
    if (p.op == "run") {
      s.ran = true;
      s.run_at = std::chrono::steady_clock::now();
      s.polls = 0;
      return json_answer(200, s.run.isNull() ? ack() : s.run);
    }
    if (p.op == "status") {
      Json::Value v(Json::objectValue);
      v["status"] = status_now(s);
      return json_answer(200, v);
    }
    return json_answer(200, s.term.isNull() ? ack() : s.term);  // term
  }

 private:
  // ---- the world ------------------------------------------------------------------------------
  // With the stand-ins' world: a socket whose chip was set down more than the contact bounds off
  // its true place or its square has no contact and fails; 0 otherwise. The world names a
  // socket "<site>_<layout>_<name>", the application's gang sockets SKT1.. being the layout's M1...
  int contact_code(const std::string& site, const std::string& socket) const {
    if (!world_) return 0;
    const std::string local = socket.rfind("SKT", 0) == 0 ? "M" + socket.substr(3) : socket;
    try {
      for (const auto& place : world_->places()) {
        const std::string& n = place.name;
        if (n.rfind(site + "_", 0) != 0 || n.size() < local.size() + 1 ||
            n.compare(n.size() - local.size() - 1, std::string::npos, "_" + local) != 0)
          continue;
        const auto seated = world_->seated(n);
        return seated && !simworld::world::contact(*seated) ? kNoContact : 0;
      }
    } catch (const simworld::stalled& e) {
      simworld::say_lost("kestrane-peer-sim", e.what());
      world_.reset();
    }
    return 0;
  }

  // Dropped (under the module's lock) when found stuck.
  mutable std::unique_ptr<simworld::world> world_ = simworld::open_from_environment("kestrane-peer-sim");

  static Json::Value ack() {
    Json::Value v(Json::objectValue);
    v["ack"] = "pass";
    return v;
  }

  // Every socket of the site, whatever the mask; a socket the given object does not name is ready.
  static Json::Value sockets_ready(const site_state& s, const Json::Value& given) {
    Json::Value v(Json::objectValue);
    for (const auto& k : s.sockets) v[k] = given.isMember(k) ? given[k] : Json::Value(true);
    return v;
  }

  static Json::Value site_hwinfo(const std::string& name, const site_state& s) {
    if (!s.hwinfo.isNull()) return s.hwinfo;
    Json::Value v(Json::objectValue);
    v["device"] = "SIM-" + name;
    Json::Value adapter(Json::objectValue);
    adapter["adapter"] = "SIM-ADAPTER";
    adapter["life"] = 100000;
    Json::Value usage(Json::arrayValue);
    for (std::size_t i = 0; i < s.sockets.size(); ++i) usage.append(0);
    adapter["usage"] = usage;
    v["adapter"] = adapter;
    return v;
  }

  static int status_now(site_state& s) {
    if (!s.ran) return kReady;
    // The launcher's fast stand-ins (KESTRANE_SIM_FAST=1) program at once: no RUNNING time.
    const char* fast = std::getenv("KESTRANE_SIM_FAST");
    if (!(fast && std::string_view(fast) == "1") && s.running_ms > 0 &&
        std::chrono::steady_clock::now() - s.run_at < std::chrono::milliseconds(s.running_ms))
      return kRunning;
    if (s.polls < s.status.size()) return s.status[s.polls++];
    return kDone;
  }

  // {"conf": {...}, "hwinfo": {...}, "valid": {...}, "reset": true,
  //  "sites": {name: {"sockets": [names], "ready": {socket: bool}, "ready_to_run": [{socket: bool}],
  //                   "run": {...}, "status": [codes], "running_ms": n, "opinfo": {socket: code},
  //                   "hwinfo": {...}, "term": {...}}}}
  // Members not given stay as they were; a site's run state starts again.
  void configure(const std::string& text) const {
    Json::Value v;
    Json::CharReaderBuilder builder;
    std::istringstream in(text);
    std::string errors;
    if (!Json::parseFromStream(builder, in, &v, &errors) || !v.isObject())
      throw std::invalid_argument("a JSON object expected: " + errors);
    apply(v);
  }

 public:
  // The same settings from a script, before the peer's first request.
  void configure(const Json::Value& settings) override {
    if (!settings.isObject()) throw std::invalid_argument("the device's settings are a JSON object");
    std::lock_guard<std::mutex> hold(lock_);
    apply(settings);
  }

 private:
  void apply(const Json::Value& v) const {
    if (v.get("reset", false).asBool()) {
      sites_.clear();
      conf_ = default_conf();
      valid_ = default_valid();
      hwinfo_ = Json::Value();
    }
    if (v.isMember("conf")) conf_ = v["conf"];
    if (v.isMember("valid")) valid_ = v["valid"];
    if (v.isMember("hwinfo")) hwinfo_ = v["hwinfo"];
    const Json::Value& sites = v["sites"];
    if (sites.isNull()) return;
    if (!sites.isObject()) throw std::invalid_argument("\"sites\" is an object");
    std::map<std::string, site_state> changed = sites_;
    for (const auto& name : sites.getMemberNames()) {
      const Json::Value& c = sites[name];
      if (!c.isObject()) throw std::invalid_argument("site \"" + name + "\" is not an object");
      site_state& s = changed[name];
      if (c.isMember("sockets")) {
        s.sockets.clear();
        for (const auto& k : c["sockets"]) s.sockets.push_back(k.asString());
      }
      if (c.isMember("ready")) s.ready = c["ready"];
      if (c.isMember("ready_to_run")) {
        s.ready_to_run.clear();
        for (const auto& a : c["ready_to_run"]) s.ready_to_run.push_back(a);
      }
      if (c.isMember("run")) s.run = c["run"];
      if (c.isMember("status")) {
        s.status.clear();
        for (const auto& n : c["status"]) s.status.push_back(n.asInt());
      }
      if (c.isMember("running_ms")) s.running_ms = c["running_ms"].asInt64();
      if (c.isMember("opinfo")) s.opinfo = c["opinfo"];
      if (c.isMember("hwinfo")) s.hwinfo = c["hwinfo"];
      if (c.isMember("term")) s.term = c["term"];
      s.ran = false;
      s.polls = 0;
    }
    sites_ = std::move(changed);
  }

  static Json::Value default_conf() {
    Json::Value v(Json::objectValue);
    v["mode"] = "GANG-8";
    v["sid"] = "SIM-0001";
    v["quantity"] = "0";
    v["adapter:0"] = "SIM-ADAPTER";
    v["name"] = "device-sim";
    return v;
  }
  static Json::Value default_valid() {
    Json::Value v(Json::objectValue);
    v["valid"] = 1;
    return v;
  }

  // The core asks for answers under its own lock, from several connections' threads.
  mutable std::mutex lock_;
  mutable std::map<std::string, site_state> sites_;
  mutable Json::Value conf_ = default_conf();
  mutable Json::Value valid_ = default_valid();
  mutable Json::Value hwinfo_;
};

}  // namespace

std::unique_ptr<peer_module> make_device_module() { return std::make_unique<device_module>(); }

void device_configure(uint16_t port, const Json::Value& settings) {
  const auto [status, body] = post_settings(port, kConfigPath, settings);
  if (status != 200) throw std::invalid_argument("device settings refused: " + body);
}

}  // namespace peersim

// The peers' core: peers, scripts, the request log and the control listener. Nothing here
// knows a peer's protocol (the modules do) or the bytes on the wire (the transports do).
#include "peer_sim.h"

#include <cctype>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <json/reader.h>
#include <json/writer.h>

#include "fault_switch.h"
#include "peer_transport.h"

namespace peersim {

// These factories are declared by hand, without a header, so a changed signature in a module's
// .cpp must be changed here too. A new kind needs a declaration here and a case in make_module.
std::unique_ptr<peer_module> make_feeder_module();
std::unique_ptr<peer_module> make_device_module();
// In peer_sim, not in peer_sim_base: a program without it has no matching service.
__attribute__((weak)) std::unique_ptr<peer_module> make_vision_module();
std::unique_ptr<peer_module> make_spot_check_module();
std::unique_ptr<peer_module> make_ups_module();
std::unique_ptr<peer_module> make_reelout_module();
std::unique_ptr<peer_module> make_pin3d_module();

std::unique_ptr<peer_module> make_module(const std::string& kind) {
  if (kind == "feeder") return make_feeder_module();
  if (kind == "device") return make_device_module();
  // An undefined weak function has a null address, so the name itself is tested before the call.
  // The nullptr then reaches add_peer, which reports an unknown kind.
  if (kind == "vision") return make_vision_module ? make_vision_module() : nullptr;
  if (kind == "spot_check") return make_spot_check_module();
  if (kind == "ups") return make_ups_module();
  if (kind == "reelout") return make_reelout_module();
  if (kind == "pin3d") return make_pin3d_module();
  return nullptr;
}

// The fallback for modules without settings: a script that gives them some fails with this
// exception. A module that takes settings overrides it.
void peer_module::configure(const Json::Value&) {
  throw std::invalid_argument("a peer of kind \"" + kind() + "\" takes no settings");
}

const char* action_name(answer::action a) {
  switch (a) {
    case answer::action::close:
      return "close";
    case answer::action::hold:
      return "hold";
    case answer::action::raw:
      return "raw";
    case answer::action::none:
      break;
  }
  return "";
}

// Members not given keep the defaults of a fresh answer. Values of the wrong JSON type in the
// block below surface as std::invalid_argument, the same type as the checks made here.
answer answer::from_json(const Json::Value& v) {
  if (!v.isObject()) throw std::invalid_argument("an answer is an object");
  answer a;
  try {
    if (v.isMember("status")) a.status = v["status"].asInt();
    if (v.isMember("headers")) {
      const Json::Value& h = v["headers"];
      if (!h.isObject()) throw std::invalid_argument("\"headers\" is an object");
      for (const auto& name : h.getMemberNames()) a.headers.emplace_back(name, h[name].asString());
    }
    if (v.isMember("body")) a.body = v["body"].asString();
    if (v.isMember("delay_ms")) a.delay = std::chrono::milliseconds(v["delay_ms"].asInt64());
    if (v.isMember("raw")) a.raw = v["raw"].asString();
    if (v.isMember("repeat")) a.repeat = v["repeat"].asBool();
    if (v.isMember("keep_alive")) a.keep_alive = v["keep_alive"].asBool();
    if (v.isMember("split_at")) a.split_at = v["split_at"].asUInt64();
    if (v.isMember("split_pause_ms")) a.split_pause = std::chrono::milliseconds(v["split_pause_ms"].asInt64());
  } catch (const Json::Exception& e) {
    throw std::invalid_argument(std::string("bad answer: ") + e.what());
  }
  const std::string act = v.get("action", "").asString();
  if (act == "close")
    a.act = action::close;
  else if (act == "hold")
    a.act = action::hold;
  else if (act == "raw")
    a.act = action::raw;
  else if (!act.empty())
    throw std::invalid_argument("unknown action \"" + act + "\"");
  // The status counts only when a normal response is sent, so {"status": 42} is refused while
  // {"status": 42, "action": "close"} passes.
  if (a.act == action::none && (a.status < 100 || a.status > 999)) throw std::invalid_argument("bad status");
  if (a.delay.count() < 0 || a.split_pause.count() < 0) throw std::invalid_argument("bad delay");
  return a;
}

Json::Value answer::to_json() const {
  Json::Value v(Json::objectValue);
  v["status"] = status;
  Json::Value h(Json::objectValue);
  for (const auto& [name, value] : headers) h[name] = value;
  v["headers"] = h;
  v["body"] = body;
  v["delay_ms"] = static_cast<Json::Int64>(delay.count());
  if (act != action::none) v["action"] = action_name(act);
  if (act == action::raw) v["raw"] = raw;
  v["repeat"] = repeat;
  v["keep_alive"] = keep_alive;
  // The pause has a meaning only together with a split, so both are left out when split_at is 0.
  if (split_at != 0) {
    v["split_at"] = static_cast<Json::UInt64>(split_at);
    v["split_pause_ms"] = static_cast<Json::Int64>(split_pause.count());
  }
  return v;
}

Json::Value log_entry::to_json() const {
  Json::Value v(Json::objectValue);
  v["peer"] = peer;
  v["connection"] = static_cast<Json::UInt64>(connection);
  v["method"] = method;
  v["target"] = target;
  v["arrived_us"] = static_cast<Json::Int64>(arrived_us);
  v["done_us"] = static_cast<Json::Int64>(done_us);
  v["status"] = status;
  v["action"] = action;
  if (!detail.isNull()) v["detail"] = detail;
  if (!received.empty()) v["received"] = received;
  return v;
}

// Compares names without regard to case and returns the first match. An absent header and one with
// an empty value both give "".
std::string request::header(const std::string& name) const {
  auto same = [](const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
  };
  for (const auto& [n, value] : headers)
    if (same(n, name)) return value;
  return "";
}

// Held by shared_ptr so that the peers' handlers can keep weak pointers to it. Strong ones would
// form a ring: impl, peer, listener, handler, impl.
struct server::impl : std::enable_shared_from_this<server::impl> {
  struct peer {
    std::string kind;
    std::unique_ptr<peer_module> module;
    std::shared_ptr<listener> listening;
    std::map<std::string, std::deque<answer>> queues;
    std::map<std::string, answer> defaults;
  };

  const std::chrono::steady_clock::time_point born = std::chrono::steady_clock::now();
  // Declared before the peers and the control listener, so it is destroyed after them; their
  // acceptors need the context until then.
  io_runtime io;
  mutable std::mutex mutex;
  std::map<std::string, peer> peers;
  std::deque<log_entry> entries;
  // Tickets go on counting across clear_log, which is what lets on_done tell an old request from a
  // new one.
  int64_t first_ticket = 0;  // the ticket of entries.front()
  std::shared_ptr<listener> control;
  bool stopped = false;

  int64_t now_us() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - born).count();
  }

  peer& find(const std::string& name) {
    auto it = peers.find(name);
    if (it == peers.end()) throw std::invalid_argument("no peer \"" + name + "\"");
    return it->second;
  }

  // The caller holds the mutex. Once the runtime has stopped, no thread serves a listener's
  // strand, and a refuse or accept would wait on it for good.
  void check_running() const {
    if (stopped) throw std::logic_error("the peers' server has stopped");
  }

  // Picks the answer and logs the request under one lock, so the log's order is the order in which
  // scripted answers were handed out. The route's queue comes first, then its scripted default,
  // then the module's own answer.
  answer on_request(const std::string& name, uint64_t connection, const request& r, int64_t& ticket) {
    std::lock_guard<std::mutex> lock(mutex);
    peer& p = find(name);
    const std::string route = p.module->route(r);
    answer a;
    auto queue = p.queues.find(route);
    if (queue != p.queues.end() && !queue->second.empty()) {
      a = queue->second.front();
      // A repeating answer stays in front and hides what is queued behind it: with A, B (repeat)
      // and C queued, requests get A, B, B and so on, and C waits until the queue is replaced.
      if (!a.repeat) queue->second.pop_front();
    } else if (auto d = p.defaults.find(route); d != p.defaults.end()) {
      a = d->second;
    } else {
      a = p.module->default_answer(r);
    }
    // Checked after the answer is chosen, so a silenced request has already used up its scripted
    // answer. The transport gets the switch's name and does the waiting.
    if (const std::string fault = p.module->silent_fault(r); !fault.empty() && simfault::on(fault))
      a.silent_while = fault;
    log_entry e;
    e.peer = name;
    e.connection = connection;
    e.method = r.method;
    e.target = r.target;
    e.arrived_us = now_us();
    // 0 marks a request that gets no ordinary HTTP response: plain TCP peers, and the close, hold
    // and raw actions.
    e.status = a.act == answer::action::none && !p.module->plain_tcp() ? a.status : 0;
    e.action = a.silent_while.empty() ? action_name(a.act) : "silent";
    e.detail = p.module->describe(r);
    if (p.module->plain_tcp()) e.received = r.body;
    // Computed before the push, so it is the index the entry is about to take, shifted by the
    // entries cleared earlier.
    ticket = first_ticket + static_cast<int64_t>(entries.size());
    entries.push_back(std::move(e));
    return a;
  }

  void on_done(int64_t ticket) {
    std::lock_guard<std::mutex> lock(mutex);
    // Ignores -1, the ticket of a request that was not logged, and tickets whose entries are gone.
    // If three entries were cleared, first_ticket is 3, and a late on_done(1) must not mark a
    // newer entry.
    if (ticket < first_ticket || ticket >= first_ticket + static_cast<int64_t>(entries.size())) return;
    entries[static_cast<std::size_t>(ticket - first_ticket)].done_us = now_us();
  }

  void clear_log() {
    std::lock_guard<std::mutex> lock(mutex);
    first_ticket += static_cast<int64_t>(entries.size());
    entries.clear();
  }

  answer control_request(server& owner, const request& r);
};

std::string compact_json(const Json::Value& v) {
  Json::StreamWriterBuilder builder;
  // An empty indentation makes the writer put everything on one line.
  builder["indentation"] = "";
  return Json::writeString(builder, v);
}

answer json_answer(int status, const Json::Value& body) {
  answer a;
  a.status = status;
  a.headers.emplace_back("Content-Type", "application/json");
  a.body = compact_json(body);
  return a;
}

answer text_answer(int status, const std::string& body) {
  answer a;
  a.status = status;
  a.headers.emplace_back("Content-Type", "text/plain");
  a.body = body;
  return a;
}

namespace {

class peer_handler : public exchange_handler {
 public:
  peer_handler(std::weak_ptr<server::impl> core, std::string name) : core_(std::move(core)), name_(std::move(name)) {}
  answer on_request(uint64_t connection, const request& r, int64_t& ticket) override {
    auto core = core_.lock();
    // The HTTP transport catches this and answers 500; on_done below just does nothing when the
    // core is gone.
    if (!core) throw std::runtime_error("gone");
    return core->on_request(name_, connection, r, ticket);
  }
  void on_done(int64_t ticket) override {
    if (auto core = core_.lock()) core->on_done(ticket);
  }

 private:
  std::weak_ptr<server::impl> core_;
  std::string name_;
};

class control_handler : public exchange_handler {
 public:
  // Keeps a plain reference, so the server must outlive the requests served here. Its destructor
  // sees to that by stopping and joining the pool first.
  explicit control_handler(server& owner) : owner_(owner) {}
  answer on_request(uint64_t, const request& r, int64_t& ticket) override;
  void on_done(int64_t) override {}

 private:
  server& owner_;
};

Json::Value parse_json(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder builder;
  std::istringstream in(text);
  std::string errors;
  if (!Json::parseFromStream(builder, in, &v, &errors)) throw std::invalid_argument("bad json: " + errors);
  return v;
}

// The control routes: GET /ready, GET /log, DELETE /log, POST /script, POST /refuse,
// POST /accept (body {"peer": name}), POST /reset.
answer control_handler::on_request(uint64_t, const request& r, int64_t& ticket) {
  // Control requests do not enter the log, so tests find only the peers' traffic there.
  ticket = -1;
  const std::string path = r.target.substr(0, r.target.find('?'));
  try {
    Json::Value ok(Json::objectValue);
    ok["ok"] = true;
    if (r.method == "GET" && path == "/ready") return json_answer(200, owner_.ready_json());
    if (r.method == "GET" && path == "/log") return json_answer(200, owner_.log_json());
    if (r.method == "DELETE" && path == "/log") {
      owner_.clear_log();
      return json_answer(200, ok);
    }
    if (r.method == "POST" && path == "/script") {
      owner_.apply_json(parse_json(r.body));
      return json_answer(200, ok);
    }
    if (r.method == "POST" && (path == "/refuse" || path == "/accept")) {
      const Json::Value v = parse_json(r.body);
      // The object check comes first because a member lookup needs an object; a missing "peer"
      // then reads as null and fails isString().
      if (!v.isObject() || !v["peer"].isString()) throw std::invalid_argument("{\"peer\": name} expected");
      // Both calls block this pool thread until the peer's strand has run them, so the pool needs
      // another thread free to serve that strand.
      if (path == "/refuse")
        owner_.refuse(v["peer"].asString());
      else
        owner_.accept(v["peer"].asString());
      return json_answer(200, ok);
    }
    if (r.method == "POST" && path == "/reset") {
      owner_.reset();
      return json_answer(200, ok);
    }
    Json::Value err(Json::objectValue);
    err["ok"] = false;
    err["error"] = "no such route";
    return json_answer(404, err);
  } catch (const std::exception& e) {
    Json::Value err(Json::objectValue);
    err["ok"] = false;
    err["error"] = e.what();
    return json_answer(400, err);
  }
}

}  // namespace

server::server() : impl_(std::make_shared<impl>()) {}

server::~server() { stop(); }

// Registers the peer before its socket opens, since a client may connect at once and on_request
// must then find the entry. The listener is made without the mutex, which those first requests
// need. Returns the port in use, which matters when 0 was asked for.
uint16_t server::add_peer(const std::string& name, const std::string& kind, uint16_t port) {
  auto module = make_module(kind);
  if (!module) throw std::invalid_argument("unknown peer kind \"" + kind + "\"");
  // Read now because the module is moved into the map below.
  const bool plain_tcp = module->plain_tcp();
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->check_running();
    if (impl_->peers.count(name) != 0) throw std::invalid_argument("peer \"" + name + "\" exists");
    impl_->peers[name] = impl::peer{kind, std::move(module), nullptr, {}, {}};
  }
  std::shared_ptr<listener> l;
  try {
    auto handler = std::make_shared<peer_handler>(impl_, name);
    l = plain_tcp ? make_tcp_listener(impl_->io, handler, port) : make_http_listener(impl_->io, handler, port);
  } catch (...) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // A port that cannot be opened leaves no half-made peer, and the name can be used again.
    impl_->peers.erase(name);
    throw;
  }
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->peers[name].listening = l;
  return l->port();
}

uint16_t server::port(const std::string& name) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->find(name).listening->port();
}

// Appends to what is queued, unlike "queue" in a script, which replaces it. Route names are not
// checked against the module, so a misspelt one is stored and simply not matched.
void server::enqueue(const std::string& peer, const std::string& route, std::vector<answer> answers) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto& queue = impl_->find(peer).queues[route];
  for (auto& a : answers) queue.push_back(std::move(a));
}

void server::set_default(const std::string& peer, const std::string& route, const answer& a) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->find(peer).defaults[route] = a;
}

void server::apply_json(const Json::Value& script) {
  if (!script.isObject() || !script["peers"].isObject()) throw std::invalid_argument("{\"peers\": {...}} expected");
  const Json::Value& peers = script["peers"];
  // Everything is read before anything changes, so a bad script changes nothing.
  struct route_script {
    std::string peer, route;
    std::vector<answer> queue;
    std::optional<answer> fallback;
    // Tells an empty list from a missing one: "queue": [] empties the route's queue, while no
    // "queue" member leaves it alone.
    bool replace_queue;
  };
  std::vector<route_script> routes;
  std::vector<std::pair<std::string, Json::Value>> settings;
  std::vector<std::tuple<std::string, std::string, uint16_t>> added;
  for (const auto& name : peers.getMemberNames()) {
    const Json::Value& p = peers[name];
    if (!p.isObject()) throw std::invalid_argument("peer \"" + name + "\" is not an object");
    bool known;
    {
      // Locked for this look only: add_peer further down takes the same mutex, which is not
      // recursive.
      std::lock_guard<std::mutex> lock(impl_->mutex);
      known = impl_->peers.count(name) != 0;
    }
    // Kind and port are read for new peers only; for a known peer they are ignored.
    if (!known) added.emplace_back(name, p.get("kind", "").asString(), static_cast<uint16_t>(p.get("port", 0).asUInt()));
    if (p.isMember("settings")) settings.emplace_back(name, p["settings"]);
    const Json::Value& rs = p["routes"];
    if (rs.isNull()) continue;
    if (!rs.isObject()) throw std::invalid_argument("\"routes\" is an object");
    for (const auto& route : rs.getMemberNames()) {
      const Json::Value& r = rs[route];
      route_script s{name, route, {}, std::nullopt, r.isMember("queue")};
      for (const auto& a : r["queue"]) s.queue.push_back(answer::from_json(a));
      if (r.isMember("default")) s.fallback = answer::from_json(r["default"]);
      routes.push_back(std::move(s));
    }
  }
  // New peers come first, because the routes and settings below look them up by name.
  for (const auto& [name, kind, port] : added) add_peer(name, kind, port);
  // One lock covers the routes of the whole script, so a request does not see some of them changed
  // and others not.
  std::lock_guard<std::mutex> lock(impl_->mutex);
  for (auto& s : routes) {
    auto& p = impl_->find(s.peer);
    if (s.replace_queue) p.queues[s.route] = std::deque<answer>(s.queue.begin(), s.queue.end());
    if (s.fallback) p.defaults[s.route] = *s.fallback;
  }
  // The module may take its own lock in here, inside the core's. Requests nest the two in the same
  // order, and a module calling back into the core would break that.
  for (const auto& [name, value] : settings) impl_->find(name).module->configure(value);
}

void server::refuse(const std::string& peer) {
  std::shared_ptr<listener> l;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->check_running();
    l = impl_->find(peer).listening;
  }
  // Called without the mutex because it waits for the strand. Pool threads blocked on the mutex in
  // on_request could otherwise leave none to run that strand.
  l->refuse();
}

void server::accept(const std::string& peer) {
  std::shared_ptr<listener> l;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->check_running();
    l = impl_->find(peer).listening;
  }
  l->accept();
}

// Returns the peers to listening with no scripts and an empty log. Peers and their ports stay, and
// so do settings given to a module, since configure is not called here.
void server::reset() {
  std::vector<std::shared_ptr<listener>> listeners;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->check_running();
    for (auto& [name, p] : impl_->peers) {
      p.queues.clear();
      p.defaults.clear();
      listeners.push_back(p.listening);
    }
  }
  for (auto& l : listeners) {
    // Held connections are let go before the peer listens again; accept() does nothing for one
    // that was not refusing.
    l->drop_held();
    l->accept();
  }
  impl_->clear_log();
}

std::vector<log_entry> server::log() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return {impl_->entries.begin(), impl_->entries.end()};
}

Json::Value server::log_json() const {
  Json::Value list(Json::arrayValue);
  // log() returns a copy, so the conversion to JSON runs without holding up requests.
  for (const auto& e : log()) list.append(e.to_json());
  return list;
}

void server::clear_log() { impl_->clear_log(); }

uint16_t server::start_control(uint16_t port) {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->check_running();
    // A second call returns the running listener's port and ignores the argument.
    if (impl_->control) return impl_->control->port();
  }
  auto l = make_http_listener(impl_->io, std::make_shared<control_handler>(*this), port);
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->control = l;
  return l->port();
}

Json::Value server::ready_json() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  Json::Value v(Json::objectValue);
  v["ready"] = true;
  v["control"] = impl_->control ? impl_->control->port() : 0;
  Json::Value peers(Json::objectValue);
  // A peer still being added has no listener yet and shows port 0.
  for (const auto& [name, p] : impl_->peers) peers[name] = p.listening ? p.listening->port() : 0;
  v["peers"] = peers;
  return v;
}

void server::stop() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->stopped) return;
    // Set before the runtime stops, so that a later refuse, accept or reset is turned down by
    // check_running.
    impl_->stopped = true;
  }
  // The mutex is released by now: this joins the pool, and a thread waiting for the mutex in
  // on_request could not finish otherwise.
  impl_->io.stop();
  // No thread runs the listeners any more: close their sockets here, so connects are refused.
  std::lock_guard<std::mutex> lock(impl_->mutex);
  for (auto& [name, p] : impl_->peers)
    if (p.listening) p.listening->close_stopped();
  if (impl_->control) impl_->control->close_stopped();
}

}  // namespace peersim

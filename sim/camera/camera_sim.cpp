/*
 * Draws synthetic camera frames and keeps the device state, faults and call record that a derived
 * library builds on. Set-up JSON and control requests pass through one set of parsers into the
 * device and fault lists; `scene_of` then picks what a device shows, from its own scene or an
 * attached world, and `render` turns that into pixels. Entry points find their device by handle
 * through `device_of`, and grabs on a silent device sleep on `hush_` until something changes. The
 * methods of `library` take no lock themselves, except `control` and the destructor, so callers
 * hold `m`.
 */
#include "camera_sim.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <numbers>
#include <sstream>
#include <stdexcept>

#include <json/json.h>

#include "fault_switch.h"

namespace camsim {

namespace {

constexpr size_t kJournalMax = 20000;  // calls kept per function
constexpr size_t kJournalBytes = size_t{256} << 10;  // and by all together
constexpr uint8_t kWhite = 255;
constexpr uint8_t kDark = 10;
// How often a grab that waits on a silent device looks at the fault files again.
constexpr auto kSilentLook = std::chrono::milliseconds(10);

// Starts from the scene passed in, so a missing key keeps its present value: with side 128, {"dx":
// 5} gives side 128 and dx 5. An empty scene keeps its geometry too, and a later request without
// "empty" shows the square again with it. The noise fields cannot be set here.
scene parse_scene(const Json::Value& v, scene s) {
  if (!v.isObject()) throw std::runtime_error("scene must be an object");
  if (v.get("empty", false).asBool()) {
    s.empty = true;
    return s;
  }
  s.empty = false;
  s.side = as_number(v.get("side", s.side), "scene side");
  s.dx = as_number(v.get("dx", s.dx), "scene dx");
  s.dy = as_number(v.get("dy", s.dy), "scene dy");
  s.angle = as_number(v.get("angle", s.angle), "scene angle");
  if (s.side < 0) throw std::runtime_error("scene side must not be negative");
  return s;
}

Json::Value scene_json(const scene& s) {
  Json::Value v(Json::objectValue);
  v["empty"] = s.empty;
  v["side"] = s.side;
  v["dx"] = s.dx;
  v["dy"] = s.dy;
  v["angle"] = s.angle;
  return v;
}

// An absent "times" or "device" becomes -1, which `take_fault` reads as unlimited and as any
// device; an absent feature likewise matches every call.
fault parse_fault(const Json::Value& f) {
  if (!f.isObject() || !f["entry"].isString()) throw std::runtime_error("a fault needs an entry name");
  fault out;
  out.entry = f["entry"].asString();
  out.status = static_cast<int32_t>(as_int(f.get("status", st_refused), "fault status"));
  // `take_fault` returns 0 to say that no fault matched, so a fault carrying 0 could not be told
  // from none.
  if (out.status == 0) throw std::runtime_error("a fault status must not be 0");
  out.times = static_cast<int>(as_int(f.get("times", -1), "fault times"));
  out.device = static_cast<int>(as_int(f.get("device", -1), "fault device"));
  if (f.isMember("feature")) out.feature = as_int(f["feature"], "fault feature");
  return out;
}

// A null text is read as an empty one, which fails to parse, so it ends in the same exception as
// malformed JSON.
Json::Value parse_request(const char* text) {
  Json::Value req;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(text ? text : "");
  if (!Json::parseFromStream(builder, in, &req, &errors) || !req.isObject())
    throw std::runtime_error("request must be a JSON object");
  return req;
}

// Returns the full length without the terminator, even when the reply was cut or no buffer was
// given, so a caller can detect truncation. For {"ok":true}, 11 bytes, a size of 8 stores 7 bytes
// and a zero and returns 11; a size of 12 holds it all.
int32_t write_reply(const Json::Value& answer, char* reply, int32_t size) {
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  const std::string text = Json::writeString(w, answer);
  if (reply && size > 0) {
    size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
    std::memcpy(reply, text.data(), n);
    reply[n] = 0;
  }
  return static_cast<int32_t>(text.size());
}

// Noise: a fixed table of Gaussian samples at the standard deviation in use, each stretch of a
// row added from a place in it that the frame's key and the row draw. Beside it, the table's
// samples added to the white of the scene: a stretch that is all white (nearly every one) is a
// block copy from there, so a 5 megapixel frame costs little even in an unoptimised build, and
// no two frames are alike.
constexpr std::size_t kNoiseSpan = std::size_t{1} << 16;  // where a stretch may start
constexpr int kNoiseRun = 4096;                           // the longest stretch

struct noise_tables {
  std::vector<int16_t> samples;
  std::vector<uint8_t> on_white;  // kWhite plus each sample, clamped
};

uint8_t clamped(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Keeps only the table of the last sigma, so alternating between two values rebuilds it each time.
// The shared pointer lets a caller go on using its table after another sigma has replaced it here.
std::shared_ptr<const noise_tables> noise_table(double sigma) {
  static std::mutex m;
  static std::shared_ptr<const noise_tables> made;
  static double made_sigma = -1;
  std::lock_guard<std::mutex> hold(m);
  if (made && made_sigma == sigma) return made;
  auto t = std::make_shared<noise_tables>();
  std::vector<int16_t>& samples = t->samples;
  // The extra run at the end lets a stretch start anywhere in the span without wrapping: the last
  // start, 65535, plus 4096 samples ends just inside the 69632 entries.
  samples.resize(kNoiseSpan + kNoiseRun);
  for (std::size_t i = 0; i < samples.size(); i += 2) {
    // Box-Muller from two uniform draws in (0, 1].
    const double u1 = (static_cast<double>(simworld::mix(2 * i) >> 11) + 1) / 9007199254740992.0;
    const double u2 = static_cast<double>(simworld::mix(2 * i + 1) >> 11) / 9007199254740992.0;
    // The 1 added to the first draw keeps u1 above 0, where the logarithm would be infinite. u2
    // may be 0, since it only sets an angle.
    const double r = std::sqrt(-2 * std::log(u1)) * sigma;
    samples[i] = static_cast<int16_t>(std::lround(r * std::cos(2 * std::numbers::pi * u2)));
    if (i + 1 < samples.size()) samples[i + 1] = static_cast<int16_t>(std::lround(r * std::sin(2 * std::numbers::pi * u2)));
  }
  t->on_white.resize(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) t->on_white[i] = clamped(kWhite + samples[i]);
  made = std::move(t);
  made_sigma = sigma;
  return made;
}

// Works on the finished picture in place. The start of each stretch depends only on the key, the
// row and the column, so equal keys repeat the same pixels at the same sigma.
void add_noise(double sigma, uint64_t key, int w, int h, uint8_t* out) {
  const auto table = noise_table(sigma);
  static const std::vector<uint8_t> white(kNoiseRun, kWhite);
  for (int r = 0; r < h; ++r) {
    uint8_t* row = out + static_cast<size_t>(r) * w;
    // A row wider than 4096 is split: 20000 pixels make four full stretches and one of 3616, each
    // with its own start in the table.
    for (int c0 = 0; c0 < w; c0 += kNoiseRun) {
      const int n = std::min(kNoiseRun, w - c0);
      const uint64_t draw = simworld::mix(key ^ (static_cast<uint64_t>(r) << 24) ^ static_cast<uint64_t>(c0));
      const std::size_t start = draw % kNoiseSpan;
      uint8_t* p = row + c0;
      // This shortcut gives the same pixels as the loop below, because `on_white` already holds
      // 255 plus each sample, clamped. A single dark pixel sends the whole stretch through the
      // loop.
      if (std::memcmp(p, white.data(), static_cast<size_t>(n)) == 0) {
        std::memcpy(p, table->on_white.data() + start, static_cast<size_t>(n));
        continue;
      }
      const int16_t* t = table->samples.data() + start;
      for (int i = 0; i < n; ++i) p[i] = clamped(p[i] + t[i]);
    }
  }
}

}  // namespace

// The test is on the value, so 3.0 passes as 3 while 2.5 or the text "3" throws.
int64_t as_int(const Json::Value& v, const char* what) {
  if (!v.isInt64()) throw std::runtime_error(std::string(what) + " must be an integer");
  return v.asInt64();
}

double as_number(const Json::Value& v, const char* what) {
  if (!v.isNumeric()) throw std::runtime_error(std::string(what) + " must be a number");
  return v.asDouble();
}

namespace {

// Works in sensor coordinates and subtracts the window's corner only for indexing, so a window
// shows its part of the sensor picture. It writes dark pixels only; the caller must have filled
// the background.
void draw_square(const scene& s, int sensor_w, int sensor_h, int x, int y, int w, int h, uint8_t* out) {
  const double cx = sensor_w / 2.0 + s.dx;
  const double cy = sensor_h / 2.0 + s.dy;
  const double half = s.side / 2.0;
  const double rad = s.angle * M_PI / 180.0;
  const double c = std::cos(rad), sn = std::sin(rad);
  // Only the rows and columns within the square's circumscribed circle can be dark.
  const double reach = half * std::sqrt(2.0) + 1;
  // Clipping to the window keeps the writes inside `out`; a square wholly outside leaves an empty
  // range. On a 640 × 512 sensor with side 128, the reach is about 91.5, so a full-frame window
  // scans rows 164 to 348 and columns 228 to 412.
  const int r0 = std::max(0, static_cast<int>(std::floor(cy - reach)) - y);
  const int r1 = std::min(h, static_cast<int>(std::ceil(cy + reach)) - y + 1);
  const int c0 = std::max(0, static_cast<int>(std::floor(cx - reach)) - x);
  const int c1 = std::min(w, static_cast<int>(std::ceil(cx + reach)) - x + 1);
  for (int r = r0; r < r1; ++r) {
    const double py = y + r + 0.5 - cy;
    for (int col = c0; col < c1; ++col) {
      const double px = x + col + 0.5 - cx;
      // The pixel centre in the square's own axes (turned back by the angle).
      const double u = px * c + py * sn;
      const double v = -px * sn + py * c;
      // Testing pixel centres makes an unturned square of side 128 centred at 320 cover columns
      // 256 to 383: their centres lie at most 63.5 away, while column 384 is 64.5 away.
      if (std::fabs(u) <= half && std::fabs(v) <= half) out[static_cast<size_t>(r) * w + col] = kDark;
    }
  }
}

}  // namespace

// `out` must hold w × h bytes; a window without area writes nothing. Noise comes last so that it
// covers background and square alike, and an empty scene still gets it.
void render(const scene& s, int sensor_w, int sensor_h, int x, int y, int w, int h, uint8_t* out) {
  if (w <= 0 || h <= 0) return;
  std::memset(out, kWhite, static_cast<size_t>(w) * static_cast<size_t>(h));
  if (!s.empty) draw_square(s, sensor_w, sensor_h, x, y, w, h, out);
  if (s.noise > 0) add_noise(s.noise, s.noise_key, w, h, out);
}

// The set-up file is not read here: applying it calls pure virtual methods, which work only once
// the derived object exists.
library::library(const char* config_variable, int default_width, int default_height)
    : config_variable_(config_variable),
      default_width_(default_width),
      default_height_(default_height),
      journal_(kJournalMax, kJournalBytes) {
  devices.resize(2);
  for (auto& d : devices) d.width = default_width_, d.height = default_height_;
  world_ = simworld::open_from_environment(config_variable);
}

// Waiting grabs still use the mutex and the condition variable, so the destructor must see their
// count reach 0 before those members are destroyed.
library::~library() {
  lock_type lock(m);
  unloading_ = true;
  hush_.notify_all();
  hush_.wait(lock, [&] { return silent_waits_ == 0; });
}

// ---- silence -----------------------------------------------------------------------------------

bool library::silent(int number) const {
  // `number` counts from 1 and must be within the list. A device without a serial answers only to
  // its own flag and to the common fault file.
  const device& d = devices[number - 1];
  if (d.silent || simfault::on("camera-silent")) return true;
  return !d.sn.empty() && simfault::on("camera-" + d.sn + "-silent");
}

// The handle is resolved again after each sleep, because the lock was free meanwhile and the
// device may have been closed or replaced. The wait is timed because a fault file that disappears
// notifies nobody. The final notification is for the destructor, which watches the count.
void library::wait_while_silent(lock_type& lock, const void* handle) {
  ++silent_waits_;
  for (int n = device_of(handle); !unloading_ && n > 0 && silent(n); n = device_of(handle))
    hush_.wait_for(lock, kSilentLook);
  --silent_waits_;
  hush_.notify_all();
}

// ---- the world ---------------------------------------------------------------------------------

scene library::scene_of(int number, int x, int y, int w, int h) {
  const device& d = devices[number - 1];
  if (!world_) return d.scene;
  // The carried camera by its serial; the other camera of the pair is the fixed one.
  const bool carried = !d.sn.empty() && d.sn == world_->carried_sn();
  simworld::view v;
  try {
    v = carried ? world_->carried_view(simworld::world::now_ns()) : world_->fixed_view(simworld::world::now_ns());
  } catch (const simworld::stalled& e) {
    // Dropping the world affects all devices, not just this one: later frames come from their own
    // scenes until a world is attached again.
    simworld::say_lost(config_variable_, e.what());
    world_.reset();
    return d.scene;
  }
  scene s;
  s.empty = v.empty;
  s.side = v.side;
  s.angle = v.angle;
  s.noise = v.noise;
  // The counter is shared by all devices and rises with every world frame, so the same seed and
  // the same order of calls give the same noise keys.
  s.noise_key = simworld::mix(world_->seed() ^ simworld::mix(++frames_));
  // The scene is drawn from the sensor's centre and the window cut from it.
  s.dx = v.dx + (x + w / 2.0 - d.width / 2.0);
  // `render` measures offsets from the sensor's centre, while the view's offset is meant from the
  // window's. On a sensor 2448 wide, a window at x 0 with width 448 adds 224 - 1224 = -1000, which
  // puts a view offset of 0 at column 224, the middle of that window.
  s.dy = v.dy + (y + h / 2.0 - d.height / 2.0);
  return s;
}

namespace {

Json::Value world_json(const simworld::world& w) {
  Json::Value out(Json::objectValue);
  out["path"] = w.path();
  out["carried_sn"] = w.carried_sn();
  Json::Value list(Json::arrayValue);
  for (const auto& p : w.places()) {
    Json::Value v(Json::objectValue);
    v["name"] = p.name;
    for (int a = 0; a < 3; ++a) {
      v["taught"].append(p.taught[a]);
      v["truth"].append(p.truth[a]);
    }
    list.append(v);
  }
  out["places"] = list;
  return out;
}

}  // namespace

// Settings go first because `devices_changed` may derive per-device values from them. The journal,
// the attached world and the stored set-up error stay as they are.
void library::defaults() {
  settings_to_defaults();
  devices.assign(2, device{});
  for (auto& d : devices) d.width = default_width_, d.height = default_height_;
  devices_changed();
  faults.clear();
}

// The number fills the low 16 bits and the generation the bits above: the first open of device 2
// gives 0x10002, the next 0x20002. The generation starts at 1, so no handle is null. Whether the
// device is already open is for the caller to check.
void* library::open_device(int number) {
  auto& d = devices[number - 1];
  d.open = true;
  ++d.generation;
  const uintptr_t value = (static_cast<uintptr_t>(d.generation) << 16) | static_cast<uintptr_t>(number);
  return reinterpret_cast<void*>(value);
}

// The range test comes before the list is indexed, so null or an arbitrary value gives -1. The
// generation must match too: once device 2 is reopened as 0x20002, 0x10002 no longer names it.
int library::device_of(const void* handle) const {
  const auto value = reinterpret_cast<uintptr_t>(handle);
  const int number = static_cast<int>(value & 0xffff);
  if (number < 1 || number > static_cast<int>(devices.size())) return -1;
  const auto& d = devices[number - 1];
  return d.open && (value >> 16) == d.generation ? number : -1;
}

// The generation is kept, so the next open makes a new handle. The notification lets a grab
// waiting on this device notice the close at once.
void library::close_device(int number) {
  devices[number - 1].open = false;
  hush_.notify_all();
}

Json::Value library::record(const char* fn, int device) const {
  Json::Value r(Json::objectValue);
  r["fn"] = fn;
  r["device"] = device > 0 ? Json::Value(device) : Json::Value();
  r["args"] = Json::Value(Json::arrayValue);
  return r;
}

// The time is taken when the record is added, in microseconds since the library object was built,
// and replaces any "t_us" already there.
void library::journal_add(Json::Value record) {
  record["t_us"] = static_cast<Json::Int64>(
      std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - born_).count());
  static const Json::StreamWriterBuilder compact = [] {
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    return w;
  }();
  journal_.add(record["fn"].asString(), Json::writeString(compact, record));
}

// List order decides. With a fault of status -5 and times 1 before an unlimited one of -105 for
// the same entry, the first call gets -5 and later ones -105. A fault bound to a device or feature
// does not match a call that has none.
int32_t library::take_fault(const char* entry, int device, std::optional<int64_t> feature) {
  for (auto& f : faults) {
    if (f.times == 0 || f.entry != entry) continue;
    if (f.device > 0 && f.device != device) continue;
    if (f.feature && f.feature != feature) continue;
    if (f.times > 0) --f.times;
    return f.status;
  }
  return 0;
}

// Errors are stored, not thrown, so a bad file does not stop the library from loading. An unset or
// empty variable counts as no set-up. Only a failure inside `apply` needs `defaults`, as the
// earlier ones have changed nothing.
void library::load_from_environment() {
  config_error_.clear();
  const char* file = std::getenv(config_variable_);
  if (!file || !*file) return;
  std::ifstream in(file);
  if (!in) {
    config_error_ = std::string("cannot read ") + file;
    return;
  }
  Json::CharReaderBuilder builder;
  Json::Value root;
  std::string errors;
  if (!Json::parseFromStream(builder, in, &root, &errors)) {
    config_error_ = std::string(file) + ": " + errors;
    return;
  }
  try {
    apply(root);
  } catch (const std::exception& e) {
    config_error_ = std::string(file) + ": " + e.what();
    defaults();
  }
}

// May throw with part of the set-up applied, so both callers return to `defaults` on failure. A
// missing "devices" keeps the present list, whereas an empty one leaves no devices.
void library::apply(const Json::Value& c) {
  if (!c.isObject()) throw std::runtime_error("set-up must be a JSON object");
  const auto& list = c["devices"];
  if (!list.isNull()) {
    // The limit follows from the handles, which have 16 bits for the device number.
    if (!list.isArray() || list.size() > 0xffff) throw std::runtime_error("devices must be a list");
    devices.assign(list.size(), device{});
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
      const auto& d = list[i];
      if (!d.isObject()) throw std::runtime_error("a device must be an object");
      auto& out = devices[i];
      if (!d.get("sn", "").isString()) throw std::runtime_error("device sn must be a text");
      out.sn = d.get("sn", "").asString();
      out.width = static_cast<int>(as_int(d.get("width", default_width_), "device width"));
      out.height = static_cast<int>(as_int(d.get("height", default_height_), "device height"));
      if (out.width < 1 || out.height < 1 || out.width > 20000 || out.height > 20000)
        throw std::runtime_error("device size out of range");
      if (d.isMember("scene")) out.scene = parse_scene(d["scene"], out.scene);
    }
    // Per-device state must fit the new list before `apply_own` runs.
    devices_changed();
  }
  for (const auto& f : c["faults"]) faults.push_back(parse_fault(f));
  apply_own(c);
}

// Devices are closed while the old list still exists, since `close_all` needs their state. The
// world stays attached. A failed set-up still leaves a usable library with defaults, and the
// exception becomes the error reply in `control`.
void library::reset(lock_type& lock, const Json::Value* config) {
  close_all(lock);
  defaults();
  hush_.notify_all();
  journal_.clear();
  if (config) {
    config_error_.clear();
    try {
      apply(*config);
    } catch (const std::exception&) {
      defaults();
      throw;
    }
  } else {
    load_from_environment();
    if (!config_error_.empty()) throw std::runtime_error(config_error_);
  }
}

// One lock spans the whole request, though steps given `lock` may release it while they wait.
// Failures are reported in the reply, so the return value is its length in either case.
int32_t library::control(const char* request, char* reply, int32_t size) {
  Json::Value answer(Json::objectValue);
  answer["ok"] = true;
  lock_type lock(m);
  try {
    const Json::Value req = parse_request(request);
    const std::string op = req.get("op", "").asString();
    if (op == "reset") {
      reset(lock, req.isMember("config") ? &req["config"] : nullptr);
    } else if (op == "journal") {
      Json::Value list(Json::arrayValue);
      Json::CharReaderBuilder builder;
      std::string errors;
      // Journal entries are stored as text; parsing them back puts them into the answer as objects
      // instead of one quoted string.
      std::istringstream in(journal_.list(nullptr));
      if (!Json::parseFromStream(builder, in, &list, &errors)) throw std::runtime_error("journal: " + errors);
      answer["journal"] = list;
    } else if (op == "journal_clear") {
      journal_.clear();
    } else if (op == "state") {
      Json::Value list(Json::arrayValue);
      for (int n = 1; n <= static_cast<int>(devices.size()); ++n) {
        const auto& d = devices[n - 1];
        Json::Value v(Json::objectValue);
        v["number"] = n;
        v["sn"] = d.sn;
        v["width"] = d.width;
        v["height"] = d.height;
        v["open"] = d.open;
        v["silent"] = silent(n);
        v["scene"] = scene_json(d.scene);
        device_state_own(n, v);
        list.append(v);
      }
      answer["devices"] = list;
      Json::Value pending(Json::arrayValue);
      // Used-up faults stay in the list with 0 times left, so they are filtered out here.
      for (const auto& f : faults)
        if (f.times != 0) pending.append(f.entry);
      answer["faults"] = pending;
      state_own(answer);
    } else if (op == "fault") {
      // The request itself serves as the fault object; `parse_fault` ignores its "op". The new
      // fault goes last, so an earlier match wins.
      faults.push_back(parse_fault(req));
    } else if (op == "faults_clear") {
      faults.clear();
    } else if (op == "scene") {
      const int64_t n = as_int(req["device"], "device");
      if (n < 1 || n > static_cast<int64_t>(devices.size())) throw std::runtime_error("no such device");
      devices[n - 1].scene = parse_scene(req, devices[n - 1].scene);
    } else if (op == "silent") {
      if (!req["on"].isBool()) throw std::runtime_error("on must be true or false");
      if (req.isMember("device")) {
        const int64_t n = as_int(req["device"], "device");
        if (n < 1 || n > static_cast<int64_t>(devices.size())) throw std::runtime_error("no such device");
        devices[n - 1].silent = req["on"].asBool();
      } else {
        for (auto& d : devices) d.silent = req["on"].asBool();
      }
      hush_.notify_all();
    } else if (op == "world") {
      // Without "path" the request only reports the present world. If opening a new file throws,
      // the old world stays attached, because the assignment is never reached.
      if (req.isMember("path")) {
        const Json::Value& path = req["path"];
        if (path.isNull())
          world_.reset();
        else if (path.isString())
          world_ = std::make_unique<simworld::world>(path.asString());
        else
          throw std::runtime_error("path must be a file name or null");
      }
      answer["world"] = world_ ? world_json(*world_) : Json::Value();
    } else if (!request_own(op, req, answer, lock)) {
      throw std::runtime_error("unknown op: " + op);
    }
  } catch (const std::exception& e) {
    // The answer is rebuilt so that no keys from a half-finished request remain beside the error.
    answer = Json::Value(Json::objectValue);
    answer["ok"] = false;
    answer["error"] = e.what();
  }
  // From here on only the local answer is used, so other calls need not wait while it is written
  // out.
  lock.unlock();
  return write_reply(answer, reply, size);
}

}  // namespace camsim

// A motion card of our own behind the card library's entry points, so that the program's
// "real card" paths (waits, sensor checks, time-outs, error reports) run without the hardware.
//
// What it models, all evaluated lazily from a steady clock (the library starts no thread):
// - axes that move in the time their speed pattern implies (trapezoid profile), homing that
//   takes a configured time, servo on/off, servo alarms that stop the axis and refuse moves;
// - 128 outputs and 128 inputs; inputs follow outputs and named flags by wiring rules
//   (optionally inverted, optionally after a delay), or are forced to a value;
// - nozzles on the head: the cylinder's home sensor follows its output inverted after a travel
//   time (a wiring rule made from the nozzle's entry); the vacuum sensor reads 1 while suction is
//   on and the nozzle holds a chip. A chip put under a nozzle is taken while suction is on and
//   the cylinder is down, and held until puff goes on or suction off;
// - faults: an entry point returning a given error code and text, a servo alarm, an axis that
//   never finishes its move (until stopped), an axis whose next moves stop short of their
//   targets; a forced input (a cylinder stuck up or down, a vacuum leak, vacuum stuck on);
// - a journal of every call (entry point, arguments, microseconds since the library loaded);
//   the arrays an interpolated line, a multi-axis call or an all-axes homing reads are written
//   with their values. Each entry point keeps its own last calls, so one that is called without
//   pause (a status read while a wait polls) never pushes another's calls out; all of them
//   together keep a few megabytes, however long the library runs.
//
// Set-up: a JSON file named by the environment variable CMMSIM_CONFIG, read when the library
// is loaded, or the same object handed to the control call {"op": "reset", "config": {...}}:
//   {"axes": 8, "defined_axes": 8, "home_ms": 100,
//    "speed": {"spd": 10000, "acc": 100000, "dec": 100000},
//    "inputs": {"12": 1},
//    "flags": ["chip.1"],
//    "rules": [{"input": 5, "outputs": [3], "flags": ["chip.1"], "invert": false, "delay_ms": 30},
//              {"input": 30, "outputs_off": [31], "rise_ms": 50},
//              {"alarm": 2, "flags": ["z_overload"]}],
//    "faults": [{"entry": "cmmSxMove", "code": -5, "text": "...", "times": 1, "axis": 0}],
//    "alarms": [1], "stuck": [2],
//    "nozzles": [{"nozzle": 1, "suck_o": 0, "puff_o": 4, "cylinder_o": 16,
//                 "cylinder_sensor_i": 12, "air_sensor_i": 8, "travel_ms": 5}],
//    "supply": true}
// ("supply": the chip supply of the control op "supply" on from the start, without scripts.)
// A rule's condition holds while all its "outputs" are on, all its "outputs_off" are off and
// all its flags are set (a rule without terms always holds); "invert" negates it. An input is
// on while any of its rules is. "delay_ms" delays both edges of what the rule shows;
// "rise_ms" delays only the edge where the (inverted) condition becomes true, so a rule
// drops at once and comes back a set time later (a ready signal that a short pulse clears).
//
// Control: cmmsim_control(request JSON, reply buffer, size) returns the full reply length.
// Requests: {"op": "reset" [, "config": {...}]}, {"op": "journal" [, "fn": entry point]} (the
// calls in call order, all or those of one entry point), "journal_clear", "state",
// {"op": "fault", entry, code, text [, times, axis]}, "faults_clear",
// {"op": "alarm", axis, on}, {"op": "stuck", axis, on}, {"op": "flag", name, on},
// {"op": "short", axis, by: pulses [, times: 1]} ends the axis's next moves that many pulses
// before their targets (never past the start), then moves run whole again,
// {"op": "input", channel, value: 0 | 1 | null},
// {"op": "chip", nozzle, on} puts a chip under a nozzle (or takes it away),
// {"op": "supply", on [, nozzle, script: [true | false, ...]]} switches the chip supply for
// whole runs: while on, a nozzle that holds nothing and comes down with suction on takes a
// chip at that descent (one that always counts as down: each time its suction goes on); a
// nozzle's script (its next descents in order, false: no chip there) decides first, and once
// it is used up every descent gives a chip again,
// {"op": "surface", nozzle, z: pulses | null} puts a surface under a nozzle at that Z position
// of axis 2 (or takes it away): the vacuum input reads 1 while suction is on, the cylinder is
// down and Z has reached it; a constant-speed descent of Z that reaches it then stops there,
// {"op": "nozzle", nozzle} answers {"holds", "chip_under", "released"} (chips let go so far),
// {"op": "output_held", channel, on} holds an output at 0: writing 1 leaves it 0 for the
// read-back and the rules (a valve or relay that does not switch); "held_outputs": [...] in the
// set-up does the same.
// {"op": "world" [, "path": file | null]} attaches the card to a world file (sim/world), or
// detaches it. With a world (also KESTRANE_WORLD at load), the card moves its axes in it at
// every call (0, 1, 2 as the head's X, Y, Z; the world names the axes that turn the nozzles, and
// a held chip turns with its nozzle), and a nozzle that comes down with its suction already on
// (a height search) finds no chip from the supply: its vacuum trips where Z reaches the true
// height of the place under it, and a constant-speed descent stops there, as on a surface. A
// world found stuck (a writer of it stopped half-way) fails the call that met it with the reason
// (code -1108) and the card goes on without it.
// The environment variable CMMSIM_MOVE_TIME_SCALE, read as each move or homing starts, multiplies
// their times (a number of at least 0; 0.02 makes them fifty times shorter): for tests that
// drive whole machines and prove what moves where, not how long it takes. Wiring delays, a
// nozzle's travel and the program's own pauses keep their times. KESTRANE_SIM_FAST=1 (the
// launcher's fast stand-ins, for soaks of many jobs) makes the factor 0 where the variable is not set,
// and the wiring's delays and the nozzles' travel 0 in every set-up applied meanwhile: the inputs
// still follow their outputs through the rules, only at once.
// A nozzle entry without cylinder ("cylinder_o" and "cylinder_sensor_i" -1 or left out) counts
// as down while axis 2 stands at or past its "down_z" (pulses), or always without one.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <json/json.h>

#include "call_journal.h"
#include "motion/cmm_entries.h"
#include "world.h"

#define CMMSIM_API extern "C" __attribute__((visibility("default")))

namespace {

using clock_type = std::chrono::steady_clock;
using time_point = clock_type::time_point;

constexpr int kMaxAxes = 16;
// The head's Z axis, which the surfaces under the nozzles are measured on.
constexpr int kZAxis = 2;
constexpr int kChannels = 128;
constexpr size_t kJournalMax = 20000;  // calls kept per entry point
constexpr size_t kJournalBytes = size_t{1} << 20;  // and by all together
constexpr time_point kNever = time_point::max();

// Error codes of this card (0 is success).
enum : int32_t {
  ERR_NOT_LOADED = -1100,
  ERR_AXIS = -1101,
  ERR_CHANNEL = -1102,
  ERR_NULL = -1103,
  ERR_ARGUMENT = -1104,
  ERR_BUSY = -1105,
  ERR_ALARM = -1106,
  ERR_CONFIG = -1107,
  ERR_WORLD = -1108,
};

const char* error_text(int32_t code) {
  switch (code) {
    case 0: return "No error";
    case ERR_NOT_LOADED: return "Device is not loaded";
    case ERR_AXIS: return "Invalid axis number";
    case ERR_CHANNEL: return "Invalid channel number";
    case ERR_NULL: return "Null pointer argument";
    case ERR_ARGUMENT: return "Invalid argument";
    case ERR_BUSY: return "Axis is busy";
    case ERR_ALARM: return "Servo alarm is active";
    case ERR_CONFIG: return "Bad card set-up";
    case ERR_WORLD: return "The stand-ins' world is stuck";
    default: return "Unknown error";
  }
}

// The calls of each entry point as compact JSON texts (a poll adds thousands of them a second):
// its last kJournalMax, and kJournalBytes for all together.
class journal_t {
 public:
  void add(const char* fn, const Json::Value& record) { calls_.add(fn, Json::writeString(writer_, record)); }
  void clear() { calls_.clear(); }
  std::string list(const std::string* fn) const { return calls_.list(fn); }

 private:
  call_journal calls_{kJournalMax, kJournalBytes};
  Json::StreamWriterBuilder writer_ = [] {
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    return w;
  }();
};

struct rule_t {
  int input = -1;  // input channel it drives, or -1
  int alarm = -1;  // axis whose servo alarm it drives, or -1
  std::vector<int> outputs;
  std::vector<int> outputs_off;
  std::vector<std::string> flags;
  bool invert = false;
  std::chrono::milliseconds delay{0};
  std::chrono::milliseconds rise{0};  // only on the edge to true
  // The condition as last evaluated, the value shown before that change, and when it changed.
  bool cur = false;
  bool prev = false;
  time_point changed{};
  std::chrono::milliseconds settle() const { return cur ? delay + rise : delay; }
  bool effective(time_point now) const { return now - changed >= settle() ? cur : prev; }
};

struct fault_t {
  std::string entry;
  int32_t code = 0;
  std::string text;
  int times = -1;  // -1: every call
  int axis = -1;   // -1: any first argument
};

// One nozzle of the head, numbered 1 to 4 as in the configuration keys.
struct nozzle_t {
  int number = 0;
  int suck = 0, puff = 0, cylinder = 0, cylinder_sensor = 0, air_sensor = 0;
  std::size_t cylinder_rule = 0;  // the rule that drives the home sensor
  bool has_cylinder = true;
  std::optional<double> down_z;  // without cylinder: down at or past this Z (pulses)
  bool chip_under = false;
  bool holds = false;
  // The chip supply: whether the nozzle was down at the last look, whether the descent under
  // way still offers a chip, and the script of its next descents.
  bool was_down = false;
  bool was_sucking = false;
  bool descent_offers = false;
  std::deque<bool> script;
  int released = 0;
  // A surface under the nozzle at this Z position (pulses), or none.
  std::optional<double> surface;
  // With a world: the nozzle came down with suction on and searches the place under it.
  bool searching = false;
};

struct axis_t {
  enum kind_t { idle, moving, vmoving, homing } kind = idle;
  double pos = 0;    // position while idle
  double from = 0;   // start of the current move
  double to = 0;     // target of the current move
  double vel = 0;    // speed of a constant-speed move (signed)
  time_point t0{};
  time_point t1{};
  int32_t mode = 0;
  double spd = 0, acc = 0, dec = 0;
  bool servo = false;
  bool alarm = false;  // injected; rules may add their own
  bool stuck = false;
  double short_by = 0;   // pulses the next short_times moves end before their targets
  int short_times = 0;
  bool home_ok = false;
  bool dir_negative = false;
};

struct card_t {
  std::mutex m;
  std::condition_variable cv;
  time_point born = clock_type::now();

  // set-up
  int axes = 8;
  int defined_axes = 8;
  std::chrono::milliseconds home_time{100};
  double spd = 10000, acc = 100000, dec = 100000;
  std::string config_error;

  bool loaded = false;
  std::array<axis_t, kMaxAxes> ax{};
  std::array<bool, kChannels> out{};
  std::array<int8_t, kChannels> forced{};  // -1 free, 0 or 1 forced
  std::array<bool, kChannels> held{};      // outputs that stay 0 whatever is written
  std::set<std::string> flags;
  std::vector<rule_t> rules;
  std::vector<fault_t> faults;
  std::vector<nozzle_t> nozzles;
  bool supply = false;  // the chip supply of whole runs (control op "supply")
  std::array<std::vector<int>, 8> maps;  // interpolation maps: axes in order
  cmm_handler handler = nullptr;
  bool handler_enabled = false;
  // The world the head moves in, or none; kept across resets.
  std::unique_ptr<simworld::world> world;
  // Why the world was found stuck during this call (its writer stopped half-way): the call
  // fails with it and the card goes on without the world.
  mutable std::optional<std::string> world_lost;

  int32_t last_code = 0;
  std::string last_text;
  journal_t journal;

  card_t() { reset(); }

  void reset() {
    axes = defined_axes = 8;
    home_time = std::chrono::milliseconds(100);
    spd = 10000, acc = 100000, dec = 100000;
    config_error.clear();
    loaded = false;
    ax = {};
    out = {};
    forced.fill(-1);
    held = {};
    flags.clear();
    rules.clear();
    faults.clear();
    nozzles.clear();
    supply = false;
    maps = {};
    handler = nullptr;
    handler_enabled = false;
    last_code = 0;
    last_text.clear();
    journal.clear();
    for (auto& a : ax) a.spd = spd, a.acc = acc, a.dec = dec;
  }

  // ---- set-up -------------------------------------------------------------------------------
  static int as_int(const Json::Value& v, const char* what) {
    if (!v.isInt()) throw std::runtime_error(std::string(what) + " must be an integer");
    return v.asInt();
  }
  static double as_number(const Json::Value& v, const char* what) {
    if (!v.isNumeric()) throw std::runtime_error(std::string(what) + " must be a number");
    return v.asDouble();
  }
  static int as_channel(const Json::Value& v, const char* what) {
    int ch = as_int(v, what);
    if (ch < 0 || ch >= kChannels) throw std::runtime_error(std::string(what) + " out of range");
    return ch;
  }
  int as_axis(const Json::Value& v, const char* what) const {
    int a = as_int(v, what);
    if (a < 0 || a >= kMaxAxes) throw std::runtime_error(std::string(what) + " out of range");
    return a;
  }

  fault_t parse_fault(const Json::Value& f) const {
    fault_t out;
    if (!f.isObject() || !f["entry"].isString()) throw std::runtime_error("fault needs an entry name");
    out.entry = f["entry"].asString();
    out.code = as_int(f.get("code", ERR_ARGUMENT), "fault code");
    if (out.code == 0) throw std::runtime_error("fault code must not be 0");
    out.text = f.get("text", error_text(out.code)).asString();
    out.times = as_int(f.get("times", -1), "fault times");
    out.axis = as_int(f.get("axis", -1), "fault axis");
    return out;
  }

  // Throws std::runtime_error with a readable reason on a bad set-up.
  void apply(const Json::Value& c, time_point now) {
    if (!c.isObject()) throw std::runtime_error("set-up must be a JSON object");
    axes = as_int(c.get("axes", 8), "axes");
    if (axes < 0 || axes > kMaxAxes) throw std::runtime_error("axes out of range");
    defined_axes = as_int(c.get("defined_axes", axes), "defined_axes");
    home_time = std::chrono::milliseconds(as_int(c.get("home_ms", 100), "home_ms"));
    if (c.isMember("speed")) {
      const auto& s = c["speed"];
      spd = as_number(s.get("spd", spd), "speed.spd");
      acc = as_number(s.get("acc", acc), "speed.acc");
      dec = as_number(s.get("dec", dec), "speed.dec");
      if (!(spd > 0 && acc > 0 && dec > 0)) throw std::runtime_error("speed values must be positive");
    }
    for (auto& a : ax) a.spd = spd, a.acc = acc, a.dec = dec;
    const auto& inputs = c["inputs"];
    if (!inputs.isNull()) {
      if (!inputs.isObject()) throw std::runtime_error("inputs must be an object");
      for (const auto& name : inputs.getMemberNames()) {
        int ch = -1;
        try {
          ch = std::stoi(name);
        } catch (...) {
        }
        if (ch < 0 || ch >= kChannels) throw std::runtime_error("input channel out of range: " + name);
        forced[ch] = as_int(inputs[name], "input value") ? 1 : 0;
      }
    }
    for (const auto& f : c["flags"]) flags.insert(f.asString());
    for (const auto& r : c["rules"]) {
      rule_t rule;
      if (r.isMember("input")) rule.input = as_channel(r["input"], "rule input");
      if (r.isMember("alarm")) rule.alarm = as_axis(r["alarm"], "rule alarm");
      if ((rule.input < 0) == (rule.alarm < 0)) throw std::runtime_error("a rule drives one input or one alarm");
      for (const auto& o : r["outputs"]) rule.outputs.push_back(as_channel(o, "rule output"));
      for (const auto& o : r["outputs_off"]) rule.outputs_off.push_back(as_channel(o, "rule output"));
      for (const auto& f : r["flags"]) rule.flags.push_back(f.asString());
      rule.invert = r.get("invert", false).asBool();
      rule.delay = wiring_delay(r.get("delay_ms", 0), "rule delay_ms");
      rule.rise = wiring_delay(r.get("rise_ms", 0), "rule rise_ms");
      rule.cur = rule.prev = condition(rule);
      rule.changed = now - rule.settle();
      rules.push_back(rule);
    }
    for (const auto& f : c["faults"]) faults.push_back(parse_fault(f));
    for (const auto& n : c["nozzles"]) add_nozzle(n, now);
    for (const auto& a : c["alarms"]) ax[as_axis(a, "alarms")].alarm = true;
    for (const auto& a : c["stuck"]) ax[as_axis(a, "stuck")].stuck = true;
    for (const auto& o : c["held_outputs"]) held[as_channel(o, "held output")] = true;
    if (c.isMember("supply")) {
      if (!c["supply"].isBool()) throw std::runtime_error("supply must be true or false");
      supply = c["supply"].asBool();
    }
  }

  // A held output reads 0 whatever was written to it.
  void put_output(int ch, bool on) { out[ch] = on && !held[ch]; }

  // The cylinder's home sensor reads 1 (up) while the output is 0, after the travel time.
  void add_nozzle(const Json::Value& n, time_point now) {
    if (!n.isObject()) throw std::runtime_error("a nozzle entry must be an object");
    nozzle_t z;
    z.number = as_int(n["nozzle"], "nozzle");
    if (find_nozzle(z.number)) throw std::runtime_error("nozzle listed twice");
    z.suck = as_channel(n["suck_o"], "nozzle suck_o");
    z.puff = as_channel(n["puff_o"], "nozzle puff_o");
    z.air_sensor = as_channel(n["air_sensor_i"], "nozzle air_sensor_i");
    const Json::Value none(-1);
    if (n.get("cylinder_o", none).asInt() < 0 && n.get("cylinder_sensor_i", none).asInt() < 0) {
      z.has_cylinder = false;
      if (n.isMember("down_z")) z.down_z = as_number(n["down_z"], "nozzle down_z");
      nozzles.push_back(z);
      return;
    }
    z.cylinder = as_channel(n["cylinder_o"], "nozzle cylinder_o");
    z.cylinder_sensor = as_channel(n["cylinder_sensor_i"], "nozzle cylinder_sensor_i");
    rule_t rule;
    rule.input = z.cylinder_sensor;
    rule.outputs = {z.cylinder};
    rule.invert = true;
    rule.delay = wiring_delay(n.get("travel_ms", 5), "nozzle travel_ms");
    rule.cur = rule.prev = condition(rule);
    rule.changed = now - rule.delay;
    z.cylinder_rule = rules.size();
    rules.push_back(rule);
    nozzles.push_back(z);
  }

  nozzle_t* find_nozzle(int number) {
    for (auto& z : nozzles)
      if (z.number == number) return &z;
    return nullptr;
  }

  bool nozzle_down(const nozzle_t& z, time_point now) const {
    if (!z.has_cylinder) return !z.down_z || position(ax[kZAxis], now) >= *z.down_z;
    return !rules[z.cylinder_rule].effective(now);
  }

  // Run at every call and after every output change: the state between two calls is fixed but
  // for the cylinder's travel, which ends where it ends.
  void update_nozzles(time_point now) {
    for (auto& z : nozzles) {
      const bool down = nozzle_down(z, now);
      // A nozzle that always counts as down (no cylinder, no "down_z") starts a descent when
      // its suction goes on.
      const bool always_down = !z.has_cylinder && !z.down_z;
      const bool descent = always_down ? out[z.suck] && !z.was_sucking : down && !z.was_down;
      if (descent && world) z.searching = out[z.suck] && z.was_sucking && !always_down;
      if (!down) z.searching = false;
      if (descent && supply && !z.holds && !z.searching) {
        z.descent_offers = true;
        if (!z.script.empty()) {
          z.descent_offers = z.script.front();
          z.script.pop_front();
        }
      }
      if (!down || (always_down && !out[z.suck])) z.descent_offers = false;
      z.was_down = down;
      z.was_sucking = out[z.suck];
      if (!z.holds && (z.chip_under || z.descent_offers) && out[z.suck] && !out[z.puff] && down) {
        z.holds = true;
        z.chip_under = false;
        z.descent_offers = false;
        world_chip(z, true, now);
      }
      if (z.holds && (out[z.puff] || !out[z.suck])) {
        z.holds = false;
        ++z.released;
        world_chip(z, false, now);
      }
    }
  }

  void load_from_environment() {
    const char* file = std::getenv("CMMSIM_CONFIG");
    if (!file || !*file) return;
    std::ifstream in(file);
    if (!in) {
      config_error = std::string("cannot read ") + file;
      return;
    }
    Json::CharReaderBuilder builder;
    Json::Value root;
    std::string errors;
    if (!Json::parseFromStream(builder, in, &root, &errors)) {
      config_error = std::string(file) + ": " + errors;
      return;
    }
    try {
      apply(root, clock_type::now());
    } catch (const std::exception& e) {
      config_error = std::string(file) + ": " + e.what();
    }
  }

  // ---- wiring -------------------------------------------------------------------------------
  bool condition(const rule_t& r) const {
    bool on = true;
    for (int o : r.outputs) on = on && out[o];
    for (int o : r.outputs_off) on = on && !out[o];
    for (const auto& f : r.flags) on = on && flags.count(f) > 0;
    return on != r.invert;
  }

  // Called after any output or flag change: restarts the delay of every rule that flips.
  void rewire(time_point now) {
    for (auto& r : rules) {
      bool v = condition(r);
      if (v == r.cur) continue;
      r.prev = r.effective(now);
      r.cur = v;
      r.changed = now;
    }
    for (int a = 0; a < kMaxAxes; ++a)
      if (alarm_on(a, now)) trip(a, now);
    update_nozzles(now);
  }

  bool input(int ch, time_point now) const {
    if (forced[ch] >= 0) return forced[ch] == 1;
    // The tip is closed by the chip the nozzle holds.
    for (const auto& z : nozzles)
      if (z.air_sensor == ch && z.holds && out[z.suck]) return true;
    // Z moves between two calls, so the surface is judged when the input is read.
    for (const auto& z : nozzles) {
      if (z.air_sensor != ch || !out[z.suck] || !nozzle_down(z, now)) continue;
      const auto surface = surface_of(z, now);
      if (surface && position(kZAxis, now) >= *surface) return true;
    }
    for (const auto& r : rules)
      if (r.input == ch && r.effective(now)) return true;
    return false;
  }

  bool alarm_on(int a, time_point now) const {
    if (ax[a].alarm) return true;
    for (const auto& r : rules)
      if (r.alarm == a && r.effective(now)) return true;
    return false;
  }

  // ---- axes ---------------------------------------------------------------------------------
  static double fraction(const axis_t& a, time_point now) {
    if (a.t1 == kNever) return 0;
    if (now >= a.t1 || a.t1 <= a.t0) return 1;
    return std::chrono::duration<double>(now - a.t0) / std::chrono::duration<double>(a.t1 - a.t0);
  }

  static double position(const axis_t& a, time_point now) {
    switch (a.kind) {
      case axis_t::moving:
      case axis_t::homing: return a.from + (a.to - a.from) * fraction(a, now);
      case axis_t::vmoving: return a.from + a.vel * std::chrono::duration<double>(now - a.t0).count();
      default: return a.pos;
    }
  }

  // Where an axis is. A downward search of Z at constant speed stops where a nozzle's vacuum
  // sensor trips on its surface, as a sensor-triggered stop does on the machine: where it stands
  // then does not depend on how soon the program looks.
  double position(int a, time_point now) const {
    const axis_t& x = ax[a];
    const double p = position(x, now);
    if (a != kZAxis || x.kind != axis_t::vmoving || x.vel <= 0) return p;
    double stop = p;
    for (const auto& z : nozzles) {
      if (!out[z.suck] || !nozzle_down(z, now)) continue;
      const auto surface = surface_of(z, now);
      if (surface && x.from <= *surface && p >= *surface) stop = std::min(stop, *surface);
    }
    return stop;
  }

  // A servo alarm stops the axis where it is.
  void trip(int a, time_point now) {
    auto& x = ax[a];
    if (x.kind == axis_t::idle) return;
    x.pos = position(a, now);
    x.kind = axis_t::idle;
    cv.notify_all();
  }

  void settle(int a, time_point now) {
    auto& x = ax[a];
    if (x.kind == axis_t::idle) return;
    if (alarm_on(a, now)) return trip(a, now);
    if (x.kind == axis_t::vmoving || now < x.t1) return;
    if (x.kind == axis_t::homing) x.home_ok = true;
    x.pos = x.to;
    x.kind = axis_t::idle;
  }

  bool busy(int a, time_point now) {
    settle(a, now);
    return ax[a].kind != axis_t::idle;
  }

  // Time of a trapezoid move over the distance; a triangle when the ramps do not fit.
  static double move_seconds(double dist, double v, double acc, double dec) {
    double d = std::fabs(dist);
    if (d == 0) return 0;
    double ramps = v * v / (2 * acc) + v * v / (2 * dec);
    if (d >= ramps) return (d - ramps) / v + v / acc + v / dec;
    double peak = std::sqrt(2 * d * acc * dec / (acc + dec));
    return peak / acc + peak / dec;
  }

  static time_point after(time_point now, double seconds) {
    return now + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(seconds));
  }

  // CMMSIM_MOVE_TIME_SCALE's factor; without it 0 under the launcher's fast stand-ins
  // (KESTRANE_SIM_FAST=1) and else 1, as for a value that is not a number of at least 0.
  static bool fast_stand_ins() {
    const char* fast = std::getenv("KESTRANE_SIM_FAST");
    return fast && std::string_view(fast) == "1";
  }

  // A delay of the wiring as the set-up gives it, or none under the fast stand-ins.
  static std::chrono::milliseconds wiring_delay(const Json::Value& ms, const char* what) {
    const int given = as_int(ms, what);  // checked either way
    return std::chrono::milliseconds(fast_stand_ins() ? 0 : given);
  }

  static double move_time_scale() {
    const double unset = fast_stand_ins() ? 0 : 1;
    const char* text = std::getenv("CMMSIM_MOVE_TIME_SCALE");
    if (!text || !*text) return unset;
    char* end = nullptr;
    const double scale = std::strtod(text, &end);
    return *end == '\0' && std::isfinite(scale) && scale >= 0 ? scale : unset;
  }

  int32_t check_axis(int a) const { return a < 0 || a >= axes ? ERR_AXIS : 0; }

  int32_t can_start(int a, time_point now) {
    if (int32_t rc = check_axis(a)) return rc;
    if (alarm_on(a, now)) return ERR_ALARM;
    if (busy(a, now)) return ERR_BUSY;
    return 0;
  }

  void start_move(int a, double target, double seconds, time_point now) {
    auto& x = ax[a];
    x.from = x.pos;
    if (x.short_times > 0) {
      --x.short_times;
      const double span = target - x.from;
      target -= std::copysign(std::min(std::fabs(x.short_by), std::fabs(span)), span);
    }
    x.to = target;
    x.dir_negative = target < x.from;
    x.t0 = now;
    x.t1 = x.stuck ? kNever : after(now, seconds * move_time_scale());
    x.kind = axis_t::moving;
  }

  int32_t move_to(int a, double target, time_point now) {
    if (int32_t rc = can_start(a, now)) return rc;
    auto& x = ax[a];
    start_move(a, target, move_seconds(target - x.pos, x.spd, x.acc, x.dec), now);
    return 0;
  }

  // Several axes moving together: each starts at once; a line makes them arrive together.
  int32_t move_many(const std::vector<int>& list, const std::vector<double>& targets, bool together,
                    time_point now) {
    for (int a : list)
      if (int32_t rc = can_start(a, now)) return rc;
    double longest = 0;
    for (size_t i = 0; i < list.size(); ++i) {
      const auto& x = ax[list[i]];
      longest = std::max(longest, move_seconds(targets[i] - x.pos, x.spd, x.acc, x.dec));
    }
    for (size_t i = 0; i < list.size(); ++i) {
      const auto& x = ax[list[i]];
      start_move(list[i], targets[i],
                 together ? longest : move_seconds(targets[i] - x.pos, x.spd, x.acc, x.dec), now);
    }
    return 0;
  }

  int32_t home_start(int a, time_point now) {
    if (int32_t rc = can_start(a, now)) return rc;
    auto& x = ax[a];
    x.from = x.pos;
    x.to = 0;
    x.home_ok = false;
    x.t0 = now;
    x.t1 = x.stuck ? kNever : after(now, std::chrono::duration<double>(home_time).count() * move_time_scale());
    x.kind = axis_t::homing;
    return 0;
  }

  void stop(int a, time_point now) {
    auto& x = ax[a];
    x.pos = position(a, now);
    x.kind = axis_t::idle;
    cv.notify_all();
  }

  // Blocks until every listed axis is idle; a stuck axis waits until someone stops it.
  void wait_idle(std::unique_lock<std::mutex>& lock, const std::vector<int>& list) {
    for (;;) {
      time_point now = clock_type::now();
      time_point until = time_point::min();
      for (int a : list) {
        if (!busy(a, now)) continue;
        const auto& x = ax[a];
        until = std::max(until, x.kind == axis_t::vmoving ? kNever : x.t1);
      }
      if (until == time_point::min()) return;
      if (until == kNever)
        cv.wait(lock);
      else
        cv.wait_until(lock, until);
    }
  }

  int32_t status_word(int a, time_point now) {
    settle(a, now);
    const auto& x = ax[a];
    bool alarm = alarm_on(a, now);
    int32_t w = 0;
    if (!alarm) w |= 1 << 0;  // RDY
    if (alarm) w |= 1 << 1;   // ALM
    if (x.home_ok && x.kind == axis_t::idle && std::fabs(x.pos) < 0.5) w |= 1 << 4;  // ORG
    if (x.dir_negative) w |= 1 << 5;                                                 // DIR
    if (x.kind == axis_t::idle) w |= 1 << 13;                                        // INP
    if (x.servo) w |= 1 << 18;                                                       // SVON
    return w;
  }

  // ---- the world ------------------------------------------------------------------------------
  // The surface a nozzle's vacuum trips on: the one a test put under it, else, while it searches,
  // the true height of the place the world has under it.
  std::optional<double> surface_of(const nozzle_t& z, time_point now) const {
    if (z.surface || !world || !z.searching || world_lost) return z.surface;
    const auto mm = world->mm_per_unit();
    try {
      return world->surface_units(z.number, position(ax[0], now) * mm[0], position(ax[1], now) * mm[1]);
    } catch (const simworld::stalled& e) {
      world_lost = e.what();
      return std::nullopt;
    }
  }

  // A nozzle took a chip (from the place under it) or let it go (onto the place under it).
  void world_chip(const nozzle_t& z, bool taken, time_point now) {
    if (!world || world_lost) return;
    const auto mm = world->mm_per_unit();
    const double x = position(ax[0], now) * mm[0], y = position(ax[1], now) * mm[1];
    try {
      if (taken)
        world->take(z.number, x, y);
      else
        world->release(z.number, x, y);
    } catch (const simworld::stalled& e) {
      world_lost = e.what();
    }
  }

  static int64_t ns_of(time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }

  // Every axis as it moves (the head's X, Y, Z and the nozzles' rotation axes among them): a
  // move from its start to its target in its time, anything else where it stands now.
  void publish_world(time_point now) {
    if (!world || world_lost) return;
    std::array<simworld::axis_motion, simworld::max_axes> list{};
    const int count = std::min(axes, simworld::max_axes);
    for (int a = 0; a < count; ++a) {
      const axis_t& x = ax[a];
      if ((x.kind == axis_t::moving || x.kind == axis_t::homing) && x.t1 != kNever)
        list[a] = {x.from, x.to, ns_of(x.t0), ns_of(x.t1)};
      else
        list[a].from = list[a].to = position(a, now);
    }
    try {
      world->set_axes(std::span<const simworld::axis_motion>(list.data(), static_cast<std::size_t>(count)));
    } catch (const simworld::stalled& e) {
      world_lost = e.what();
    }
  }

  // Drops a world found stuck; the reason, once, or none.
  std::optional<std::string> drop_lost_world() {
    if (!world_lost) return std::nullopt;
    std::optional<std::string> why = std::move(world_lost);
    world_lost.reset();
    world.reset();
    simworld::say_lost("cmmsdk", *why);
    return why;
  }
};

card_t& card() {
  static card_t c;
  static bool once = [] {
    c.load_from_environment();
    c.world = simworld::open_from_environment("cmmsdk");
    return true;
  }();
  (void)once;
  return c;
}

// ---- the journal ------------------------------------------------------------------------------
// An array the card reads is written with its values when its length is known (length >= 0);
// other pointers as "ptr".
template <class T>
Json::Value journal_value(T v, int length = -1) {
  if constexpr (std::is_same_v<T, const char*>) {
    return v ? Json::Value(v) : Json::Value();
  } else if constexpr (std::is_pointer_v<T>) {
    using E = std::remove_pointer_t<T>;
    if constexpr (std::is_const_v<E> && (std::is_same_v<E, const int32_t> || std::is_same_v<E, const double>)) {
      if (v && length >= 0) {
        Json::Value list(Json::arrayValue);
        for (int i = 0; i < length; ++i) {
          if constexpr (std::is_same_v<E, const double>)
            list.append(Json::Value(v[i]));
          else
            list.append(Json::Value(static_cast<Json::Int>(v[i])));
        }
        return list;
      }
    }
    return v ? Json::Value("ptr") : Json::Value();
  }
  else if constexpr (std::is_floating_point_v<T>)
    return Json::Value(v);
  else
    return Json::Value(static_cast<Json::Int>(v));
}

// The length of the arrays an entry point reads: the axes mapped for the interpolated lines,
// the leading count for the multi-axis and all-axes homing calls; -1 when unknown.
int journal_array_length(const card_t& c, const char* name, int first) {
  const std::string n = name;
  if (n.rfind("cmmIxLine", 0) == 0)
    return first >= 0 && first < static_cast<int>(c.maps.size()) ? static_cast<int>(c.maps[first].size()) : -1;
  if (n.rfind("cmmMx", 0) == 0 || n.rfind("cmmHomeMoveAll", 0) == 0) return first >= 0 && first <= kMaxAxes ? first : -1;
  return -1;
}

template <class T>
int first_int(T v) {
  if constexpr (std::is_integral_v<T>)
    return static_cast<int>(v);
  else
    return -1;
}

// Entry points that answer whether the device is loaded or not.
bool needs_device(const char* name) {
  static const char* const free_prefixes[] = {"cmmGnDevice", "cmmErr", "cmmDlog", "cmmUtl"};
  for (const char* p : free_prefixes)
    if (std::strncmp(name, p, std::strlen(p)) == 0) return false;
  return true;
}

// ---- behaviours -------------------------------------------------------------------------------
// One overload per entry point that does more than answer 0; the template catches the rest.
// All run with the card's mutex held, except the waits, which release it while they wait.
template <int Id>
struct tag {};
using lock_t = std::unique_lock<std::mutex>;
#define ID(name) tag<CMM_ID_##name>

template <int Id, class... A>
int32_t behave(tag<Id>, lock_t&, card_t&, time_point, A...) {
  return 0;
}

int32_t behave(ID(cmmGnDeviceLoad), lock_t&, card_t& c, time_point, int32_t, int32_t* count) {
  if (!c.config_error.empty()) return ERR_CONFIG;
  c.loaded = true;
  if (count) *count = 1;
  return 0;
}
int32_t behave(ID(cmmGnDeviceUnload), lock_t&, card_t& c, time_point now) {
  for (int a = 0; a < kMaxAxes; ++a) c.stop(a, now);
  c.loaded = false;
  return 0;
}
int32_t behave(ID(cmmGnDeviceIsLoaded), lock_t&, card_t& c, time_point, int32_t* out) {
  if (!out) return ERR_NULL;
  *out = c.loaded ? 1 : 0;
  return 0;
}
int32_t behave(ID(cmmGnInitFromFile), lock_t&, card_t&, time_point, const char* file) {
  return file ? 0 : ERR_NULL;
}
int32_t behave(ID(cmmGnSetServoOn), lock_t&, card_t& c, time_point, int32_t a, int32_t on) {
  if (int32_t rc = c.check_axis(a)) return rc;
  c.ax[a].servo = on != 0;
  return 0;
}
int32_t behave(ID(cmmGnGetServoOn), lock_t&, card_t& c, time_point, int32_t a, int32_t* out) {
  if (int32_t rc = c.check_axis(a)) return rc;
  if (!out) return ERR_NULL;
  *out = c.ax[a].servo ? 1 : 0;
  return 0;
}
// Resetting clears an injected alarm; one held by a wiring rule comes back while it holds.
int32_t behave(ID(cmmGnSetAlarmRes), lock_t&, card_t& c, time_point, int32_t a, int32_t on) {
  if (int32_t rc = c.check_axis(a)) return rc;
  if (on) c.ax[a].alarm = false;
  return 0;
}
int32_t behave(ID(cmmGnPulseAlarmRes), lock_t&, card_t& c, time_point, int32_t a, int32_t on, int32_t,
               int32_t) {
  if (int32_t rc = c.check_axis(a)) return rc;
  if (on) c.ax[a].alarm = false;
  return 0;
}

int32_t behave(ID(cmmCfgSetSpeedPattern), lock_t&, card_t& c, time_point, int32_t a, int32_t mode, double spd,
               double acc, double dec) {
  if (int32_t rc = c.check_axis(a)) return rc;
  if (!(spd > 0 && acc > 0 && dec > 0 && std::isfinite(spd) && std::isfinite(acc) && std::isfinite(dec)))
    return ERR_ARGUMENT;
  auto& x = c.ax[a];
  x.mode = mode, x.spd = spd, x.acc = acc, x.dec = dec;
  return 0;
}
int32_t behave(ID(cmmCfgGetSpeedPattern), lock_t&, card_t& c, time_point, int32_t a, int32_t* mode,
               double* spd, double* acc, double* dec) {
  if (int32_t rc = c.check_axis(a)) return rc;
  if (!mode || !spd || !acc || !dec) return ERR_NULL;
  const auto& x = c.ax[a];
  *mode = x.mode, *spd = x.spd, *acc = x.acc, *dec = x.dec;
  return 0;
}
// The same pattern given by ramp times instead of rates.
int32_t behave(ID(cmmCfgSetSpeedPattern_T), lock_t& l, card_t& c, time_point now, int32_t a, int32_t mode,
               double spd, double acc_time, double dec_time) {
  if (!(acc_time > 0 && dec_time > 0)) return ERR_ARGUMENT;
  return behave(ID(cmmCfgSetSpeedPattern){}, l, c, now, a, mode, spd, spd / acc_time, spd / dec_time);
}

int32_t behave(ID(cmmHomeMoveStart), lock_t&, card_t& c, time_point now, int32_t a, int32_t) {
  return c.home_start(a, now);
}
int32_t behave(ID(cmmHomeMove), lock_t& l, card_t& c, time_point now, int32_t a, int32_t, int32_t) {
  if (int32_t rc = c.home_start(a, now)) return rc;
  c.wait_idle(l, {a});
  return c.ax[a].home_ok ? 0 : ERR_ALARM;
}
int32_t home_all(lock_t& l, card_t& c, time_point now, int32_t n, const int32_t* axes, bool wait) {
  if (n < 0 || n > kMaxAxes) return ERR_ARGUMENT;
  if (n && !axes) return ERR_NULL;
  std::vector<int> list(axes, axes + n);
  for (int a : list)
    if (int32_t rc = c.can_start(a, now)) return rc;
  for (int a : list) c.home_start(a, now);
  if (wait) c.wait_idle(l, list);
  return 0;
}
int32_t behave(ID(cmmHomeMoveAll), lock_t& l, card_t& c, time_point now, int32_t n, const int32_t* axes,
               const int32_t*, int32_t) {
  return home_all(l, c, now, n, axes, true);
}
int32_t behave(ID(cmmHomeMoveAllStart), lock_t& l, card_t& c, time_point now, int32_t n, const int32_t* axes,
               const int32_t*) {
  return home_all(l, c, now, n, axes, false);
}
int32_t behave(ID(cmmHomeGetSuccess), lock_t&, card_t& c, time_point now, int32_t a, int32_t* out) {
  if (int32_t rc = c.check_axis(a)) return rc;
  if (!out) return ERR_NULL;
  c.settle(a, now);
  *out = c.ax[a].home_ok ? 1 : 0;
  return 0;
}
int32_t behave(ID(cmmHomeSetSuccess), lock_t&, card_t& c, time_point, int32_t a, int32_t ok) {
  if (int32_t rc = c.check_axis(a)) return rc;
  c.ax[a].home_ok = ok != 0;
  return 0;
}
int32_t behave(ID(cmmHomeIsBusy), lock_t&, card_t& c, time_point now, int32_t a, int32_t* out) {
  if (int32_t rc = c.check_axis(a)) return rc;
  if (!out) return ERR_NULL;
  *out = c.busy(a, now) && c.ax[a].kind == axis_t::homing ? 1 : 0;
  return 0;
}
int32_t behave(ID(cmmHomeWaitDone), lock_t& l, card_t& c, time_point, int32_t a, int32_t) {
  if (int32_t rc = c.check_axis(a)) return rc;
  c.wait_idle(l, {a});
  return 0;
}

int32_t behave(ID(cmmSxMoveStart), lock_t&, card_t& c, time_point now, int32_t a, double dist) {
  if (int32_t rc = c.check_axis(a)) return rc;
  return c.move_to(a, c.ax[a].pos + dist, now);
}
int32_t behave(ID(cmmSxMove), lock_t& l, card_t& c, time_point now, int32_t a, double dist, int32_t) {
  if (int32_t rc = c.check_axis(a)) return rc;
  if (int32_t rc = c.move_to(a, c.ax[a].pos + dist, now)) return rc;
  c.wait_idle(l, {a});
  return 0;
}
int32_t behave(ID(cmmSxMoveToStart), lock_t&, card_t& c, time_point now, int32_t a, double pos) {
  return c.move_to(a, pos, now);
}
int32_t behave(ID(cmmSxMoveTo), lock_t& l, card_t& c, time_point now, int32_t a, double pos, int32_t) {
  if (int32_t rc = c.move_to(a, pos, now)) return rc;
  c.wait_idle(l, {a});
  return 0;
}
// Direction 1 runs towards positive positions (downward on Z), any other towards negative ones.
int32_t behave(ID(cmmSxVMoveStart), lock_t&, card_t& c, time_point now, int32_t a, int32_t dir) {
  if (int32_t rc = c.can_start(a, now)) return rc;
  auto& x = c.ax[a];
  x.from = x.pos;
  x.vel = dir == 1 ? x.spd : -x.spd;
  x.dir_negative = dir != 1;
  x.t0 = now;
  x.t1 = kNever;
  x.kind = axis_t::vmoving;
  return 0;
}
int32_t behave(ID(cmmSxStop), lock_t&, card_t& c, time_point now, int32_t a, int32_t, int32_t) {
  if (int32_t rc = c.check_axis(a)) return rc;
  c.stop(a, now);
  return 0;
}
int32_t behave(ID(cmmSxStopEmg), lock_t&, card_t& c, time_point now, int32_t a) {
  if (int32_t rc = c.check_axis(a)) return rc;
  c.stop(a, now);
  return 0;
}
int32_t behave(ID(cmmSxIsDone), lock_t&, card_t& c, time_point now, int32_t a, int32_t* out) {
  if (int32_t rc = c.check_axis(a)) return rc;
  if (!out) return ERR_NULL;
  *out = c.busy(a, now) ? 0 : 1;
  return 0;
}
int32_t behave(ID(cmmSxWaitDone), lock_t& l, card_t& c, time_point, int32_t a, int32_t) {
  if (int32_t rc = c.check_axis(a)) return rc;
  c.wait_idle(l, {a});
  return 0;
}
int32_t behave(ID(cmmSxGetTargetPos), lock_t&, card_t& c, time_point now, int32_t a, double* out) {
  if (int32_t rc = c.check_axis(a)) return rc;
  if (!out) return ERR_NULL;
  *out = c.busy(a, now) ? c.ax[a].to : c.ax[a].pos;
  return 0;
}

std::vector<int> axis_list(int32_t n, const int32_t* axes) { return std::vector<int>(axes, axes + n); }
int32_t check_list(card_t& c, int32_t n, const int32_t* axes, const void* values) {
  if (n < 0 || n > kMaxAxes) return ERR_ARGUMENT;
  if (n && (!axes || !values)) return ERR_NULL;
  for (int i = 0; i < n; ++i)
    if (int32_t rc = c.check_axis(axes[i])) return rc;
  return 0;
}
int32_t mx_move(lock_t& l, card_t& c, time_point now, int32_t n, const int32_t* axes, const double* v,
                bool relative, bool wait) {
  if (int32_t rc = check_list(c, n, axes, v)) return rc;
  auto list = axis_list(n, axes);
  std::vector<double> targets(v, v + n);
  if (relative)
    for (int i = 0; i < n; ++i) targets[i] += c.ax[list[i]].pos;
  if (int32_t rc = c.move_many(list, targets, false, now)) return rc;
  if (wait) c.wait_idle(l, list);
  return 0;
}
int32_t behave(ID(cmmMxMove), lock_t& l, card_t& c, time_point now, int32_t n, const int32_t* axes,
               const double* d, int32_t) {
  return mx_move(l, c, now, n, axes, d, true, true);
}
int32_t behave(ID(cmmMxMoveStart), lock_t& l, card_t& c, time_point now, int32_t n, const int32_t* axes,
               const double* d) {
  return mx_move(l, c, now, n, axes, d, true, false);
}
int32_t behave(ID(cmmMxMoveTo), lock_t& l, card_t& c, time_point now, int32_t n, const int32_t* axes,
               const double* p, int32_t) {
  return mx_move(l, c, now, n, axes, p, false, true);
}
int32_t behave(ID(cmmMxMoveToStart), lock_t& l, card_t& c, time_point now, int32_t n, const int32_t* axes,
               const double* p) {
  return mx_move(l, c, now, n, axes, p, false, false);
}
int32_t behave(ID(cmmMxStop), lock_t&, card_t& c, time_point now, int32_t n, const int32_t* axes, int32_t,
               int32_t) {
  if (int32_t rc = check_list(c, n, axes, axes)) return rc;
  for (int a : axis_list(n, axes)) c.stop(a, now);
  return 0;
}
int32_t behave(ID(cmmMxStopEmg), lock_t&, card_t& c, time_point now, int32_t n, const int32_t* axes) {
  if (int32_t rc = check_list(c, n, axes, axes)) return rc;
  for (int a : axis_list(n, axes)) c.stop(a, now);
  return 0;
}
int32_t behave(ID(cmmMxIsDone), lock_t&, card_t& c, time_point now, int32_t n, const int32_t* axes,
               int32_t* out) {
  if (int32_t rc = check_list(c, n, axes, axes)) return rc;
  if (!out) return ERR_NULL;
  *out = 1;
  for (int a : axis_list(n, axes))
    if (c.busy(a, now)) *out = 0;
  return 0;
}
int32_t behave(ID(cmmMxWaitDone), lock_t& l, card_t& c, time_point, int32_t n, const int32_t* axes, int32_t) {
  if (int32_t rc = check_list(c, n, axes, axes)) return rc;
  c.wait_idle(l, axis_list(n, axes));
  return 0;
}

int32_t behave(ID(cmmIxMapAxes), lock_t&, card_t& c, time_point, int32_t map, int32_t mask, int32_t) {
  if (map < 0 || map >= static_cast<int>(c.maps.size())) return ERR_ARGUMENT;
  std::vector<int> list;
  for (int a = 0; a < c.axes && a < 32; ++a)
    if (static_cast<uint32_t>(mask) & (1u << a)) list.push_back(a);
  if (list.empty()) return ERR_ARGUMENT;
  c.maps[map] = list;
  return 0;
}
int32_t ix_line(lock_t& l, card_t& c, time_point now, int32_t map, const double* v, bool relative, bool wait) {
  if (map < 0 || map >= static_cast<int>(c.maps.size()) || c.maps[map].empty()) return ERR_ARGUMENT;
  if (!v) return ERR_NULL;
  const auto& list = c.maps[map];
  std::vector<double> targets(v, v + list.size());
  if (relative)
    for (size_t i = 0; i < list.size(); ++i) targets[i] += c.ax[list[i]].pos;
  if (int32_t rc = c.move_many(list, targets, true, now)) return rc;
  if (wait) c.wait_idle(l, list);
  return 0;
}
// The last argument is the wait flag: 0 returns as soon as the move has started.
int32_t behave(ID(cmmIxLine), lock_t& l, card_t& c, time_point now, int32_t map, const double* d, int32_t wait) {
  return ix_line(l, c, now, map, d, true, wait != 0);
}
int32_t behave(ID(cmmIxLineStart), lock_t& l, card_t& c, time_point now, int32_t map, const double* d) {
  return ix_line(l, c, now, map, d, true, false);
}
int32_t behave(ID(cmmIxLineTo), lock_t& l, card_t& c, time_point now, int32_t map, const double* p, int32_t wait) {
  return ix_line(l, c, now, map, p, false, wait != 0);
}
int32_t behave(ID(cmmIxLineToStart), lock_t& l, card_t& c, time_point now, int32_t map, const double* p) {
  return ix_line(l, c, now, map, p, false, false);
}
int32_t behave(ID(cmmIxIsDone), lock_t&, card_t& c, time_point now, int32_t map, int32_t* out) {
  if (map < 0 || map >= static_cast<int>(c.maps.size())) return ERR_ARGUMENT;
  if (!out) return ERR_NULL;
  *out = 1;
  for (int a : c.maps[map])
    if (c.busy(a, now)) *out = 0;
  return 0;
}
int32_t behave(ID(cmmIxWaitDone), lock_t& l, card_t& c, time_point, int32_t map, int32_t) {
  if (map < 0 || map >= static_cast<int>(c.maps.size())) return ERR_ARGUMENT;
  c.wait_idle(l, c.maps[map]);
  return 0;
}
int32_t behave(ID(cmmIxStop), lock_t&, card_t& c, time_point now, int32_t map) {
  if (map < 0 || map >= static_cast<int>(c.maps.size())) return ERR_ARGUMENT;
  for (int a : c.maps[map]) c.stop(a, now);
  return 0;
}
int32_t behave(ID(cmmIxStopEmg), lock_t& l, card_t& c, time_point now, int32_t map) {
  return behave(ID(cmmIxStop){}, l, c, now, map);
}

int32_t behave(ID(cmmStSetCount), lock_t&, card_t& c, time_point now, int32_t a, int32_t, int32_t value) {
  if (int32_t rc = c.check_axis(a)) return rc;
  if (c.busy(a, now)) return ERR_BUSY;
  c.ax[a].pos = value;
  return 0;
}
int32_t behave(ID(cmmStGetCount), lock_t&, card_t& c, time_point now, int32_t a, int32_t, int32_t* out) {
  if (int32_t rc = c.check_axis(a)) return rc;
  if (!out) return ERR_NULL;
  c.settle(a, now);
  *out = static_cast<int32_t>(std::lround(c.position(a, now)));
  return 0;
}
int32_t behave(ID(cmmStSetPosition), lock_t&, card_t& c, time_point now, int32_t a, int32_t, double value) {
  if (int32_t rc = c.check_axis(a)) return rc;
  if (c.busy(a, now)) return ERR_BUSY;
  c.ax[a].pos = value;
  return 0;
}
int32_t behave(ID(cmmStGetPosition), lock_t&, card_t& c, time_point now, int32_t a, int32_t, double* out) {
  if (int32_t rc = c.check_axis(a)) return rc;
  if (!out) return ERR_NULL;
  c.settle(a, now);
  *out = c.position(a, now);
  return 0;
}
int32_t behave(ID(cmmStGetSpeed), lock_t&, card_t& c, time_point now, int32_t a, int32_t, double* out) {
  if (int32_t rc = c.check_axis(a)) return rc;
  if (!out) return ERR_NULL;
  *out = !c.busy(a, now) ? 0.0 : c.ax[a].kind == axis_t::vmoving ? std::fabs(c.ax[a].vel) : c.ax[a].spd;
  return 0;
}
int32_t behave(ID(cmmStReadMotionState), lock_t&, card_t& c, time_point now, int32_t a, int32_t* out) {
  if (int32_t rc = c.check_axis(a)) return rc;
  if (!out) return ERR_NULL;
  *out = c.busy(a, now) ? 1 : 0;
  return 0;
}
int32_t behave(ID(cmmStReadMioStatuses), lock_t&, card_t& c, time_point now, int32_t a, int32_t* out) {
  if (int32_t rc = c.check_axis(a)) return rc;
  if (!out) return ERR_NULL;
  *out = c.status_word(a, now);
  return 0;
}

int32_t behave(ID(cmmIntHandlerSetup), lock_t&, card_t& c, time_point, int32_t, cmm_handler h, int32_t, void*) {
  c.handler = h;
  return 0;
}
int32_t behave(ID(cmmIntHandlerEnable), lock_t&, card_t& c, time_point, int32_t on) {
  c.handler_enabled = on != 0;
  return 0;
}

int32_t check_channel(int32_t ch) { return ch < 0 || ch >= kChannels ? ERR_CHANNEL : 0; }
int32_t check_range(int32_t first, int32_t n) {
  if (n < 1 || n > 32) return ERR_ARGUMENT;
  if (first < 0 || first + n > kChannels) return ERR_CHANNEL;
  return 0;
}
int32_t behave(ID(cmmDiGetOne), lock_t&, card_t& c, time_point now, int32_t ch, int32_t* out) {
  if (int32_t rc = check_channel(ch)) return rc;
  if (!out) return ERR_NULL;
  *out = c.input(ch, now) ? 1 : 0;
  return 0;
}
int32_t behave(ID(cmmDiGetMulti), lock_t&, card_t& c, time_point now, int32_t first, int32_t n, int32_t* out) {
  if (int32_t rc = check_range(first, n)) return rc;
  if (!out) return ERR_NULL;
  uint32_t w = 0;
  for (int i = 0; i < n; ++i)
    if (c.input(first + i, now)) w |= 1u << i;
  *out = static_cast<int32_t>(w);
  return 0;
}
int32_t behave(ID(cmmDoPutOne), lock_t&, card_t& c, time_point now, int32_t ch, int32_t state) {
  if (int32_t rc = check_channel(ch)) return rc;
  c.put_output(ch, state != 0);
  c.rewire(now);
  return 0;
}
int32_t behave(ID(cmmDoGetOne), lock_t&, card_t& c, time_point, int32_t ch, int32_t* out) {
  if (int32_t rc = check_channel(ch)) return rc;
  if (!out) return ERR_NULL;
  *out = c.out[ch] ? 1 : 0;
  return 0;
}
int32_t behave(ID(cmmDoPutMulti), lock_t&, card_t& c, time_point now, int32_t first, int32_t n, int32_t states) {
  if (int32_t rc = check_range(first, n)) return rc;
  for (int i = 0; i < n; ++i) c.put_output(first + i, (static_cast<uint32_t>(states) >> i) & 1u);
  c.rewire(now);
  return 0;
}
int32_t behave(ID(cmmDoGetMulti), lock_t&, card_t& c, time_point, int32_t first, int32_t n, int32_t* out) {
  if (int32_t rc = check_range(first, n)) return rc;
  if (!out) return ERR_NULL;
  uint32_t w = 0;
  for (int i = 0; i < n; ++i)
    if (c.out[first + i]) w |= 1u << i;
  *out = static_cast<int32_t>(w);
  return 0;
}

int32_t behave(ID(cmmAdvGetNumAvailAxes), lock_t&, card_t& c, time_point, int32_t* out) {
  if (!out) return ERR_NULL;
  *out = c.axes;
  return 0;
}
int32_t behave(ID(cmmAdvGetNumDefinedAxes), lock_t&, card_t& c, time_point, int32_t* out) {
  if (!out) return ERR_NULL;
  *out = c.defined_axes;
  return 0;
}
int32_t behave(ID(cmmAdvGetNumAvailDioChan), lock_t&, card_t&, time_point, int32_t, int32_t* out) {
  if (!out) return ERR_NULL;
  *out = kChannels;
  return 0;
}
int32_t behave(ID(cmmAdvGetNumDefinedDioChan), lock_t&, card_t&, time_point, int32_t, int32_t* out) {
  if (!out) return ERR_NULL;
  *out = kChannels;
  return 0;
}

int32_t behave(ID(cmmErrGetLastCode), lock_t&, card_t& c, time_point, int32_t* out) {
  if (!out) return ERR_NULL;
  *out = c.last_code;
  return 0;
}
int32_t behave(ID(cmmErrClearLastCode), lock_t&, card_t& c, time_point) {
  c.last_code = 0;
  c.last_text.clear();
  return 0;
}
int32_t behave(ID(cmmErrGetString), lock_t&, card_t& c, time_point, int32_t code, char* buffer, int32_t size) {
  if (!buffer) return ERR_NULL;
  if (size <= 0) return ERR_ARGUMENT;
  std::string text = code == c.last_code && !c.last_text.empty() ? c.last_text : error_text(code);
  size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
  std::memcpy(buffer, text.data(), n);
  buffer[n] = 0;
  return 0;
}
int32_t behave(ID(cmmErrShowLast), lock_t&, card_t& c, time_point, void*) {
  std::fprintf(stderr, "cmmsdk: last error %d: %s\n", c.last_code, c.last_text.c_str());
  return 0;
}

#undef ID

// ---- the common frame of every entry point ----------------------------------------------------
template <int Id, class... A>
int32_t enter(const char* name, A... args) {
  auto& c = card();
  lock_t lock(c.m);
  time_point now = clock_type::now();

  Json::Value record(Json::objectValue);
  record["fn"] = name;
  Json::Value& list = record["args"] = Json::Value(Json::arrayValue);
  int first = -1;
  if constexpr (sizeof...(A) > 0) first = first_int(std::get<0>(std::tuple<A...>(args...)));
  [[maybe_unused]] const int length = journal_array_length(c, name, first);
  (list.append(journal_value(args, length)), ...);
  record["t_us"] = static_cast<Json::Int64>(
      std::chrono::duration_cast<std::chrono::microseconds>(now - c.born).count());
  c.journal.add(name, record);
  c.update_nozzles(now);

  // The error reporters never overwrite the error they report.
  const bool reporter = std::strncmp(name, "cmmErr", 6) == 0;
  int32_t rc = 0;
  std::string text;
  int axis = -1;
  if constexpr (sizeof...(A) > 0) axis = first_int(std::get<0>(std::tuple<A...>(args...)));
  for (auto& f : c.faults) {
    if (f.entry != name || f.times == 0 || (f.axis >= 0 && f.axis != axis)) continue;
    if (f.times > 0) --f.times;
    rc = f.code;
    text = f.text;
    break;
  }
  if (rc == 0 && !c.loaded && needs_device(name)) rc = ERR_NOT_LOADED;
  if (rc == 0) rc = behave(tag<Id>{}, lock, c, now, args...);
  c.publish_world(clock_type::now());
  if (auto why = c.drop_lost_world(); why && rc == 0) {
    rc = ERR_WORLD;
    text = *why;
  }
  if (rc != 0 && !reporter) {
    c.last_code = rc;
    c.last_text = text.empty() ? error_text(rc) : text;
  }
  return rc;
}

void reply_with(const Json::Value& v, std::string& out) {
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  out = Json::writeString(w, v);
}

}  // namespace

// ---- exports ----------------------------------------------------------------------------------
// The symbol takes the token as the preprocessor leaves it, so a build can leave one export out
// by defining its name away (the variant used to test a library without one entry point).
#define CMMSIM_EXPORT_(name, params) \
  CMMSIM_API int32_t name(CMM_PARAMS(params)) { return enter<CMM_ID_##name>(CMMSIM_NAME_ARGS(#name, params)); }
#define CMMSIM_NAME_ARGS(text, params) CMMSIM_NAME_ARGS_(text, CMM_ARGS(params))
#define CMMSIM_NAME_ARGS_(text, ...) text __VA_OPT__(, ) __VA_ARGS__
CMM_ENTRIES(CMMSIM_EXPORT_, CMMSIM_EXPORT_)

CMMSIM_API int32_t cmmsim_control(const char* request, char* reply, int32_t size) {
  auto& c = card();
  Json::Value answer(Json::objectValue);
  answer["ok"] = true;
  std::vector<cmm_handler> to_call;
  std::optional<std::string> journal;  // the list a journal request answers, spliced in as it is kept
  {
    std::lock_guard<std::mutex> lock(c.m);
    time_point now = clock_type::now();
    c.update_nozzles(now);
    try {
      Json::Value req;
      Json::CharReaderBuilder builder;
      std::string errors;
      std::istringstream in(request ? request : "");
      if (!Json::parseFromStream(builder, in, &req, &errors) || !req.isObject())
        throw std::runtime_error("request must be a JSON object");
      const std::string op = req.get("op", "").asString();
      if (op == "reset") {
        c.reset();
        c.cv.notify_all();
        if (req.isMember("config"))
          c.apply(req["config"], now);
        else
          c.load_from_environment();
        if (!c.config_error.empty()) throw std::runtime_error(c.config_error);
      } else if (op == "journal") {
        const Json::Value& fn = req["fn"];
        if (!fn.isNull() && !fn.isString()) throw std::runtime_error("fn must be an entry point's name");
        const std::string name = fn.asString();
        journal = c.journal.list(fn.isNull() ? nullptr : &name);
      } else if (op == "journal_clear") {
        c.journal.clear();
      } else if (op == "state") {
        Json::Value axes(Json::arrayValue);
        for (int a = 0; a < c.axes; ++a) {
          Json::Value x(Json::objectValue);
          c.settle(a, now);
          x["pos"] = c.position(a, now);
          x["busy"] = c.ax[a].kind != axis_t::idle;
          x["alarm"] = c.alarm_on(a, now);
          x["servo"] = c.ax[a].servo;
          axes.append(x);
        }
        answer["axes"] = axes;
        Json::Value outs(Json::arrayValue), ins(Json::arrayValue);
        for (int ch = 0; ch < kChannels; ++ch) {
          if (c.out[ch]) outs.append(ch);
          if (c.input(ch, now)) ins.append(ch);
        }
        answer["outputs"] = outs;
        answer["inputs"] = ins;
        answer["loaded"] = c.loaded;
      } else if (op == "fault") {
        c.faults.push_back(c.parse_fault(req));
      } else if (op == "faults_clear") {
        c.faults.clear();
      } else if (op == "alarm") {
        int a = c.as_axis(req["axis"], "axis");
        bool on = req.get("on", true).asBool();
        c.ax[a].alarm = on;
        if (on) {
          c.trip(a, now);
          if (c.handler && c.handler_enabled) to_call.push_back(c.handler);
        }
      } else if (op == "short") {
        int a = c.as_axis(req["axis"], "axis");
        c.ax[a].short_by = c.as_number(req.get("by", 0), "by");
        c.ax[a].short_times = c.as_int(req.get("times", 1), "times");
      } else if (op == "stuck") {
        int a = c.as_axis(req["axis"], "axis");
        c.ax[a].stuck = req.get("on", true).asBool();
      } else if (op == "flag") {
        if (!req["name"].isString()) throw std::runtime_error("flag needs a name");
        if (req.get("on", true).asBool())
          c.flags.insert(req["name"].asString());
        else
          c.flags.erase(req["name"].asString());
        c.rewire(now);
      } else if (op == "input") {
        int ch = c.as_channel(req["channel"], "channel");
        const auto& v = req["value"];
        c.forced[ch] = v.isNull() ? -1 : (c.as_int(v, "value") ? 1 : 0);
      } else if (op == "output_held") {
        const int ch = c.as_channel(req["channel"], "channel");
        c.held[ch] = req.get("on", true).asBool();
        if (c.held[ch]) c.out[ch] = false;
        c.rewire(now);
      } else if (op == "surface") {
        nozzle_t* z = c.find_nozzle(c.as_int(req["nozzle"], "nozzle"));
        if (!z) throw std::runtime_error("no such nozzle");
        if (req["z"].isNull())
          z->surface.reset();
        else
          z->surface = c.as_number(req["z"], "z");
      } else if (op == "supply") {
        // Checked whole before anything changes: a refused request leaves the supply as it was.
        nozzle_t* z = nullptr;
        std::deque<bool> script;
        if (req.isMember("script")) {
          z = c.find_nozzle(c.as_int(req["nozzle"], "nozzle"));
          if (!z) throw std::runtime_error("no such nozzle");
          if (!req["script"].isArray()) throw std::runtime_error("script must be a list");
          for (const auto& v : req["script"]) {
            if (!v.isBool()) throw std::runtime_error("script entries must be true or false");
            script.push_back(v.asBool());
          }
        }
        c.supply = req.get("on", true).asBool();
        if (z) z->script = std::move(script);
        c.update_nozzles(now);
      } else if (op == "world") {
        const Json::Value& path = req["path"];
        if (path.isNull())
          c.world.reset();
        else if (path.isString())
          c.world = std::make_unique<simworld::world>(path.asString());
        else
          throw std::runtime_error("path must be a file name or null");
        c.publish_world(now);
      } else if (op == "chip" || op == "nozzle") {
        nozzle_t* z = c.find_nozzle(c.as_int(req["nozzle"], "nozzle"));
        if (!z) throw std::runtime_error("no such nozzle");
        if (op == "chip") {
          z->chip_under = req.get("on", true).asBool();
          c.update_nozzles(now);
        } else {
          answer["holds"] = z->holds;
          answer["chip_under"] = z->chip_under;
          answer["released"] = z->released;
        }
      } else {
        throw std::runtime_error("unknown op: " + op);
      }
    } catch (const std::exception& e) {
      answer = Json::Value(Json::objectValue);
      answer["ok"] = false;
      answer["error"] = e.what();
    }
  }
  // The card's interrupt: called outside the lock, since the handler may call the card.
  for (auto h : to_call) h();
  std::string text;
  reply_with(answer, text);
  if (journal && answer["ok"].asBool()) text = R"({"journal":)" + *journal + "," + text.substr(1);
  if (reply && size > 0) {
    size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
    std::memcpy(reply, text.data(), n);
    reply[n] = 0;
  }
  return static_cast<int32_t>(text.size());
}

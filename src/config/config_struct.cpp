// The four structured configuration values: motion-card limits, clamp PLC commands,
// camera gains per vision scenario and the status code map.
#include <algorithm>

#include <fmt/format.h>

#include "config/config.h"
#include "config/config_yaml.h"
#include "core/botex.h"
#include "core/debug.h"
#include "core/machine_id.h"
#include "core/machine_models.h"

namespace {

// Both the default builder and the YAML reader loop to this bound, so the two tables keep the same
// length and defaults[axis] stays in range.
constexpr int limit_axes = 8;

// Indexed by axis number. It stays empty until comizoa_init_limit runs, and until then the ignore
// check answers false and the JSON form is an empty array.
std::vector<comizoa_limit_t> g_limits;

// Built-in commands, used as they stand when the file has no clamp_plc_cmd section. The reader
// loops over these names, so the file can replace a pair but cannot add a clamp.
conf_clamp_cmds_t g_clamp_cmds = {
    {"Clamp_A1", {"%01#WCSY00001**\r", "%01#WCSY00000**\r"}},
    {"Clamp_A2", {"%01#WCSY00011**\r", "%01#WCSY00010**\r"}},
    {"Clamp_B1", {"%01#WCSY00021**\r", "%01#WCSY00020**\r"}},
    {"Clamp_B2", {"%01#WCSY00031**\r", "%01#WCSY00030**\r"}},
    {"Clamp_C1", {"%01#WCSY00041**\r", "%01#WCSY00040**\r"}},
    {"Clamp_C2", {"%01#WCSY00051**\r", "%01#WCSY00050**\r"}},
    {"Clamp_D1", {"%01#WCSY00061**\r", "%01#WCSY00060**\r"}},
    {"Clamp_D2", {"%01#WCSY00071**\r", "%01#WCSY00070**\r"}},
};

// The file only updates scenarios this map already holds.
std::map<std::string, double> g_gains = {
    {"socket_cell", 12.0}, {"footprint", 12.0},  {"output_cell", 12.0}, {"input_cell", 12.0},
    {"identity", 12.0},    {"ng_corner", 6.0},   {"rally_point", 6.0},  {"ref_point", 6.0},
    {"bare_nozzle", 12.0}, {"cpk_mark", 12.0},
};

// Has no built-in entries: a lookup finds nothing until status_code_map_init has read a section.
std::map<std::string, std::string> g_status_codes;

struct axis_default {
  int32_t veloc;
  int32_t accel;  // also the deceleration
};

// Axes 0 and 1 differ by model (its catalogue row); axis 2 and the rotation axes 3 to 7 are the
// same everywhere. A code that no model has takes the limits most models have.
std::pair<axis_default, axis_default> model_xy_limits(int code) {
  const model_row* row = model_row_of(code);
  if (!row) return {{400000, 2500000}, {500000, 3500000}};
  return {{row->x_limit.velocity, row->x_limit.acceleration}, {row->y_limit.velocity, row->y_limit.acceleration}};
}

}  // namespace

// Gives a full row for each axis, with empty ignore lists. For a code without a model, axis 0
// becomes {400000, 2500000, 2500000}, axis 1 {500000, 3500000, 3500000}, axis 2 {500000, 5000000,
// 5000000} and axes 3 to 7 {20000, 200000, 200000}.
std::vector<comizoa_limit_t> conf_comizoa_default_limits(int machine_code) {
  const auto [x, y] = model_xy_limits(machine_code);
  std::vector<comizoa_limit_t> out(limit_axes);
  for (int axis = 0; axis < limit_axes; ++axis) {
    axis_default d = axis == 0 ? x : axis == 1 ? y : axis == 2 ? axis_default{500000, 5000000}
                                                                : axis_default{20000, 200000};
    out[axis] = {d.veloc, d.accel, d.accel, {}};
  }
  return out;
}

const std::vector<comizoa_limit_t>& conf_comizoa_limits() { return g_limits; }

bool conf_comizoa_limit_ignored(int axis, int32_t code) {
  // An axis outside the table, such as -1 or 8, ignores nothing; the cast keeps the comparison
  // signed.
  if (axis < 0 || axis >= static_cast<int>(g_limits.size())) return false;
  const auto& list = g_limits[axis].ignore;
  return std::find(list.begin(), list.end(), code) != list.end();
}

// These three return references to the live tables, so a caller that keeps one sees what a later
// init writes.
const conf_clamp_cmds_t& conf_clamp_plc_cmds() { return g_clamp_cmds; }
const std::map<std::string, double>& conf_mercurius_gains() { return g_gains; }
const std::map<std::string, std::string>& conf_status_code_map() { return g_status_codes; }

// ---- Readers ----

int32_t conf_yaml_int_or(const YAML::Node& node, const std::string& key, int32_t fallback) {
  // Indexing an undefined node would throw in yaml-cpp, so a missing parent block has to be caught
  // before the lookup.
  if (!node.IsDefined()) return fallback;
  const YAML::Node child = node[key];
  // A key with no value is defined but null, not scalar, so it takes the fallback too. A scalar
  // that is not an int32_t gets past this test and makes as() throw.
  if (!child.IsDefined() || !child.IsScalar()) return fallback;
  return child.as<int32_t>();
}

std::vector<int32_t> conf_comizoa_read_ignore(const YAML::Node& block) {
  std::vector<int32_t> out;
  if (!block.IsDefined()) return out;
  const YAML::Node list = block["IGNORE"];
  if (!list.IsDefined()) return out;
  // A null or scalar IGNORE has size 0 and gives an empty list; an entry that is not an integer
  // throws.
  for (std::size_t i = 0; i < list.size(); ++i) out.push_back(list[i].as<int32_t>());
  return out;
}

// Each limit falls back on its own. With defaults 500000/5000000/5000000, a block AXIS_2 holding
// only VELOC_LIMIT: 300000 gives 300000/5000000/5000000, and a missing block gives the defaults
// unchanged.
comizoa_limit_t conf_comizoa_read_axis(const YAML::Node& root, int axis, int32_t veloc, int32_t accel,
                                       int32_t decel) {
  const YAML::Node block = root[fmt::format("AXIS_{}", axis)];
  comizoa_limit_t out;
  out.veloc_limit = conf_yaml_int_or(block, "VELOC_LIMIT", veloc);
  out.accel_limit = conf_yaml_int_or(block, "ACCEL_LIMIT", accel);
  out.decel_limit = conf_yaml_int_or(block, "DECEL_LIMIT", decel);
  out.ignore = conf_comizoa_read_ignore(block);
  return out;
}

// Expects the AXIS_n blocks at the top level of root. Every axis is assigned anew, so values from
// an earlier load do not survive, ignore lists included.
void comizoa_init_limit(const YAML::Node& root) {
  scope_tracer tracer("comizoa_init_limit");
  g_limits.resize(limit_axes);
  const std::vector<comizoa_limit_t> defaults = conf_comizoa_default_limits(machine_code());
  for (int axis = 0; axis < limit_axes; ++axis) {
    const comizoa_limit_t& d = defaults[axis];
    g_limits[axis] = conf_comizoa_read_axis(root, axis, d.veloc_limit, d.accel_limit, d.decel_limit);
  }
}

void mercurius_init_gain(const YAML::Node& root) {
  scope_tracer tracer("mercurius_init_gain");
  // The file must spell the key exactly like this; under another spelling the section counts as
  // absent and the built-in gains stay.
  const YAML::Node node = root["mercurius_senario_gain"];
  if (!node.IsDefined()) return;
  for (auto& [name, gain] : g_gains) {
    const YAML::Node value = node[name];
    // A scenario the section leaves out keeps its present gain, while a value that is not a number
    // throws.
    if (value.IsDefined()) gain = value.as<double>();
  }
}

void clamp_plc_cmd_init(const YAML::Node& root) {
  scope_tracer tracer("clamp_plc_cmd_init");
  const YAML::Node node = root["clamp_plc_cmd"];
  if (!node.IsDefined()) return;
  for (auto& [name, cmds] : g_clamp_cmds) {
    // Once the section exists it must name every clamp in the table: a missing name gives an
    // invalid node, and as() throws on it instead of keeping the built-in pair.
    const auto list = node[name].as<std::vector<std::string>>();
    if (list.size() != 2) {
      Json::Value payload;
      payload["info"] = fmt::format("clamp_plc_cmd: {}; size != 2", name);
      BOTEX_THROW(BE_GENERIC, payload);
    }
    // First the command that switches the clamp on, then the one that switches it off.
    cmds = {list[0], list[1]};
  }
}

// Merges the section into the map: a code already present is overwritten, and codes the section
// does not name stay.
void status_code_map_init(const YAML::Node& root) {
  scope_tracer tracer("status_code_map_init");
  const YAML::Node node = root["status_code_map"];
  if (!node.IsDefined()) return;
  if (!node.IsMap()) {
    BOTEX_THROW(BE_GENERIC, botex_info_json("Node status_code_map is not map."));
  }
  for (const auto& pair : node) {
    // Keys are taken as text, so a code written 007 is stored as "007" and not as 7.
    const auto key = pair.first.as<std::string>();
    const auto value = pair.second.as<std::string>();
    BOT_LOG(trace) << "status code" << key << " - " << value;
    g_status_codes[key] = value;
  }
}

// ---- JSON and YAML forms ----

Json::Value conf_comizoa_limit_json() {
  Json::Value out(Json::arrayValue);
  for (const auto& limit : g_limits) {
    Json::Value axis;
    axis["limit"].append(limit.veloc_limit);
    axis["limit"].append(limit.accel_limit);
    axis["limit"].append(limit.decel_limit);
    Json::Value ignore;  // an empty list stays null
    for (int32_t code : limit.ignore) ignore.append(code);
    axis["ignore"] = ignore;
    out.append(axis);
  }
  return out;
}

// Writes the keys that conf_comizoa_read_axis reads, except IGNORE: text from here read back gives
// the same limits with empty ignore lists.
std::string conf_comizoa_limit_yaml() {
  YAML::Emitter out;
  out << YAML::BeginMap;
  for (std::size_t axis = 0; axis < g_limits.size(); ++axis) {
    out << YAML::Key << fmt::format("AXIS_{}", axis) << YAML::Value << YAML::BeginMap;
    out << YAML::Key << "VELOC_LIMIT" << YAML::Value << g_limits[axis].veloc_limit;
    out << YAML::Key << "ACCEL_LIMIT" << YAML::Value << g_limits[axis].accel_limit;
    out << YAML::Key << "DECEL_LIMIT" << YAML::Value << g_limits[axis].decel_limit;
    out << YAML::EndMap;
  }
  out << YAML::EndMap;
  // The emitter owns this buffer; the conversion to std::string copies it before the emitter is
  // destroyed.
  return out.c_str();
}

// Joins each pair as "on, off" in one string, with the trailing carriage returns of the commands
// kept.
Json::Value conf_clamp_plc_cmds_json() {
  Json::Value out;
  for (const auto& [name, cmds] : g_clamp_cmds) out[name] = cmds.first + ", " + cmds.second;
  return out;
}

Json::Value conf_mercurius_gain_json() {
  Json::Value out;
  for (const auto& [name, gain] : g_gains) out[name] = gain;
  return out;
}

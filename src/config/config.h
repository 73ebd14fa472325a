#pragma once
// The machine configuration: one record of plain keys (config_keys.inc is the catalogue),
// filled once at boot from the model's defaults, the YAML file and the environment, plus four
// structured tables read from the file alone. Everything is read-only after the boot.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <json/value.h>

// Field types by key kind: both integer kinds are 32-bit.
using conf_long_t = int32_t;
using conf_int_t = int32_t;
using conf_strings_t = std::vector<std::string>;
#define CONF_CTYPE_LONG conf_long_t
#define CONF_CTYPE_INT conf_int_t
#define CONF_CTYPE_DOUBLE double
#define CONF_CTYPE_BOOL bool
#define CONF_CTYPE_STRING std::string
#define CONF_CTYPE_STRINGS conf_strings_t

struct machine_conf_t {
#define CONF_KEY(kind, name, def, ui) CONF_CTYPE_##kind name{};
#include "config/config_keys.inc"
};

// The one record the machine logic reads; written only by the boot's load.
extern machine_conf_t machine_conf;

// One accessor per key: conf_<key>() returns a copy of the loaded value.
#define CONF_KEY(kind, name, def, ui) CONF_CTYPE_##kind conf_##name();
#include "config/config_keys.inc"

// The simulated motion card is chosen by the exact word "fake".
bool conf_comizoa_fake();

// ---- The key catalogue, for code generated from it (snapshot, scripts, user interface) ----
enum class conf_kind { long_key, int_key, double_key, bool_key, string_key, strings_key };

struct conf_key_info {
  const char* name;
  conf_kind kind;
};

// Every plain key in record order.
const std::vector<conf_key_info>& conf_keys();
// The key of that exact name, or nullptr.
const conf_key_info* conf_key_find(std::string_view name);
const char* conf_kind_name(conf_kind kind);  // "long", "int", "double", "bool", "string", "string list"
// The key's value in the record as JSON (integer, real, bool, string, array of strings;
// an empty list is null), or null for an unknown key.
Json::Value conf_value_json(const machine_conf_t& conf, std::string_view name);
Json::Value conf_value_json(std::string_view name);
// The key's value as text: numbers in decimal, flags as true/false, a list joined by ';'
// (the environment's form). Empty for an unknown key.
std::string conf_value_text(const machine_conf_t& conf, std::string_view name);
std::string conf_value_text(std::string_view name);

// ---- Defaults, file and load ----
// The eleven built-in records by machine code.
std::map<int, machine_conf_t> conf_set_defaults();
boost::filesystem::path conf_file_path();  // <work>/machine<suffix>.yaml
boost::filesystem::path conf_dir();        // <work>
// The commented template for the running model (block A only for models with the small NG tray).
std::string conf_default_file_text(int machine_code);
void conf_write_default_file();
void conf_load_file();
void conf_init();

// Environment layer, one reader per key kind; `fallback` when the variable is unset.
template <typename T>
T conf_from_env(const std::string& key, const T& fallback);

// The whole configuration as one JSON object (plain keys and the four structured values).
Json::Value conf_to_json();

// ---- Structured values ----
struct comizoa_limit_t {
  int32_t veloc_limit = 0;
  int32_t accel_limit = 0;
  int32_t decel_limit = 0;
  std::vector<int32_t> ignore;  // card error codes a Z move of this axis tolerates
};

// Eight entries (axes 0 to 7) once the configuration is loaded.
const std::vector<comizoa_limit_t>& conf_comizoa_limits();
// True when the code is in the axis's ignore list; false for an axis outside the table.
bool conf_comizoa_limit_ignored(int axis, int32_t code);
// The built-in limits of a machine code (eight entries, empty ignore lists).
std::vector<comizoa_limit_t> conf_comizoa_default_limits(int machine_code);
Json::Value conf_comizoa_limit_json();
// The limit table as the YAML the file accepts (AXIS_<n> maps, ignore lists left out).
std::string conf_comizoa_limit_yaml();

// Clamp name -> (command that switches it on, command that switches it off).
using conf_clamp_cmds_t = std::map<std::string, std::pair<std::string, std::string>>;
const conf_clamp_cmds_t& conf_clamp_plc_cmds();
Json::Value conf_clamp_plc_cmds_json();  // name -> "on, off"

// Vision scenario -> camera gain.
const std::map<std::string, double>& conf_mercurius_gains();
Json::Value conf_mercurius_gain_json();

const std::map<std::string, std::string>& conf_status_code_map();

/*
 * Turns the key catalogue into code and gives access to the configuration record by key name.
 * Including the catalogue under different CONF_KEY definitions produces the accessors and a table
 * that pairs each key's name and kind with a pointer to its record member. The JSON, text and set
 * functions find the entry by name, then visit that pointer, so the field's type picks the
 * conversion. conf_to_json joins the plain keys with the structured tables.
 */
#include "config/config.h"

#include <stdexcept>

#include <fmt/format.h>

#include "config/config_internal.h"

machine_conf_t machine_conf;

#define CONF_KEY(kind, name, def, ui) \
  CONF_CTYPE_##kind conf_##name() { return machine_conf.name; }
#include "config/config_keys.inc"

// The comparison is case-sensitive and trims nothing: "Fake" gives false.
bool conf_comizoa_fake() { return machine_conf.comizoa_mounted == "fake"; }

namespace {

// CONF_KEY pastes the catalogue's kind onto this prefix, so a new kind needs a constant here and a
// CONF_CTYPE_ macro in the header, or the build fails.
constexpr conf_kind kind_of_LONG = conf_kind::long_key;
constexpr conf_kind kind_of_INT = conf_kind::int_key;
constexpr conf_kind kind_of_DOUBLE = conf_kind::double_key;
constexpr conf_kind kind_of_BOOL = conf_kind::bool_key;
constexpr conf_kind kind_of_STRING = conf_kind::string_key;
constexpr conf_kind kind_of_STRINGS = conf_kind::strings_key;

// Built on first use, so other sources' static initialisers may already walk the keys.
const std::vector<conf_key_entry>& entries() {
  // LONG and INT keys hold the same member pointer type, so only info.kind tells them apart.
  static const std::vector<conf_key_entry> table = {
#define CONF_KEY(kind, name, def, ui) {{#name, kind_of_##kind}, conf_member(&machine_conf_t::name)},
#include "config/config_keys.inc"
  };
  return table;
}

// Merges the lambdas into one visitor. std::visit needs a result for each alternative, so a new
// field type in conf_member will not compile until the visitors below handle it.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

// Shortest decimal form that reads back as the same double: 0.1 gives "0.1", where std::to_string
// would give "0.100000".
std::string double_text(double v) { return fmt::format("{}", v); }

}  // namespace

const std::vector<conf_key_entry>& conf_key_entries() { return entries(); }

// The pointer leads into the static table, which does not change once built, so callers may keep
// it.
const conf_key_entry* conf_key_entry_find(std::string_view name) {
  for (const auto& e : entries())
    if (name == e.info.name) return &e;
  return nullptr;
}

const std::vector<conf_key_info>& conf_keys() {
  static const std::vector<conf_key_info> infos = [] {
    std::vector<conf_key_info> out;
    for (const auto& e : entries()) out.push_back(e.info);
    return out;
  }();
  return infos;
}

// Points into the entry table, not into the list conf_keys() returns, so compare keys by name and
// not by address.
const conf_key_info* conf_key_find(std::string_view name) {
  const conf_key_entry* e = conf_key_entry_find(name);
  return e ? &e->info : nullptr;
}

const char* conf_kind_name(conf_kind kind) {
  switch (kind) {
    case conf_kind::long_key: return "long";
    case conf_kind::int_key: return "int";
    case conf_kind::double_key: return "double";
    case conf_kind::bool_key: return "bool";
    case conf_kind::string_key: return "string";
    case conf_kind::strings_key: return "string list";
  }
  // Reached only by a value outside the enumeration; without a default case the compiler can warn
  // about a kind left out above.
  return "";
}

Json::Value conf_value_json(const machine_conf_t& conf, std::string_view name) {
  const conf_key_entry* e = conf_key_entry_find(name);
  // An unknown key and an empty list both come back null; conf_key_find tells them apart.
  if (!e) return Json::Value();
  return std::visit(overloaded{
                        [&](int32_t machine_conf_t::*m) { return Json::Value(conf.*m); },
                        [&](double machine_conf_t::*m) { return Json::Value(conf.*m); },
                        [&](bool machine_conf_t::*m) { return Json::Value(conf.*m); },
                        [&](std::string machine_conf_t::*m) { return Json::Value(conf.*m); },
                        [&](conf_strings_t machine_conf_t::*m) {
                          // An empty list stays null, as the snapshot shows it.
                          Json::Value list;
                          // The first append turns the null value into an array.
                          for (const auto& s : conf.*m) list.append(s);
                          return list;
                        },
                    },
                    e->member);
}

Json::Value conf_value_json(std::string_view name) { return conf_value_json(machine_conf, name); }

std::string conf_value_text(const machine_conf_t& conf, std::string_view name) {
  const conf_key_entry* e = conf_key_entry_find(name);
  if (!e) return std::string();
  return std::visit(overloaded{
                        [&](int32_t machine_conf_t::*m) { return std::to_string(conf.*m); },
                        [&](double machine_conf_t::*m) { return double_text(conf.*m); },
                        [&](bool machine_conf_t::*m) { return std::string(conf.*m ? "true" : "false"); },
                        [&](std::string machine_conf_t::*m) { return conf.*m; },
                        [&](conf_strings_t machine_conf_t::*m) {
                          std::string out;
                          for (std::size_t i = 0; i < (conf.*m).size(); ++i) {
                            // The separator goes before each element but the first: a, b gives
                            // "a;b".
                            if (i) out += ';';
                            out += (conf.*m)[i];
                          }
                          return out;
                        },
                    },
                    e->member);
}

std::string conf_value_text(std::string_view name) { return conf_value_text(machine_conf, name); }

void conf_set_builtin(machine_conf_t& conf, std::string_view name, const std::string& text) {
  const conf_key_entry* e = conf_key_entry_find(name);
  // Names come from the built-in tables, so an unknown one is a programming error and not bad user
  // input.
  if (!e) throw std::logic_error(fmt::format("unknown configuration key {}", name));
  std::visit(overloaded{
                 [&](int32_t machine_conf_t::*m) { conf.*m = std::stoi(text); },
                 [&](double machine_conf_t::*m) { conf.*m = std::stod(text); },
                 [&](bool machine_conf_t::*m) { conf.*m = text == "true"; },
                 [&](std::string machine_conf_t::*m) { conf.*m = text; },
                 [&](conf_strings_t machine_conf_t::*m) {
                   conf_strings_t list;
                   std::size_t start = 0;
                   // "a;;b" finds ';' at 1 and 2 and pushes "a" and an empty piece; the tail "b"
                   // follows after the loop, three elements in all.
                   for (std::size_t pos; (pos = text.find(';', start)) != std::string::npos; start = pos + 1)
                     list.push_back(text.substr(start, pos - start));
                   list.push_back(text.substr(start));
                   conf.*m = list;
                 },
             },
             e->member);
}

Json::Value conf_to_json() {
  Json::Value root;
  for (const auto& e : entries()) root[e.info.name] = conf_value_json(machine_conf, e.info.name);
  // Assigned after the plain keys, so a plain key with one of these names would be replaced.
  root["axis"] = conf_comizoa_limit_json();
  Json::Value vision;
  // With no gains the value stays null instead of becoming an empty object; the status codes below
  // behave the same way.
  for (const auto& [name, gain] : conf_mercurius_gains()) vision[name] = Json::Value(gain);
  root["vision"] = vision;
  root["clamp_plc_cmds"] = conf_clamp_plc_cmds_json();
  Json::Value codes;
  for (const auto& [code, text] : conf_status_code_map()) codes[code] = text;
  root["status_code_map"] = codes;
  return root;
}

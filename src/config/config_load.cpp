// The configuration file: template, path and the three-layer load
// (model default, then the file, then an environment variable of the key's name).
#include <cstdlib>
#include <fstream>
#include <locale>
#include <sstream>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>
#include <fmt/format.h>

#include "config/config.h"
#include "config/config_internal.h"
#include "config/config_yaml.h"
#include "core/debug.h"
#include "core/machine_id.h"
#include "core/machine_models.h"
#include "core/paths.h"

namespace fs = boost::filesystem;

namespace {

// Only the models with the small NG tray get its place and size in a new file.
const char* const template_block_a =
    "# unit: mm\n"
    "ng_tray_ord : \"-30 0 0\"\n"
    "\n"
    "# unit: mm\n"
    "ng_tray_size : \"10 220\"\n"
    "\n";

const char* const template_block_b =
    "# options: ele, air, remote\n"
    "# ele -> electricity\n"
    "# air\n"
    "# remote\n"
    "#\n"
    "# reelin_if : ele\n"
    "\n"
    "# options: io, air, remote\n"
    "# io\n"
    "# air\n"
    "# remote\n"
    "#\n"
    "# reelout_if : io\n"
    "\n"
    "#\n"
    "# fp0r\n"
    "#\n"
    "# fp0r_port : com1\n"
    "\n"
    "#\n"
    "# carried camera serial number\n"
    "#\n"
    "camera_carried_sn : \"ED0123456789\"\n"
    "\n"
    "#\n"
    "# debug\n"
    "#\n"
    "# logger_severity : 3\n"
    "\n"
    "#\n"
    "# options: none, interest, all\n"
    "# \n"
    "# cv_save: none\n"
    "\n"
    "# automatic_use_checkpoint: false\n"
    "# automatic_use_auto_probe: false\n"
    "# automatic_probe_effective_time: 900\n"
    "\n";

// The first top-level entry whose key is exactly `key`; an undefined node when none is.
YAML::Node find_top_level(const YAML::Node& root, const std::string& key) {
  if (root.IsScalar()) return root[key];  // raises the library's subscript error
  if (!root.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
  for (const auto& entry : root)
    if (entry.first.IsScalar() && entry.first.Scalar() == key) return entry.second;
  return YAML::Node(YAML::NodeType::Undefined);
}

// The parser names a bad directive's text whole ("bad YAML version: 1.999..."), as long as the
// file has it: its message is quoted as a record quotes outside text, so the box, the record and
// the start-up status stay small; the position and the exception's kind stay.
YAML::Node load_yaml_file(const fs::path& file) {
  try {
    return YAML::LoadFile(file.string());
  } catch (const YAML::ParserException& e) {
    throw YAML::ParserException(e.mark, log_quote_text(e.msg));
  }
}

std::istringstream classic_stream(const std::string& text) {
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  in >> std::boolalpha;
  return in;
}

}  // namespace

template <typename T>
T conf_from_yaml(const YAML::Node& root, const std::string& key, const T& fallback) {
  const YAML::Node value = find_top_level(root, key);
  if (!value.IsDefined()) return fallback;
  BOT_LOG(trace) << "YAML: " << key << " = " << log_quote(YAML::Dump(value));
  return value.as<T>();
}

template int32_t conf_from_yaml<int32_t>(const YAML::Node&, const std::string&, const int32_t&);
template double conf_from_yaml<double>(const YAML::Node&, const std::string&, const double&);
template bool conf_from_yaml<bool>(const YAML::Node&, const std::string&, const bool&);
template std::string conf_from_yaml<std::string>(const YAML::Node&, const std::string&, const std::string&);
template conf_strings_t conf_from_yaml<conf_strings_t>(const YAML::Node&, const std::string&,
                                                       const conf_strings_t&);

template <typename T>
T conf_from_env(const std::string& key, const T& fallback) {
  const char* raw = std::getenv(key.c_str());
  if (!raw) return fallback;
  const std::string text(raw);
  BOT_LOG(trace) << "ENV: " << key << " = " << log_quote(text);
  if constexpr (std::is_same_v<T, conf_strings_t>) {
    // Every ';' splits, empty pieces kept: "a;;b" is three arguments.
    conf_strings_t list;
    std::size_t start = 0;
    for (std::size_t pos; (pos = text.find(';', start)) != std::string::npos; start = pos + 1)
      list.push_back(text.substr(start, pos - start));
    list.push_back(text.substr(start));
    return list;
  } else if constexpr (std::is_same_v<T, bool>) {
    // Only the words true and false count; anything else keeps the layer below.
    auto in = classic_stream(text);
    bool value = false;
    if (in >> value) return value;
    return fallback;
  } else if constexpr (std::is_same_v<T, std::string>) {
    auto in = classic_stream(text);
    std::string word;
    in >> word;
    return word;
  } else {
    // A number read as far as it goes: "12abc" is 12, "abc" is 0.
    auto in = classic_stream(text);
    T value{};
    in >> value;
    return value;
  }
}

template int32_t conf_from_env<int32_t>(const std::string&, const int32_t&);
template double conf_from_env<double>(const std::string&, const double&);
template bool conf_from_env<bool>(const std::string&, const bool&);
template std::string conf_from_env<std::string>(const std::string&, const std::string&);
template conf_strings_t conf_from_env<conf_strings_t>(const std::string&, const conf_strings_t&);

fs::path conf_dir() { return path_work(); }

fs::path conf_file_path() { return path_work() / ("machine" + machine_code_s() + ".yaml"); }

std::string conf_default_file_text(int code) {
  std::string text;
  const model_row* model = model_row_of(code);
  if (model && model->small_ng_tray) text += template_block_a;
  text += template_block_b;
  return text;
}

void conf_write_default_file() {
  boost::system::error_code ec;
  fs::create_directories(path_work(), ec);
  if (ec) throw std::runtime_error("I cannot create this basic path: " + conf_dir().string());
  const std::string text = conf_default_file_text(machine_code());
  const fs::path file = conf_file_path();
  if (fs::exists(file)) return;  // never merged into an existing file, even a broken one
  std::ofstream out(file.string(), std::ios::out | std::ios::binary);
  if (!out) return;
  out << text;
}

void conf_load_file() {
  const fs::path file = conf_file_path();
  std::map<int, machine_conf_t> defaults = conf_set_defaults();
  if (!fs::exists(file)) throw std::runtime_error("YAML NOT FOUND.");
  const YAML::Node root = load_yaml_file(file);
  auto it = defaults.find(machine_code());
  if (it == defaults.end()) throw std::runtime_error("CODE NOT FOUND.");
  machine_conf = it->second;

  for (const auto& entry : conf_key_entries()) {
    const std::string key = entry.info.name;
    std::visit(
        [&](auto member) {
          using T = std::remove_reference_t<decltype(machine_conf.*member)>;
          const T from_file = conf_from_yaml<T>(root, key, machine_conf.*member);
          machine_conf.*member = conf_from_env<T>(key, from_file);
        },
        entry.member);
  }

  comizoa_init_limit(root);
  mercurius_init_gain(root);
  clamp_plc_cmd_init(root);
  status_code_map_init(root);
}

void conf_init() {
  conf_write_default_file();
  conf_load_file();
}

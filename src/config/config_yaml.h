#pragma once
// The YAML side of the configuration load: readers of the parsed file. Kept out of
// config.h so that only the loader and its tests see yaml-cpp.
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "config/config.h"

// The value of a top-level key (the first entry whose key matches byte for byte),
// converted to T, or `fallback` when the file has no such key.
template <typename T>
T conf_from_yaml(const YAML::Node& root, const std::string& key, const T& fallback);

// The four structured readers, run in this order after the plain keys.
void comizoa_init_limit(const YAML::Node& root);
void mercurius_init_gain(const YAML::Node& root);
void clamp_plc_cmd_init(const YAML::Node& root);
void status_code_map_init(const YAML::Node& root);

comizoa_limit_t conf_comizoa_read_axis(const YAML::Node& root, int axis, int32_t veloc, int32_t accel,
                                       int32_t decel);
int32_t conf_yaml_int_or(const YAML::Node& node, const std::string& key, int32_t fallback);
std::vector<int32_t> conf_comizoa_read_ignore(const YAML::Node& block);

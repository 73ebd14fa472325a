#pragma once
// The key catalogue with its record members, shared by the configuration's own sources.
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.h"

using conf_member = std::variant<int32_t machine_conf_t::*, double machine_conf_t::*, bool machine_conf_t::*,
                                 std::string machine_conf_t::*, conf_strings_t machine_conf_t::*>;

struct conf_key_entry {
  conf_key_info info;
  conf_member member;
};

// Record order.
const std::vector<conf_key_entry>& conf_key_entries();
const conf_key_entry* conf_key_entry_find(std::string_view name);

// Sets a key of a record from a built-in text (decimal numbers, "true"/"false", a list
// joined by ';'). Used for the per-model default tables; an unknown key or bad text throws.
void conf_set_builtin(machine_conf_t& conf, std::string_view name, const std::string& text);

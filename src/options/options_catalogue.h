#pragma once
// The option catalogue as a table, for code that works on options by name (JSON
// snapshots, HTTP routes, script bindings, the user interface object).
#include <string>
#include <string_view>
#include <vector>

enum option_id : int {
#define OPT(name, ...) OPT_ID_##name,
#include "options/options_catalogue.inc"
#undef OPT
  OPT_COUNT
};

enum class option_type { boolean, integer, real, text, profile };
enum class option_scope { machine, layout, mode };
enum class option_bounds { none, range, at_least, range_named };

struct option_desc {
  const char* name;
  option_type type;
  option_scope scope;
  option_bounds bounds;
  double low;
  double high;
  bool has_get;
  bool has_set_s;  // also: served over HTTP and to scripts
  bool has_reset;  // also: a property of the user interface object
  int snapshot;    // position in the JSON snapshot, -1 when not in it
  int apply;       // position in the order of application, -1 when not applied
  int route;       // line in the option route list, -1 when not served (no text setter)
  std::string (*get_s)();
  // Converts the text by the option's type and hands it to the typed setter; unlike the
  // text setter it does not skip the empty text. Present for every option.
  void (*set_value_s)(const std::string&);
  void (*set_s)(const std::string&);  // null when the option has no text setter
  void (*reset)();                    // null when the option has no reset
};

extern const option_desc options_table[OPT_COUNT];

// The option of that exact name, or nullptr.
const option_desc* options_find(std::string_view name);
const std::vector<const option_desc*>& options_snapshot_order();
const std::vector<const option_desc*>& options_apply_order();
// The options served over HTTP, in the order of their lines in the option route list.
const std::vector<const option_desc*>& options_route_order();

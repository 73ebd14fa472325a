#pragma once
// Run-time options: named, typed values kept in the settings store, machine-wide or per
// machine layout, with bounds checked on every write and every read. The accessors are
// generated from the catalogue (options_catalogue.inc), per option <name>, as far as its
// row lists them:
//   T           options_get_<name>()                  typed getter (validates)
//   void        options_set_<name>(const T&)          typed setter (validates, stores, signals)
//   std::string options_get_<name>_s()                text getter
//   void        options_set_<name>_s(const std::string&)  text setter (empty text ignored,
//                                                      except by machine_io)
//   void        options_reset_<name>()                erases the stored value(s)
//   T           options_check_<name>(const T&)        validator
#include <cstdint>
#include <string>
#include <vector>

#include "core/utils.h"

#define OPT_CT_BOOL bool
#define OPT_CT_INT int32_t
#define OPT_CT_REAL double
#define OPT_CT_TEXT std::string
#define OPT_CT_PROFILE triplet_t

#define OPT_IF_0(...)
#define OPT_IF_1(...) __VA_ARGS__
#define OPT_V_NONE(...)
#define OPT_V_RANGE(...) __VA_ARGS__
#define OPT_V_MIN(...) __VA_ARGS__
#define OPT_V_RANGE_NAMED(...) __VA_ARGS__

#define OPT(name, type, scope, def, bounds, lo, hi, G, s, R, snapshot, apply, route, ui) \
  OPT_IF_##G(OPT_CT_##type options_get_##name();)                                     \
  void options_set_##name(const OPT_CT_##type& value);                                \
  std::string options_get_##name##_s();                                               \
  OPT_IF_##s(void options_set_##name##_s(const std::string& text);)                   \
  OPT_IF_##R(void options_reset_##name();)                                            \
  OPT_V_##bounds(OPT_CT_##type options_check_##name(const OPT_CT_##type& value);)
#include "options/options_catalogue.inc"
#undef OPT

// Model-dependent defaults, computed at every read from the machine code.
std::string options_default_io_model();
std::string options_default_ng_corner_ord();
std::string options_default_rally_point_ord();

// Per-layout settings: the layout-wide key "<name>&*" and the label key "<name>&<label>"
// (label = machine_io_label, read at every call; "&" is dropped from name and label).
// A row of the current label wins, else the layout-wide row, else the default.
int32_t options_io_get_int(const std::string& name, int32_t def);
double options_io_get_real(const std::string& name, double def);
std::string options_io_get_text(const std::string& name, const std::string& def);
// Writes the layout-wide key, then the label key.
void options_io_put_int(const std::string& name, int32_t value);
void options_io_put_real(const std::string& name, double value);
void options_io_put_text(const std::string& name, const std::string& value);
// Erases the layout-wide key and the label key; other labels keep their rows.
void options_io_erase_int(const std::string& name);
void options_io_erase_real(const std::string& name);
void options_io_erase_text(const std::string& name);
// The per-layout key of name under a label, "&" dropped from both parts.
std::string options_io_key(const std::string& name, const std::string& label);

// Parts joined with ".", every "." inside a part dropped.
std::string options_dot_key(const std::vector<std::string>& parts);

// The exposure time of a vision scenario ("socket_cell", "input_cell", "output_cell",
// "identity", "footprint", "ref_point", "bare_nozzle", "ng_corner", "rally_point",
// "cpk_mark"); any other name raises "No such scenario.".
int32_t options_vision_scenario_et(const std::string& scenario);

// The built-in configuration records, one per machine code.
#include <stdexcept>
#include <string>

#include "config/config.h"
#include "config/config_internal.h"
#include "core/machine_id.h"
#include "core/machine_models.h"
#include "core/paths.h"

namespace {

// base_record expands the catalogue in this file, so its default expressions can call these
// helpers for values known only at run time.
std::string conf_default_machine_name() { return machine_host_name(); }
std::string conf_default_addon_dir() { return (path_system() / "addon").string(); }
std::string conf_default_addon_exe() { return (path_system() / "addon" / "inner_addon.exe").string(); }

// The values every model shares.
machine_conf_t base_record() {
  machine_conf_t conf;
// The expansions in config.h and config.cpp drop the default; this one converts it to the field's
// type and stores it.
#define CONF_KEY(kind, name, def, ui) conf.name = CONF_CTYPE_##kind(def);
#include "config/config_keys.inc"
  return conf;
}

// Digital I/O by the column a model takes (model_row::io_defaults).
struct io_row {
  // Must be the exact name of a catalogue key: conf_set_builtin throws on an unknown one.
  const char* key;
  // Cells are matched by position, so the rows below must follow this order: in the first row the
  // 2 belongs to tq02. A cell left off the end of a row would silently become 0.
  int tq03, tq02, tq05, tq05e;
};
// Numbers may repeat within a column: under tq02, reelin1_ele_step_o and reelin1_air_step_o both
// hold 10. Nothing here checks for repeats.
const io_row io_rows[] = {
    {"nozzle1_clamp_o", -1, 2, -1, -1},
    {"nozzle1_clamp_sensor_i", -1, 1, -1, -1},
    {"nozzle1_air_sensor_i", 8, 0, 8, 8},
    {"nozzle2_air_sensor_i", 9, -1, 9, 9},
    {"nozzle3_air_sensor_i", 10, -1, 10, -1},
    {"nozzle4_air_sensor_i", 11, -1, 11, -1},
    {"nozzle1_cylinder_sensor_i", 12, -1, 12, 12},
    {"nozzle2_cylinder_sensor_i", 13, -1, 13, 13},
    {"nozzle3_cylinder_sensor_i", 14, -1, 14, -1},
    {"nozzle4_cylinder_sensor_i", 15, -1, 15, -1},
    {"nozzle1_cylinder_o", 16, -1, 16, 4},
    {"nozzle2_cylinder_o", 17, -1, 17, 5},
    {"nozzle3_cylinder_o", 18, -1, 18, -1},
    {"nozzle4_cylinder_o", 19, -1, 19, -1},
    {"nozzle1_puff_o", 4, 1, 4, 2},
    {"nozzle2_puff_o", 5, -1, 5, 3},
    {"nozzle3_puff_o", 6, -1, 6, -1},
    {"nozzle4_puff_o", 7, -1, 7, -1},
    {"nozzle1_suck_o", 0, 0, 0, 0},
    {"nozzle2_suck_o", 1, -1, 1, 1},
    {"nozzle3_suck_o", 2, -1, 2, -1},
    {"nozzle4_suck_o", 3, -1, 3, -1},
    {"door_sensor_i", 1, 10, 1, 1},
    {"air_sensor_i", 0, 11, 0, 0},
    {"alarm_red_o", 20, 3, 20, 20},
    {"alarm_yellow_o", 21, 4, 21, 21},
    {"alarm_green_o", 22, 5, 22, 22},
    {"alarm_buzz_o", 23, 6, 23, 23},
    {"automatictray_ready_i", 30, 4, 30, 30},
    {"automatictray_xchg_o", 31, 11, 31, 31},
    {"tapeout_io_step_o", 26, 9, 26, 26},
    {"tapeout_io_ready_i", 31, 2, 31, 31},
    {"tapeout_io_pwr_o", 10, 7, 10, 10},
    {"fixed_camera_light_o", 15, 14, 15, 15},
    {"carried_camera_light_o", 14, 12, 14, 14},
    {"tubeout_pwr_o", 8, -1, 8, 8},
    {"clamp_a1_clamp_o", -1, -1, -1, 6},
    {"clamp_a2_clamp_o", -1, -1, -1, 7},
    {"clamp_b1_clamp_o", -1, -1, -1, 16},
    {"clamp_b2_clamp_o", -1, -1, -1, 17},
    {"clamp_c1_clamp_o", -1, -1, -1, -1},
    {"clamp_c2_clamp_o", -1, -1, -1, -1},
    {"clamp_d1_clamp_o", -1, -1, -1, -1},
    {"clamp_d2_clamp_o", -1, -1, -1, -1},
    {"reelin1_ele_step_o", 13, 10, 13, 13},
    {"reelin2_ele_step_o", 12, -1, 12, 12},
    {"reelin1_air_step_o", 24, 10, 13, 24},
    {"reelin2_air_step_o", 25, -1, 12, 25},
};

// Head axis scales by the column a model takes (model_row::axis_defaults).
struct axis_row {
  const char* key;
  // Has a tq07 column that the I/O table lacks; a model names its column for each table
  // separately.
  int tq03, tq02, tq05, tq07, tq05e;
};
// The ppt rows are the same in every column; only the pitch rows differ between models.
const axis_row axis_rows[] = {
    {"head_axis_x_ppt", 10000, 10000, 10000, 10000, 10000},
    {"head_axis_y_ppt", 10000, 10000, 10000, 10000, 10000},
    {"head_axis_z_ppt", 10000, 10000, 10000, 10000, 10000},
    {"head_axis_r_ppt", 12800, 12800, 12800, 12800, 12800},
    {"head_axis_x_pitch", 20, 40, 40, 40, 40},
    {"head_axis_y_pitch", 20, 30, 40, 20, 40},
    {"head_axis_z_pitch", 10, 4, 10, 10, 10},
};

// Positions and heights by the column a model takes (model_row::position_defaults).
struct position_row {
  const char* key;
  // Text cells, because the rows mix coordinate triples such as "400 300 0" with single figures
  // such as "8.0". Each row must fill every column: a cell left out would be a null pointer, which
  // text_of cannot turn into a string.
  const char *tq03, *tq02, *tq02m, *c110, *c111, *tq05, *tq05e;
};
// tq02m differs from tq02 only in the NG tray's size and place, and c111 from c110 only in the
// tray's direction, so a change to a shared value has to be made in both columns.
const position_row position_rows[] = {
    {"dock_position", "0 0 0", "0 0 0", "0 0 0", "0 0 0", "0 0 0", "0 0 0", "0 0 0"},
    {"zero_position", "0 0 0", "0 0 0", "0 0 0", "0 0 0", "0 0 0", "0 0 0", "0 0 0"},
    {"maintenance_position", "400 300 0", "100 280 0", "100 280 0", "100 280 0", "100 280 0", "235 385 0",
     "200 300 0"},
    {"physical_limit", "1000 1000 50", "1000 1000 50", "1000 1000 50", "1000 1000 50", "1000 1000 50",
     "1000 1000 50", "1000 1000 50"},
    {"ng_tray_size", "52 128", "52 128", "10 200", "52 128", "52 128", "52 128", "52 128"},
    {"ng_tray_ord", "0 0 0", "0 0 0", "-30 10 0", "0 0 0", "0 0 0", "0 0 0", "0 0 0"},
    {"ng_tray_direction", "", "", "", "", "code/1", "", ""},
    {"norm_z", "0", "8.0", "8.0", "0", "0", "0", "0"},
};

// The two overloads let apply_rows treat number and text cells alike.
std::string text_of(int value) { return std::to_string(value); }
std::string text_of(const char* value) { return value; }

// Writes every row into every record; pick chooses the cell for the record's model. A key that
// appeared twice would keep the value written last.
template <class Row, class Pick>
void apply_rows(std::map<int, machine_conf_t>& records, const Row& rows, Pick pick) {
  for (auto& [code, conf] : records) {
    // Dereferenced without a check: the codes come from model_rows(), so model_row_of has to find
    // each code listed there.
    const model_row& model = *model_row_of(code);
    // For a model on the tq02 I/O column, the row nozzle1_clamp_o picks 2, becomes "2" and is
    // parsed back by the field's own type.
    for (const auto& row : rows) conf_set_builtin(conf, row.key, text_of(pick(row, model)));
  }
}

}  // namespace

// Builds the records of all models although a load uses just one, so a bad key or cell in any
// applied column makes conf_load_file throw on every machine. That happens before machine_conf is
// assigned, which leaves the record as it was.
std::map<int, machine_conf_t> conf_set_defaults() {
  const machine_conf_t base = base_record();
  std::map<int, machine_conf_t> records;
  // Each model starts from its own copy of the shared values; the tables then overwrite only the
  // keys they list.
  for (const model_row& model : model_rows()) records.emplace(model.code, base);

  // Each switch names every column of its table: a column added to a table's enumeration and not
  // here is a compiler warning, never a silent fallback to another model's values.
  apply_rows(records, io_rows, [](const io_row& r, const model_row& model) {
    switch (model.io_defaults) {
      case io_column::tq03: return r.tq03;
      case io_column::tq02: return r.tq02;
      case io_column::tq05: return r.tq05;
      case io_column::tq05e: return r.tq05e;
    }
    // Reached only when the model row holds a value outside the enumeration; stopping here keeps
    // the lambda from ending without a result.
    throw std::logic_error("no such I/O defaults column");
  });
  apply_rows(records, axis_rows, [](const axis_row& r, const model_row& model) {
    switch (model.axis_defaults) {
      case axis_column::tq03: return r.tq03;
      case axis_column::tq02: return r.tq02;
      case axis_column::tq05: return r.tq05;
      case axis_column::tq07: return r.tq07;
      case axis_column::tq05e: return r.tq05e;
    }
    throw std::logic_error("no such axis defaults column");
  });
  // Returns a const char*, so apply_rows takes the text overload of text_of, where the two tables
  // above use the integer one.
  apply_rows(records, position_rows, [](const position_row& r, const model_row& model) {
    switch (model.position_defaults) {
      case position_column::tq03: return r.tq03;
      case position_column::tq02: return r.tq02;
      case position_column::tq02m: return r.tq02m;
      case position_column::c110: return r.c110;
      case position_column::c111: return r.c111;
      case position_column::tq05: return r.tq05;
      case position_column::tq05e: return r.tq05e;
    }
    throw std::logic_error("no such position defaults column");
  });
  return records;
}

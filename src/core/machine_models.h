#pragma once
// The machine models: one row per machine code (machine_models.inc). It is the only place that
// knows which code is which model; every choice that differs by model reads the row of the
// machine's code instead of listing codes.
#include <array>
#include <span>

// The model line a machine belongs to.
enum class model_family { tq01, tq02, tq03, tq05, tq05e, tq07 };

// How the socket clamps of the programmer sites are switched: a text command through the PLC
// service, a one-byte relay code through the PLC link, an output of the motion card, or not at all.
enum class clamp_kind { none, plc_text, plc_relay, card_output };

// What tells that a nozzle is down: a clamp sensor (one-nozzle heads) or a cylinder sensor per nozzle.
enum class nozzle_sensor { clamp, cylinder };

// Which column of the configuration's built-in defaults (I/O channels, axis scales, positions) a
// model takes; several models share one column.
enum class defaults_column { tq02, tq02m, tq03, tq05, tq05e, tq07, c110, c111 };

// The programmer sites' socket positions seeded into a new settings database: S or M layouts,
// and the number of sites.
enum class socket_plan { s8, s4, m4, m6 };

// Which camera library drives the machine's vendor cameras: the HV library or the GX library.
enum class camera_family { hv, gx };

struct axis_limit {
  int velocity;
  int acceleration;  // also the deceleration
};

struct model_row {
  int code;                 // the machine code
  const char* designator;   // the executable's stem that selects the model; "" when none does
  const char* suffix;       // names the model's files in the work folder; "" when none
  const char* model;        // full model name; "" when none
  const char* display;      // display name
  const char* display_vtr;  // display name under distributor 5; nullptr: the display name
  model_family family;
  int nozzles;
  std::array<int, 4> nozzle_axes;  // the card axis that turns each nozzle; -1: none
  nozzle_sensor nozzle_down;
  clamp_kind clamps;
  int sites;                // programmer sites, A1 A2 B1 B2 C1 C2 D1 D2 taken in order
  socket_plan sockets;
  int seed_set;             // 1 or 2: the seeded head, tape, tube and tray positions
  const char* io_model;     // the default socket layout option
  const char* ng_corner;    // default of the NG tray corner option
  const char* rally_point;  // default of the rally point option
  defaults_column io_defaults;
  defaults_column axis_defaults;
  defaults_column position_defaults;
  bool small_ng_tray;       // a new configuration file gets the NG tray's place and size
  axis_limit x_limit;       // built-in limits of the card axes 0 and 1
  axis_limit y_limit;
  camera_family cameras;    // the camera back end bound when a camera is "usb"
  bool homes_r_axis;        // homing brings the rotation axis on card axis 3 home first
  bool nozzle_lock;         // one process-wide lock serialises the nozzles' shared rotation axis
  const char* template_scale;  // default millimetres per pixel of the templates, "x y"
  bool variant_build;       // the model variant's machine instance builds it; the base build makes
                            // it neither nozzles, clamps nor programmer devices
  bool ancillary_tray;      // an ancillary tray can stand beside the main tray
};

// The pick, place and probe sequences of the model variant's head: the first set belongs to one
// model alone, the second to every other model the variant builds; the base build has none.
enum class variant_sequences { none, first, second };
// The code of the one model that runs the variant's first set.
inline constexpr int variant_first_set_code = 110;
// The set the variant head runs for a machine code (none for a code the variant does not build).
variant_sequences variant_sequences_of(int code);

// Every row, in ascending code order.
std::span<const model_row> model_rows();
// The row of a machine code; nullptr for a code that no model has.
const model_row* model_row_of(int code);

// What the model variant's build makes for a model it builds: programmer devices for the first
// `sites` sites of the site order, and a fixed camera or none.
struct variant_parts {
  int sites;
  bool fixed_camera;
};
variant_parts variant_parts_of(const model_row& row);

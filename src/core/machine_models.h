#pragma once
// The machine models: one row per machine code (machine_models.inc). It is the only place that
// knows which code is which model; every choice that differs by model reads the row of the
// machine's code instead of listing codes.
#include <array>
#include <span>

// How the socket clamps of the programmer sites are switched: a text command through the PLC
// service, a one-byte relay code through the PLC link, an output of the motion card, or not at all.
enum class clamp_kind { none, plc_text, plc_relay, card_output };

// What tells that a nozzle is down: a clamp sensor (one-nozzle heads) or a cylinder sensor per nozzle.
enum class nozzle_sensor { clamp, cylinder };

// Which column of the configuration's built-in defaults a model takes, one enumeration per table
// so that a row can name only a column its table has; several models share one column.
enum class io_column { tq03, tq02, tq05, tq05e };                         // digital I/O channels
enum class axis_column { tq03, tq02, tq05, tq07, tq05e };                 // head axis scales
enum class position_column { tq03, tq02, tq02m, c110, c111, tq05, tq05e };  // positions and heights

// The programmer sites' socket positions seeded into a new settings database: S or M layouts,
// and the number of sites.
enum class socket_plan { s8, s4, m4, m6 };

// Which camera library drives the machine's vendor cameras: the HV library or the GX library.
enum class camera_family { hv, gx };

// The pick, place and probe sequences of the model variant's head: the first set belongs to one
// model alone, the second to every other model the variant builds; the base build has none.
enum class variant_sequences { none, first, second };

// Which nozzle the run's pick planners give a device socket first: the socket-name tables of the
// four-socket (S4/H4) layouts, the same tables with nozzle pairs whose partner must agree, the
// paired M4 table, the eight-socket M8 table, or simply the first free nozzle.
enum class nozzle_chooser { first_free, sh4, sh4_paired, m4_paired, m8 };

// Which multi-nozzle trip planner empties a device's sockets; none: single trips only.
enum class unload_planner { none, s4, m8 };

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
  bool any_default;         // the model a "tqany" stem takes when TQANY is unset or empty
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
  io_column io_defaults;
  axis_column axis_defaults;
  position_column position_defaults;
  bool small_ng_tray;       // a new configuration file gets the NG tray's place and size
  axis_limit x_limit;       // built-in limits of the card axes 0 and 1
  axis_limit y_limit;
  camera_family cameras;    // the camera back end bound when a camera is "usb"
  bool homes_r_axis;        // homing brings the rotation axis on card axis 3 home first
  bool nozzle_lock;         // one process-wide lock serialises the nozzles' shared rotation axis
  const char* template_scale;  // default millimetres per pixel of the templates, "x y"
  bool variant_build;       // the model variant's machine instance builds it; the base build makes
                            // it neither nozzles, clamps nor programmer devices
  variant_sequences variant_set;  // the variant head's sequences; none exactly when not variant_build
  int programmer_devices;   // the build makes a programmer device on each of the first this many sites
  bool fixed_camera;        // the build makes the fixed camera
  bool ancillary_tray;      // an ancillary tray can stand beside the main tray
  nozzle_chooser chooser;   // how the run's planners pair device sockets with nozzles
  unload_planner planner;   // the output road's multi-nozzle trip planner
};

// The set the variant head runs for a machine code (none for a code no model has).
variant_sequences variant_sequences_of(int code);

// Every row, in ascending code order.
std::span<const model_row> model_rows();
// The row of a machine code; nullptr for a code that no model has.
const model_row* model_row_of(int code);

#pragma once
// The one world under the stand-ins: where every socket and key cell truly lies, where the
// head is, and what each nozzle holds. The card stand-in moves the head in it, the camera
// libraries draw what lies under the carried camera, the height search stops on the true
// height of the place under the nozzle. The program never sees it, as on real hardware.
//
// The world is a small file that every stand-in maps (no extra process): written once by
// `simworld::create` (the launcher's tool, or a test), then read and written through
// `simworld::world`. Every value that changes is read and written under a sequence counter in
// the file, so that no reader, in whatever process, sees half a move. A counter left odd by a
// writer that stopped mid-change makes every later reader and writer throw `stalled` after a
// bound (stall_bound), rather than wait for ever.
//
// Geometry: places and the head in millimetres in the head's frame (the carried camera looks
// at the head's X and Y; nozzle n is over the head's X, Y plus its offset). The card's axes
// are kept in its units, with the factors to millimetres (X, Y, Z) and to degrees (the nozzles'
// rotation axes) in the file.
//
// Turns, in degrees, as seen from above: a positive turn is counter-clockwise (X towards Y), and
// a nozzle's positive rotation turns its chip the same way. The fixed camera looks up, so it
// sees the chip mirrored: its picture's x runs along X and its rows along Y, and a chip turned
// by +a lies in the picture turned by +a from the picture's x towards its rows (clockwise on a
// screen whose rows run down).
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace simworld {

// The environment variable that names the world file the stand-ins attach to at load.
inline constexpr const char* path_variable = "KESTRANE_WORLD";
// The defaults of the variables that draw the world: the seed, the largest X and Y error of a
// place, the largest turn of a chip as it lies in its input cell, the largest X and Y offset of
// a chip from its input cell's centre (the play of a tray's pocket or a tape's cell), and the
// cameras' noise (the standard deviation in grey levels, as a real camera's sensor shows at a
// normal exposure).
inline constexpr uint64_t default_seed = 20240611;
inline constexpr double default_error_mm = 0.1;
inline constexpr double default_turn_deg = 1.0;
inline constexpr double default_play_mm = 0.1;
inline constexpr double default_noise = 2.0;
// The card axes the world follows (the card's own count).
inline constexpr int max_axes = 16;

// A writer stopped in the middle of a change (killed, or frozen in a debugger): the file's
// sequence counter has stayed odd past the bound, so no consistent value can be read from it.
class stalled : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How long the counter may keep one odd value: 2 s, stretched by KESTRANE_TIME_SCALE (a number
// from 1 to 1000, as the tests' bounds are; anything else counts as 1, said once on stderr), so
// that a live writer slowed down by a sanitizer on a busy machine is not taken for a dead one.
std::chrono::milliseconds stall_bound();

struct place {
  std::string name;
  std::array<double, 3> taught{};  // X, Y, Z mm
  std::array<double, 3> truth{};
};

struct setup {
  std::array<double, 3> mm_per_unit{1.0, 1.0, 1.0};  // the card's X, Y, Z axes (0, 1, 2)
  std::array<double, 2> mm_per_pixel{1.0, 1.0};       // the carried camera's scale
  double reach_mm = 4.0;                              // a mark farther on either axis is out of view
  double side_px = 128.0;                             // the mark's side
  std::string carried_sn;                             // the carried camera's serial number
  std::vector<std::array<double, 2>> nozzle_offsets;  // nozzle n (from 1) at index n - 1
  // The card axis that turns nozzle n at index n - 1 (-1, or none listed: it does not turn),
  // and the rotation axes' degrees per card unit.
  std::vector<int> nozzle_axes;
  double deg_per_unit = 360.0 / 12800;
  std::optional<std::array<double, 2>> fixed_camera;  // where the fixed camera looks up, if any
  uint64_t seed = default_seed;
  double error_mm = default_error_mm;  // largest X and Y error; Z up to half of it, downwards
  double turn_deg = default_turn_deg;  // a chip in an input cell lies turned up to this either way
  double play_mm = default_play_mm;    // and off the cell's centre up to this on X and on Y
  double noise = default_noise;        // the cameras' noise, grey levels
};

// The bounds the world's values must keep; create refuses others.
inline constexpr double max_turn_deg = 45.0;
inline constexpr double max_play_mm = 1.0;
inline constexpr double max_noise = 64.0;

// Whether a place's name is a programmer site's socket: "<site>_<layout>_<socket>", the site
// A1 to D2 (the other places are the media's cells and the head's own).
bool is_socket(std::string_view name);

// splitmix64: a well-mixed 64-bit value from any other, for every draw the seed makes.
uint64_t mix(uint64_t z);

// The seeded error of a place taught at (x, y): the same taught spot gets the same error, so
// that two names for one spot (a medium's cell and another's at the same place) agree.
std::array<double, 3> error_of(uint64_t seed, double error_mm, double x, double y);

// Writes a new world: each place where it was taught plus its error. Throws std::runtime_error
// when the file cannot be written or there are too many places.
void create(const std::string& path, const setup& s, const std::vector<place>& taught);

// What a camera sees: the carried camera the nearest mark in view, centred (dx, dy) pixels
// from the frame's centre (positive: the head is past the mark), or nothing; the fixed camera
// the chip over it, turned in the picture by `angle` degrees from the picture's x towards its
// rows (see the turns above). `noise` is the world's, for the frame's pixels.
struct view {
  bool empty = true;
  double dx = 0, dy = 0, side = 128, angle = 0;
  double noise = 0;
};

// A card axis going from `from` to `to` (card units) between the steady clock's t0 and t1
// (nanoseconds); an idle axis is from == to.
struct axis_motion {
  double from = 0, to = 0;
  int64_t t0 = 0, t1 = 0;
};

// A chip as it lies on a place: off the place's truth by (dx, dy) mm, turned by `turn` degrees.
struct seat {
  double dx = 0, dy = 0, turn = 0;
};

class world {
 public:
  // The world in the file; throws std::runtime_error when it is no world.
  explicit world(const std::string& path);
  ~world();
  world(const world&) = delete;
  world& operator=(const world&) = delete;

  const std::string& path() const { return path_; }
  std::string carried_sn() const;
  std::array<double, 3> mm_per_unit() const;
  uint64_t seed() const;
  double turn_deg() const;
  double play_mm() const;
  double noise() const;

  // ---- the card's axes: axis a (0 X, 1 Y, 2 Z of the head, then the nozzles' rotation axes
  // among the others) moves as axes[a] says; axes past the list keep what they had.
  void set_axes(std::span<const axis_motion> axes);
  // An idle head at (x, y) mm, Z unchanged (for a machine without the card stand-in).
  void set_head_mm(double x, double y);
  // The head's X, Y, Z mm at the steady clock's `now_ns`.
  std::array<double, 3> head_mm(int64_t now_ns) const;
  // Nozzle n's (from 1) rotation in degrees at `now_ns`; 0 for a nozzle that does not turn.
  double nozzle_angle(int nozzle, int64_t now_ns) const;

  // ---- places
  std::vector<place> places() const;
  // Moves a place's truth; false when no place has the name.
  bool set_truth(const std::string& name, double x, double y, double z);
  // The place nearest (x, y) within `reach` mm on both axes.
  std::optional<place> nearest(double x, double y, double reach) const;

  // ---- chips: nozzle n (from 1), with the head at (x, y) mm, takes the chip of the place
  // under it, off its axis by where that place truly is (none near: on its axis): a chip set
  // down there where it lies and as it is turned, else a new one, which lay in its cell off
  // centre by a seeded offset within the world's play on X and on Y and turned by a seeded
  // angle within the world's turn either way. It keeps its offset and turn relative to the nozzle,
  // which turns it as it rotates, and is set down where it then is and as it is then turned:
  // on a socket as it lands, in a medium's cell centred and squared by its pocket. A chip set
  // down on a socket more than `contact_mm` from its truth on X or Y, or turned more than
  // `contact_deg` from the socket's own angle (0: the sockets lie square), has no contact.
  static constexpr double contact_mm = 0.3;
  static constexpr double contact_deg = 2.0;
  void take(int nozzle, double x, double y);
  void release(int nozzle, double x, double y);
  // The chip nozzle n holds, as it lies now: its offset from the nozzle's axis and its turn;
  // none when it holds none.
  std::optional<seat> held(int nozzle) const;
  // The chip set down on the place and not taken since; none when it holds none.
  std::optional<seat> seated(const std::string& name) const;
  // The last chip set down on the place, taken since or not, and how many were set down there;
  // none when none was.
  struct last_seat {
    seat chip;
    int count = 0;
  };
  std::optional<last_seat> last_seated(const std::string& name) const;
  // Whether a chip so seated has contact (within both bounds).
  static bool contact(const seat& s);

  // ---- what the stand-ins see
  view carried_view(int64_t now_ns) const;
  // The fixed camera, looking up: the chip the nozzle over it (within the reach) holds, where it
  // lies from the camera's centre; nothing when no nozzle is over it or that nozzle is empty.
  view fixed_view(int64_t now_ns) const;
  // The true Z (card units) of the place under nozzle n (from 1), within 1 mm of its axis, with
  // the head at (x, y) mm; none when nothing is under it.
  std::optional<double> surface_units(int nozzle, double x, double y) const;

  // The steady clock now, in the nanoseconds the axes are kept in.
  static int64_t now_ns();

  // Takes the writer's turn and never gives it back, as a writer killed in the middle of a
  // change leaves the file: every later read or write throws `stalled` once the bound has
  // passed. For the tests of that bound.
  void abandon_change();

  // The file's layout (world.cpp).
  struct file;

 private:
  std::string path_;
  file* f_ = nullptr;
  std::size_t size_ = 0;
};

// The world named by KESTRANE_WORLD, or none (not set, or no world: said once on stderr).
std::unique_ptr<world> open_from_environment(const char* who);

// Says on stderr that `who` found its world stuck (`why`, a `stalled` text) and goes on
// without it.
void say_lost(const char* who, const std::string& why);

}  // namespace simworld

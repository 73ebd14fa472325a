#pragma once
// The one world under the stand-ins: where every socket and key cell truly lies, where the
// head is, and what each nozzle holds. The card stand-in moves the head in it, the camera
// libraries draw what lies under the carried camera, the height search stops on the true
// height of the place under the nozzle. The program never sees it, as on real hardware.
//
// The world is a small file that every stand-in maps (no extra process): written once by
// `simworld::create` (the launcher's tool, or a test), then read and written through
// `simworld::world`. Every value that changes is read and written under a sequence counter in
// the file, so that no reader, in whatever process, sees half a move.
//
// Geometry: places and the head in millimetres in the head's frame (the carried camera looks
// at the head's X and Y; nozzle n is over the head's X, Y plus its offset). The head's axes
// are kept in the card's units, with the factors to millimetres in the file.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace simworld {

// The environment variable that names the world file the stand-ins attach to at load.
inline constexpr const char* path_variable = "KESTRANE_WORLD";
// The defaults of the two variables that draw the errors.
inline constexpr uint64_t default_seed = 20240611;
inline constexpr double default_error_mm = 0.1;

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
  std::optional<std::array<double, 2>> fixed_camera;  // where the fixed camera looks up, if any
  uint64_t seed = default_seed;
  double error_mm = default_error_mm;  // largest X and Y error; Z up to half of it, downwards
};

// The seeded error of a place taught at (x, y): the same taught spot gets the same error, so
// that two names for one spot (a medium's cell and another's at the same place) agree.
std::array<double, 3> error_of(uint64_t seed, double error_mm, double x, double y);

// Writes a new world: each place where it was taught plus its error. Throws std::runtime_error
// when the file cannot be written or there are too many places.
void create(const std::string& path, const setup& s, const std::vector<place>& taught);

// What the carried camera sees: the nearest mark in view, centred (dx, dy) pixels from the
// frame's centre (positive: the head is past the mark), or nothing.
struct view {
  bool empty = true;
  double dx = 0, dy = 0, side = 128;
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

  // ---- the head: card axis a (0 X, 1 Y, 2 Z) goes from `from` to `to` between the steady
  // clock's t0 and t1 (nanoseconds); an idle axis is from == to.
  void set_axes(const std::array<double, 3>& from, const std::array<double, 3>& to,
                const std::array<int64_t, 3>& t0, const std::array<int64_t, 3>& t1);
  // An idle head at (x, y) mm, Z unchanged (for a machine without the card stand-in).
  void set_head_mm(double x, double y);
  // The head's X, Y, Z mm at the steady clock's `now_ns`.
  std::array<double, 3> head_mm(int64_t now_ns) const;

  // ---- places
  std::vector<place> places() const;
  // Moves a place's truth; false when no place has the name.
  bool set_truth(const std::string& name, double x, double y, double z);
  // The place nearest (x, y) within `reach` mm on both axes.
  std::optional<place> nearest(double x, double y, double reach) const;

  // ---- chips: nozzle n (from 1) takes the chip of the place under it, off its axis by where
  // that place truly is (none near: on its axis), and sets it down where it then is: on a
  // socket where it lands, in a medium's cell centred by its pocket. A chip set down on a
  // socket more than `contact_mm` from its truth on X or Y has no contact there.
  static constexpr double contact_mm = 0.3;
  void take(int nozzle, double x, double y);
  void release(int nozzle, double x, double y);
  // The offset of the chip nozzle n holds from its axis; none when it holds none.
  std::optional<std::array<double, 2>> held(int nozzle) const;
  // Where the last chip set down on the place lies from its truth; none when it holds none.
  std::optional<std::array<double, 2>> seated(const std::string& name) const;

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

  // The file's layout (world.cpp).
  struct file;

 private:
  std::string path_;
  file* f_ = nullptr;
  std::size_t size_ = 0;
};

// The world named by KESTRANE_WORLD, or none (not set, or no world: said once on stderr).
std::unique_ptr<world> open_from_environment(const char* who);

}  // namespace simworld

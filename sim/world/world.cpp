#include "world.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <thread>

namespace simworld {

namespace {

constexpr char kMagic[8] = {'K', 'S', 'W', 'O', 'R', 'L', 'D', '3'};
constexpr std::size_t kMaxPlaces = 512;
constexpr std::size_t kMaxNozzles = 8;
constexpr std::size_t kName = 48;
constexpr double kUnderNozzleMm = 1.0;
// How far from a place a chip is still taken from it or set down on it.
constexpr double kChipReachMm = 2.0;
// How long the sequence counter may stay odd (one writer mid-change) before a reader or another
// writer gives up: a live writer holds it for a few stores, a preempted one for a time slice.
constexpr auto kStallBound = std::chrono::milliseconds(2000);

static_assert(std::atomic<double>::is_always_lock_free && std::atomic<uint64_t>::is_always_lock_free,
              "the world is shared between processes through lock-free atomics only");

using real = std::atomic<double>;

struct place_rec {
  char name[kName];
  double taught[3];
  real truth[3];
  std::atomic<int32_t> chip;  // a chip was set down here and not taken since
  std::atomic<int32_t> set;   // chips set down here so far
  real seated[3];             // the last one: where it lies from the truth, and its turn
};

// The chip a nozzle holds, in the nozzle's own frame (as it lies with the nozzle at 0).
struct hold_rec {
  std::atomic<int32_t> holds;
  real offset[2];
  real turn;
};

}  // namespace

// The file's layout; every value that changes after creation is atomic and read under `seq`.
struct world::file {
  char magic[8];
  uint32_t count;
  uint32_t nozzles;
  std::atomic<uint64_t> seq;
  double mm_per_unit[3];
  double mm_per_pixel[2];
  double reach_mm;
  double side_px;
  char carried_sn[64];
  double nozzle_offsets[kMaxNozzles][2];
  int32_t nozzle_axes[kMaxNozzles];
  double deg_per_unit;
  int32_t has_fixed;
  double fixed_xy[2];
  uint64_t seed;
  double turn_deg;
  double play_mm;
  double noise;
  std::atomic<uint64_t> chips;  // new chips taken so far: each draws its own turn and offset
  real from[max_axes], to[max_axes];
  std::atomic<int64_t> t0[max_axes], t1[max_axes];
  hold_rec holds[kMaxNozzles];
  place_rec places[kMaxPlaces];
};

std::chrono::milliseconds stall_bound() {
  const char* text = std::getenv("KESTRANE_TIME_SCALE");
  if (!text || !*text) return kStallBound;
  char* end = nullptr;
  const double factor = std::strtod(text, &end);
  if (*end != '\0' || !(factor >= 1.0) || factor > 1000.0) {
    static std::once_flag said;
    std::call_once(said, [text] {
      std::fprintf(stderr, "the world: KESTRANE_TIME_SCALE must be a number from 1 to 1000, not \"%s\"; taken as 1\n",
                   text);
    });
    return kStallBound;
  }
  return std::chrono::milliseconds(std::llround(static_cast<double>(kStallBound.count()) * factor));
}

uint64_t mix(uint64_t z) {
  z += 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

namespace {

// Uniform in [0, 1).
double unit(uint64_t v) { return static_cast<double>(v >> 11) * (1.0 / 9007199254740992.0); }

// The sequence counter. A writer makes it odd, stores, and makes it even again; a reader reads
// between two even loads of the same value. The release fence after the writer's first step
// keeps its stores from being seen before the counter turned odd: a reader whose relaxed load
// sees one of them synchronises through its own acquire fence and then sees the counter moved.
// Waiting ends with `stalled` when the counter keeps one odd value past the bound.
class odd_watch {
 public:
  explicit odd_watch(const std::string& path) : path_(path) {}
  // Called at each odd look; throws once the same odd value has lasted past the bound.
  void odd(uint64_t s) {
    if (s != seen_) {
      seen_ = s;
      spins_ = 0;
      since_ = std::chrono::steady_clock::now();
      if (bound_.count() == 0) bound_ = stall_bound();
      return;
    }
    if (++spins_ % 64 == 0 && std::chrono::steady_clock::now() - since_ > bound_)
      throw stalled("the world " + path_ + " is stuck in a change: its writer stopped half-way (the sequence "
                    "counter has stayed odd for " + seconds_text(bound_) + " s); write the world anew");
    std::this_thread::yield();
  }

 private:
  static std::string seconds_text(std::chrono::milliseconds ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(ms.count()) / 1000.0);
    return text;
  }

  const std::string& path_;
  std::chrono::milliseconds bound_{0};  // read at the first odd look: most reads never see one
  uint64_t seen_ = 0;  // never odd, so the first odd look starts the clock
  unsigned spins_ = 0;
  std::chrono::steady_clock::time_point since_;
};

uint64_t write_begin(std::atomic<uint64_t>& seq, const std::string& path) {
  odd_watch watch(path);
  for (;;) {
    uint64_t s = seq.load(std::memory_order_relaxed);
    if (!(s & 1)) {
      if (seq.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
        std::atomic_thread_fence(std::memory_order_release);
        return s;
      }
      continue;
    }
    watch.odd(s);
  }
}
void write_end(std::atomic<uint64_t>& seq, uint64_t s) { seq.store(s + 2, std::memory_order_release); }

// Reads with `read` until no writer came between.
template <class F>
void read_consistent(const std::atomic<uint64_t>& seq, const std::string& path, F&& read) {
  odd_watch watch(path);
  for (;;) {
    const uint64_t s = seq.load(std::memory_order_acquire);
    if (s & 1) {
      watch.odd(s);
      continue;
    }
    read();
    std::atomic_thread_fence(std::memory_order_acquire);
    if (seq.load(std::memory_order_relaxed) == s) return;
  }
}

double load(const real& r) { return r.load(std::memory_order_relaxed); }
void store(real& r, double v) { r.store(v, std::memory_order_relaxed); }

std::string name_of(const place_rec& p) { return std::string(p.name, strnlen(p.name, kName)); }

// A place as it stands now; read under the counter.
place place_of(const place_rec& p) {
  place out;
  out.name = name_of(p);
  for (int a = 0; a < 3; ++a) {
    out.taught[a] = p.taught[a];
    out.truth[a] = load(p.truth[a]);
  }
  return out;
}

}  // namespace

std::array<double, 3> error_of(uint64_t seed, double error_mm, double x, double y) {
  // Keyed by the taught spot to the micrometre.
  const uint64_t key = mix(seed ^ mix(static_cast<uint64_t>(std::llround(x * 1000.0)) * 0x100000001b3ull ^
                                      mix(static_cast<uint64_t>(std::llround(y * 1000.0)))));
  const double ex = (2 * unit(mix(key + 1)) - 1) * error_mm;
  const double ey = (2 * unit(mix(key + 2)) - 1) * error_mm;
  // A place lies at most half the error below where it was taught, never above: the top of the
  // Z travel is where a taught height of 0 stands.
  const double ez = unit(mix(key + 3)) * error_mm / 2;
  return {ex, ey, ez};
}

void create(const std::string& path, const setup& s, const std::vector<place>& taught) {
  if (taught.size() > kMaxPlaces) throw std::runtime_error("a world holds at most 512 places");
  if (s.nozzle_offsets.size() > kMaxNozzles) throw std::runtime_error("a world holds at most 8 nozzles");
  if (!std::isfinite(s.error_mm) || s.error_mm < 0) throw std::runtime_error("the world's error must be at least 0");
  if (!std::isfinite(s.turn_deg) || s.turn_deg < 0 || s.turn_deg > max_turn_deg)
    throw std::runtime_error("the world's turn must be from 0 to 45 degrees");
  if (!std::isfinite(s.play_mm) || s.play_mm < 0 || s.play_mm > max_play_mm)
    throw std::runtime_error("the world's play must be from 0 to 1 mm");
  if (!std::isfinite(s.noise) || s.noise < 0 || s.noise > max_noise)
    throw std::runtime_error("the world's noise must be from 0 to 64 grey levels");
  if (!std::isfinite(s.deg_per_unit)) throw std::runtime_error("the rotation axes' scale must be a number");
  for (const int a : s.nozzle_axes)
    if (a >= max_axes) throw std::runtime_error("a nozzle's rotation axis must be below 16");
  auto f = std::make_unique<world::file>();
  std::memset(static_cast<void*>(f.get()), 0, sizeof(world::file));
  std::memcpy(f->magic, kMagic, sizeof kMagic);
  f->count = static_cast<uint32_t>(taught.size());
  f->nozzles = static_cast<uint32_t>(s.nozzle_offsets.size());
  for (int i = 0; i < 3; ++i) f->mm_per_unit[i] = s.mm_per_unit[i];
  f->mm_per_pixel[0] = s.mm_per_pixel[0];
  f->mm_per_pixel[1] = s.mm_per_pixel[1];
  f->reach_mm = s.reach_mm;
  f->side_px = s.side_px;
  std::snprintf(f->carried_sn, sizeof f->carried_sn, "%s", s.carried_sn.c_str());
  for (std::size_t n = 0; n < kMaxNozzles; ++n) {
    f->nozzle_axes[n] = n < s.nozzle_axes.size() && s.nozzle_axes[n] >= 0 ? s.nozzle_axes[n] : -1;
    if (n < s.nozzle_offsets.size())
      for (int i = 0; i < 2; ++i) f->nozzle_offsets[n][i] = s.nozzle_offsets[n][i];
  }
  f->deg_per_unit = s.deg_per_unit;
  if (s.fixed_camera) {
    f->has_fixed = 1;
    f->fixed_xy[0] = (*s.fixed_camera)[0];
    f->fixed_xy[1] = (*s.fixed_camera)[1];
  }
  f->seed = s.seed;
  f->turn_deg = s.turn_deg;
  f->play_mm = s.play_mm;
  f->noise = s.noise;
  for (std::size_t i = 0; i < taught.size(); ++i) {
    place_rec& p = f->places[i];
    std::snprintf(p.name, sizeof p.name, "%s", taught[i].name.c_str());
    const auto e = error_of(s.seed, s.error_mm, taught[i].taught[0], taught[i].taught[1]);
    for (int a = 0; a < 3; ++a) {
      p.taught[a] = taught[i].taught[a];
      store(p.truth[a], taught[i].taught[a] + e[a]);
    }
  }
  // Written whole beside the target and renamed over it: a stand-in never maps half a world.
  const std::string part = path + ".part";
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot write " + part + ": " + std::strerror(errno));
  const char* at = reinterpret_cast<const char*>(f.get());
  std::size_t left = sizeof(world::file);
  while (left > 0) {
    const ssize_t n = ::write(fd, at, left);
    if (n <= 0) {
      const int e = errno;
      ::close(fd);
      throw std::runtime_error("cannot write " + part + ": " + std::strerror(e));
    }
    at += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (::rename(part.c_str(), path.c_str()) != 0)
    throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
}

world::world(const std::string& path) : path_(path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open the world " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) != sizeof(file)) {
    ::close(fd);
    throw std::runtime_error(path + " is no world of this build");
  }
  void* m = ::mmap(nullptr, sizeof(file), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (m == MAP_FAILED) throw std::runtime_error("cannot map the world " + path + ": " + std::strerror(errno));
  f_ = static_cast<file*>(m);
  size_ = sizeof(file);
  bool axes_ok = true;
  for (const int32_t a : f_->nozzle_axes) axes_ok = axes_ok && a >= -1 && a < max_axes;
  if (std::memcmp(f_->magic, kMagic, sizeof kMagic) != 0 || f_->count > kMaxPlaces || f_->nozzles > kMaxNozzles ||
      !axes_ok) {
    ::munmap(f_, size_);
    throw std::runtime_error(path + " is no world of this build");
  }
}

world::~world() { ::munmap(f_, size_); }

std::string world::carried_sn() const { return std::string(f_->carried_sn, strnlen(f_->carried_sn, sizeof f_->carried_sn)); }

std::array<double, 3> world::mm_per_unit() const { return {f_->mm_per_unit[0], f_->mm_per_unit[1], f_->mm_per_unit[2]}; }

uint64_t world::seed() const { return f_->seed; }
double world::turn_deg() const { return f_->turn_deg; }
double world::play_mm() const { return f_->play_mm; }
double world::noise() const { return f_->noise; }

int64_t world::now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void world::abandon_change() { write_begin(f_->seq, path_); }

void world::set_axes(std::span<const axis_motion> axes) {
  const uint64_t s = write_begin(f_->seq, path_);
  for (std::size_t a = 0; a < axes.size() && a < static_cast<std::size_t>(max_axes); ++a) {
    store(f_->from[a], axes[a].from);
    store(f_->to[a], axes[a].to);
    f_->t0[a].store(axes[a].t0, std::memory_order_relaxed);
    f_->t1[a].store(axes[a].t1, std::memory_order_relaxed);
  }
  write_end(f_->seq, s);
}

void world::set_head_mm(double x, double y) {
  const uint64_t s = write_begin(f_->seq, path_);
  const double units[2] = {x / f_->mm_per_unit[0], y / f_->mm_per_unit[1]};
  for (int a = 0; a < 2; ++a) {
    store(f_->from[a], units[a]);
    store(f_->to[a], units[a]);
    f_->t0[a].store(0, std::memory_order_relaxed);
    f_->t1[a].store(0, std::memory_order_relaxed);
  }
  write_end(f_->seq, s);
}

namespace {

// Card axis a's position (its units) at `now`; read under the counter.
double axis_at(const world::file& f, int a, int64_t now) {
  const double from = load(f.from[a]), to = load(f.to[a]);
  const int64_t t0 = f.t0[a].load(std::memory_order_relaxed), t1 = f.t1[a].load(std::memory_order_relaxed);
  if (now < t1 && t1 > t0)
    return from + (to - from) * (static_cast<double>(std::max<int64_t>(now - t0, 0)) / static_cast<double>(t1 - t0));
  return to;
}

// Nozzle index n's rotation (degrees) at `now`; read under the counter.
double angle_at(const world::file& f, uint32_t n, int64_t now) {
  const int a = f.nozzle_axes[n];
  return a < 0 ? 0.0 : axis_at(f, a, now) * f.deg_per_unit;
}

// An angle in degrees folded into (-180, 180].
double folded(double deg) {
  deg = std::remainder(deg, 360.0);
  return deg <= -180 ? deg + 360 : deg;
}

// (x, y) turned by `deg` degrees counter-clockwise.
std::array<double, 2> turned(double x, double y, double deg) {
  const double r = deg * std::numbers::pi / 180.0, c = std::cos(r), s = std::sin(r);
  return {x * c - y * s, x * s + y * c};
}

}  // namespace

std::array<double, 3> world::head_mm(int64_t now) const {
  std::array<double, 3> out{};
  read_consistent(f_->seq, path_, [&] {
    for (int a = 0; a < 3; ++a) out[a] = axis_at(*f_, a, now) * f_->mm_per_unit[a];
  });
  return out;
}

double world::nozzle_angle(int nozzle, int64_t now) const {
  if (nozzle < 1 || static_cast<uint32_t>(nozzle) > f_->nozzles) return 0;
  double out = 0;
  read_consistent(f_->seq, path_, [&] { out = angle_at(*f_, static_cast<uint32_t>(nozzle - 1), now); });
  return out;
}

std::vector<place> world::places() const {
  std::vector<place> out(f_->count);
  read_consistent(f_->seq, path_, [&] {
    for (uint32_t i = 0; i < f_->count; ++i) out[i] = place_of(f_->places[i]);
  });
  return out;
}

namespace {

// The place named `name`, by index; -1 for none. Names never change: no counter needed.
int index_of(const world::file& f, const std::string& name) {
  for (uint32_t i = 0; i < f.count; ++i)
    if (name == name_of(f.places[i])) return static_cast<int>(i);
  return -1;
}

// The place nearest (x, y) within reach, by index; -1 for none. Read under the counter.
int nearest_index(const world::file& f, double x, double y, double reach) {
  int found = -1;
  double best = 0;
  for (uint32_t i = 0; i < f.count; ++i) {
    const place_rec& p = f.places[i];
    const double px = load(p.truth[0]), py = load(p.truth[1]);
    if (std::fabs(x - px) >= reach || std::fabs(y - py) >= reach) continue;
    const double d = std::hypot(x - px, y - py);
    if (found < 0 || d < best) found = static_cast<int>(i), best = d;
  }
  return found;
}

}  // namespace

bool world::set_truth(const std::string& name, double x, double y, double z) {
  const int i = index_of(*f_, name);
  if (i < 0) return false;
  place_rec& p = f_->places[i];
  const uint64_t s = write_begin(f_->seq, path_);
  store(p.truth[0], x);
  store(p.truth[1], y);
  store(p.truth[2], z);
  write_end(f_->seq, s);
  return true;
}

std::optional<place> world::nearest(double x, double y, double reach) const {
  std::optional<place> best;
  read_consistent(f_->seq, path_, [&] {
    best.reset();
    if (const int i = nearest_index(*f_, x, y, reach); i >= 0) best = place_of(f_->places[i]);
  });
  return best;
}

view world::carried_view(int64_t now) const {
  const auto head = head_mm(now);
  view v;
  v.side = f_->side_px;
  v.noise = f_->noise;
  const auto p = nearest(head[0], head[1], f_->reach_mm);
  if (!p) return v;
  v.empty = false;
  v.dx = (head[0] - p->truth[0]) / f_->mm_per_pixel[0];
  v.dy = (head[1] - p->truth[1]) / f_->mm_per_pixel[1];
  return v;
}

bool is_socket(std::string_view name) {
  return name.size() >= 3 && name[0] >= 'A' && name[0] <= 'D' && (name[1] == '1' || name[1] == '2') && name[2] == '_';
}

void world::take(int nozzle, double x, double y) {
  if (nozzle < 1 || static_cast<uint32_t>(nozzle) > f_->nozzles) return;
  const uint32_t n = static_cast<uint32_t>(nozzle - 1);
  const double nx = x + f_->nozzle_offsets[n][0], ny = y + f_->nozzle_offsets[n][1];
  const uint64_t s = write_begin(f_->seq, path_);
  hold_rec& h = f_->holds[n];
  // Where the chip lies from the nozzle's axis and how it is turned, both as seen from above.
  double dx = 0, dy = 0, turn = 0;
  bool set = false;
  if (const int i = nearest_index(*f_, nx, ny, kChipReachMm); i >= 0) {
    place_rec& p = f_->places[i];
    // A chip set down there is taken where it lies; else the place's own (a feeder's cell).
    set = p.chip.load(std::memory_order_relaxed) != 0;
    dx = load(p.truth[0]) + (set ? load(p.seated[0]) : 0) - nx;
    dy = load(p.truth[1]) + (set ? load(p.seated[1]) : 0) - ny;
    if (set) turn = load(p.seated[2]);
    p.chip.store(0, std::memory_order_relaxed);
  }
  if (!set) {
    // A new chip from its input cell, off centre and turned as it happened to lie there: its
    // pocket has play, so the nozzle takes it off its axis.
    const uint64_t k = f_->chips.fetch_add(1, std::memory_order_relaxed);
    const auto draw = [&](uint64_t key) { return 2 * unit(mix(f_->seed ^ mix(k ^ key))) - 1; };
    turn = draw(0x7475726e2d6b6579ull) * f_->turn_deg;
    dx += draw(0x706c61792d782d6bull) * f_->play_mm;
    dy += draw(0x706c61792d792d6bull) * f_->play_mm;
  }
  // Held in the nozzle's own frame, so that its rotation turns the chip about its axis.
  const double angle = angle_at(*f_, n, now_ns());
  const auto own = turned(dx, dy, -angle);
  h.holds.store(1, std::memory_order_relaxed);
  store(h.offset[0], own[0]);
  store(h.offset[1], own[1]);
  store(h.turn, folded(turn - angle));
  write_end(f_->seq, s);
}

namespace {

// The chip nozzle index n holds as it lies now, seen from above; read under the counter.
seat held_at(const world::file& f, uint32_t n, int64_t now) {
  const hold_rec& h = f.holds[n];
  const double angle = angle_at(f, n, now);
  const auto d = turned(load(h.offset[0]), load(h.offset[1]), angle);
  return {d[0], d[1], folded(load(h.turn) + angle)};
}

}  // namespace

void world::release(int nozzle, double x, double y) {
  if (nozzle < 1 || static_cast<uint32_t>(nozzle) > f_->nozzles) return;
  const uint32_t n = static_cast<uint32_t>(nozzle - 1);
  const uint64_t s = write_begin(f_->seq, path_);
  hold_rec& h = f_->holds[n];
  const seat chip = held_at(*f_, n, now_ns());
  const double cx = x + f_->nozzle_offsets[n][0] + chip.dx;
  const double cy = y + f_->nozzle_offsets[n][1] + chip.dy;
  h.holds.store(0, std::memory_order_relaxed);
  if (const int i = nearest_index(*f_, cx, cy, kChipReachMm); i >= 0) {
    place_rec& p = f_->places[i];
    // A medium's pocket centres and squares the chip; a socket keeps it as it was set down.
    const bool socket = is_socket(p.name);
    p.chip.store(1, std::memory_order_relaxed);
    p.set.store(p.set.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    store(p.seated[0], socket ? cx - load(p.truth[0]) : 0.0);
    store(p.seated[1], socket ? cy - load(p.truth[1]) : 0.0);
    store(p.seated[2], socket ? chip.turn : 0.0);
  }
  write_end(f_->seq, s);
}

std::optional<seat> world::held(int nozzle) const {
  if (nozzle < 1 || static_cast<uint32_t>(nozzle) > f_->nozzles) return std::nullopt;
  std::optional<seat> out;
  const int64_t now = now_ns();
  read_consistent(f_->seq, path_, [&] {
    out.reset();
    const uint32_t n = static_cast<uint32_t>(nozzle - 1);
    if (f_->holds[n].holds.load(std::memory_order_relaxed)) out = held_at(*f_, n, now);
  });
  return out;
}

namespace {

seat seat_of(const place_rec& p) { return {load(p.seated[0]), load(p.seated[1]), load(p.seated[2])}; }

}  // namespace

std::optional<seat> world::seated(const std::string& name) const {
  std::optional<seat> out;
  const int i = index_of(*f_, name);
  if (i < 0) return out;
  const place_rec& p = f_->places[i];
  read_consistent(f_->seq, path_, [&] {
    out.reset();
    if (p.chip.load(std::memory_order_relaxed)) out = seat_of(p);
  });
  return out;
}

std::optional<world::last_seat> world::last_seated(const std::string& name) const {
  std::optional<last_seat> out;
  const int i = index_of(*f_, name);
  if (i < 0) return out;
  const place_rec& p = f_->places[i];
  read_consistent(f_->seq, path_, [&] {
    out.reset();
    if (const int count = p.set.load(std::memory_order_relaxed); count > 0) out = last_seat{seat_of(p), count};
  });
  return out;
}

bool world::contact(const seat& s) {
  return std::fabs(s.dx) <= contact_mm && std::fabs(s.dy) <= contact_mm && std::fabs(s.turn) <= contact_deg;
}

view world::fixed_view(int64_t now) const {
  view v;
  v.side = f_->side_px;
  v.noise = f_->noise;
  if (!f_->has_fixed) return v;
  const auto head = head_mm(now);
  read_consistent(f_->seq, path_, [&] {
    v.empty = true;
    double best = 0;
    for (uint32_t n = 0; n < f_->nozzles; ++n) {
      const double nx = head[0] + f_->nozzle_offsets[n][0] - f_->fixed_xy[0];
      const double ny = head[1] + f_->nozzle_offsets[n][1] - f_->fixed_xy[1];
      if (std::fabs(nx) >= f_->reach_mm || std::fabs(ny) >= f_->reach_mm) continue;
      const double d = std::hypot(nx, ny);
      if (!v.empty && d >= best) continue;
      best = d;
      // The nearest nozzle hides the others; an empty one shows nothing.
      v.empty = !f_->holds[n].holds.load(std::memory_order_relaxed);
      const seat chip = held_at(*f_, n, now);
      // Looking up, the picture's x runs along X and its rows along Y: the turn seen from
      // above is the picture's turn from x towards the rows.
      v.dx = (nx + chip.dx) / f_->mm_per_pixel[0];
      v.dy = (ny + chip.dy) / f_->mm_per_pixel[1];
      v.angle = chip.turn;
    }
  });
  return v;
}

std::optional<double> world::surface_units(int nozzle, double x, double y) const {
  if (nozzle < 1 || static_cast<uint32_t>(nozzle) > f_->nozzles) return std::nullopt;
  const double nx = x + f_->nozzle_offsets[nozzle - 1][0];
  const double ny = y + f_->nozzle_offsets[nozzle - 1][1];
  const auto p = nearest(nx, ny, kUnderNozzleMm);
  if (!p) return std::nullopt;
  return p->truth[2] / f_->mm_per_unit[2];
}

std::unique_ptr<world> open_from_environment(const char* who) {
  const char* path = std::getenv(path_variable);
  if (!path || !*path) return nullptr;
  try {
    return std::make_unique<world>(path);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: no world: %s\n", who, e.what());
    return nullptr;
  }
}

void say_lost(const char* who, const std::string& why) {
  std::fprintf(stderr, "%s: %s; going on without the world\n", who, why.c_str());
}

}  // namespace simworld

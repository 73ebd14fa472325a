/*
 * Lays out a rectangular grid of cells from three taught corners and hands the cells out one at a
 * time for picking and placing. Open makes and loads the corners, fills slot_map_, computes the
 * positions and lists the cells in sequence_ in the order of the direction code. The pick and
 * place cursors are positions in sequence_, so Pick_Current and Place_Current depend on rehash
 * having run. The grid steps take tray_mutex_ one after another, not nested. Begin repeats only
 * calc and rehash, so new row or column counts need conf_load and build first.
 */
#include "media/kio_manual_tray.h"

#include <cmath>
#include <locale>
#include <sstream>

#include <fmt/format.h>

#include "config/config.h"
#include "core/botex.h"
#include "core/debug.h"
#include "core/locale.h"
#include "options/options.h"

namespace {

// Atomic, so the test may be set on one thread while another asks it.
std::atomic<bool (*)()> trash_test{nullptr};

// The eight orders of the grid. The first phrase names the outer (slow) direction, the
// second the inner (fast) one; "reversed" walks from the last index to the first.
struct direction_t {
  const char* code;
  const char* phrase;
  bool rows_outer;
  bool outer_reversed;
  bool inner_reversed;
};

// The flags alone steer the walk; the phrase only goes to the log. "code/5" has to stay at index
// 4, because direction_of falls back to that index.
constexpr direction_t directions[] = {
    {"code/1", "from right to left, from top to bottom", false, true, false},
    {"code/2", "from right to left, from bottom to top", false, true, true},
    {"code/3", "from left to right, from top to bottom", false, false, false},
    {"code/4", "from left to right, from bottom to top", false, false, true},
    {"code/5", "from top to bottom, from left to right", true, false, false},
    {"code/6", "from top to bottom, from right to left", true, false, true},
    {"code/7", "from bottom to top, from left to right", true, true, false},
    {"code/8", "from bottom to top, from right to left", true, true, true},
};

// Exact match, case and all; anything else walks as "code/5".
const direction_t& direction_of(const std::string& code) {
  for (const auto& d : directions)
    if (code == d.code) return d;
  return directions[4];
}

// Calls visit(row, col) for every cell in the order of the direction until it returns
// true; true when it did.
template <typename F>
bool walk(int rows, int cols, const direction_t& d, F&& visit) {
  // With 2 rows, 3 columns and "code/1" the columns are outer and reversed, so the cells come as
  // (0,2), (1,2), (0,1), (1,1), (0,0), (1,0).
  const int outer_n = d.rows_outer ? rows : cols;
  const int inner_n = d.rows_outer ? cols : rows;
  for (int i = 0; i < outer_n; ++i) {
    const int outer = d.outer_reversed ? outer_n - 1 - i : i;
    for (int j = 0; j < inner_n; ++j) {
      const int inner = d.inner_reversed ? inner_n - 1 - j : j;
      // The visitor gets the row first in either case, so the two indices swap places when the
      // columns are the outer direction.
      if (d.rows_outer ? visit(outer, inner) : visit(inner, outer)) return true;
    }
  }
  return false;
}

void set_position(CSlot& cell, double x, double y, double z) {
  // Bound as a reference so that the coordinates land in the cell itself; a copy would lose them.
  ka_point_t& p = cell;
  p.set<0>(x);
  p.set<1>(y);
  p.set<2>(z);
}

// The report writes numbers as a plain stream does, whatever the global locale.
std::ostringstream report_stream() {
  std::ostringstream os;
  os.imbue(std::locale::classic());
  return os;
}

}  // namespace

void manual_tray_set_trash_test(bool (*test)()) { trash_test = test; }

bool manual_tray_as_trash() {
  // Loaded once, so the null check and the call use the same pointer even if the test is replaced
  // in between.
  const auto test = trash_test.load();
  return test && test();
}

CManualTray::CManualTray(const std::string& name, const std::string& tag) : CKio(name, tag) {}

CManualTray::~CManualTray() = default;

// Both numbers are padded to at least two digits: row 3, column 12 gives "03:12". The same text is
// the key in slot_map_ and the name in sequence_, so every lookup must go through this function.
std::string CManualTray::cell_name(int row, int col) { return fmt::format("{:02d}:{:02d}", row, col); }

std::string CManualTray::corner_ord_key(const char* corner_name) const {
  return options_dot_key({tag_ + "_" + corner_name, "ord"});
}

// ---- Life of the tray ----------------------------------------------------------------------

int CManualTray::Open() {
  {
    // The lock ends with this block because conf_load, build, calc and rehash each take the same
    // non-recursive mutex.
    std::lock_guard<std::mutex> lock(tray_mutex_);
    // Needs the tray to be owned by a shared pointer already, which is why the corners are made
    // here and not in the constructor.
    const auto self = shared_from_this();
    upper_left_ = std::make_shared<CSlot_p>(self, upper_left_name);
    upper_right_ = std::make_shared<CSlot_p>(self, upper_right_name);
    lower_right_ = std::make_shared<CSlot_p>(self, lower_right_name);
    // A new height taught at the upper left moves the whole tray; one at the upper right
    // tilts only the far edge.
    upper_right_->height_watch(upper_left_);
    lower_right_->height_watch(upper_left_);
    lower_right_->height_watch(upper_right_);
  }
  // The order matters: build needs the counts that conf_load stores, calc writes positions into
  // the cells build made, and rehash lists those same cells.
  conf_load();
  build();
  calc();
  rehash();
  return 0;
}

void CManualTray::Close() {
  // Taken so that conf_load and calc, which check all three corners under this lock, never meet a
  // half-released set.
  std::lock_guard<std::mutex> lock(tray_mutex_);
  upper_left_.reset();
  upper_right_.reset();
  lower_right_.reset();
}

// Works from the corners held in memory and does not load them again. After Close, calc returns
// early and the cells keep their last positions.
void CManualTray::Begin() {
  calc();
  rehash();
}

void CManualTray::conf_load() {
  std::lock_guard<std::mutex> lock(tray_mutex_);
  // A script may call this before Open or after Close: refuse before touching anything.
  if (!upper_left_ || !upper_right_ || !lower_right_)
    BOTEX_THROW(BE_GENERIC, botex_info_json("tray " + tag_ + " has no corners: open it before loading it"));
  // Both counts are read before either is stored, so a read that throws leaves the old pair in
  // place. The cells still match the old counts until build runs.
  const int32_t rows = options_get_io_tray_rows();
  const int32_t cols = options_get_io_tray_cols();
  rows_ = rows;
  cols_ = cols;
  upper_left_->load_from_db();
  upper_right_->load_from_db();
  lower_right_->load_from_db();
}

// ---- The grid ------------------------------------------------------------------------------

void CManualTray::build() {
  std::lock_guard<std::mutex> lock(tray_mutex_);
  // Row and Col are virtual and run here with the mutex held, as Dir does in rehash, so an
  // override must not take tray_mutex_.
  const int rows = Row();
  const int cols = Col();
  // The old cells live on in sequence_ until rehash replaces its entries. A build therefore has to
  // be followed by calc and rehash, or the cursors keep handing out cells that are no longer in
  // the map.
  slot_map_.clear();
  const auto self = shared_from_this();
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      std::string name = cell_name(r, c);
      // Made before the name is moved into the map, since the cell needs the name as well.
      auto cell = std::make_shared<CSlot>(self, name);
      slot_map_.emplace(std::move(name), std::move(cell));
    }
  BOT_LOG(debug) << "map size:" << slot_map_.size();
}

void CManualTray::calc() {
  std::lock_guard<std::mutex> lock(tray_mutex_);
  if (!upper_left_ || !upper_right_ || !lower_right_) return;
  // Copies, so that the whole grid and the report below are computed from one set of corner
  // values.
  const ka_point_t ul = *upper_left_;
  const ka_point_t ur = *upper_right_;
  const ka_point_t lr = *lower_right_;
  const int rows = Row();
  const int cols = Col();

  auto place = [this](int r, int c, double x, double y, double z) {
    // A cell missing from the map is skipped, which covers counts that changed since the last
    // build.
    const auto it = slot_map_.find(cell_name(r, c));
    if (it != slot_map_.end()) set_position(*it->second, x, y, z);
  };

  // A single cell takes x and y from the upper left corner but its height from the upper right, as
  // do the single-row and single-column cases.
  if (rows == 1 && cols == 1) {
    place(0, 0, ul.x(), ul.y(), ur.z());
  } else if (cols == 1 && rows > 1) {
    for (int r = 0; r < rows; ++r) {
      // With one column the upper edge gives no direction, so the cells step from the upper left
      // along the right edge, from upper right to lower right. For 5 rows, row 2 has k = 2/4 =
      // 0.5, halfway down. The branch condition keeps the divisor above 0.
      const double k = static_cast<double>(r) / (rows - 1);
      place(r, 0, ul.x() + k * (lr.x() - ur.x()), ul.y() + k * (lr.y() - ur.y()), ur.z());
    }
  } else if (rows == 1 && cols > 1) {
    for (int c = 0; c < cols; ++c) {
      const double k = static_cast<double>(c) / (cols - 1);
      place(0, c, ul.x() + k * (ur.x() - ul.x()), ul.y() + k * (ur.y() - ul.y()), ur.z());
    }
  } else if (rows > 1 && cols > 1) {
    const double ax = ur.x() - ul.x(), ay = ur.y() - ul.y(), az = ur.z() - ul.z();
    const double bx = lr.x() - ul.x(), by = lr.y() - ul.y(), bz = lr.z() - ul.z();
    // The cross product of the two edges from the upper left is the normal of the tray's plane.
    // Edges (10, 0, 1) and (10, 10, 1) give (-10, 0, 100).
    const double nx = ay * bz - az * by;
    const double ny = az * bx - ax * bz;
    const double nz = ax * by - ay * bx;
    // Corners on one line in the x-y plane span no plane (untaught corners all read
    // "0 0 0"): the tray is taken as level at the upper right's height.
    const bool level = std::fabs(nz) < 1e-6;
    if (level) BOT_LOG(warning) << tag_ << " corners on one line: every cell at the upper right's height";
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c) {
        const double kc = static_cast<double>(c) / (cols - 1);
        const double kr = static_cast<double>(r) / (rows - 1);
        // The upper edge scaled by the column plus the right edge scaled by the row. At the last
        // row and column both factors are 1 and the sum is exactly the lower right corner; the
        // untaught lower left comes out as upper left + lower right - upper right.
        const double x = ul.x() + kc * ax + kr * (lr.x() - ur.x());
        const double y = ul.y() + kc * ay + kr * (lr.y() - ur.y());
        // Solves the plane equation for z. With the normal (-10, 0, 100) and the upper left at the
        // origin, the point (5, 5) gets 0 - (-50)/100 = 0.5. Dividing by nz is why the level case
        // has to be split off.
        const double z = level ? ur.z() : ul.z() - (nx * (x - ul.x()) + ny * (y - ul.y())) / nz;
        place(r, c, x, y, z);
      }
  }

  // The right angle at the upper right, in the x-y plane.
  const double a = std::hypot(ul.x() - ur.x(), ul.y() - ur.y());
  const double b = std::hypot(ur.x() - lr.x(), ur.y() - lr.y());
  const double c = std::hypot(ul.x() - lr.x(), ul.y() - lr.y());
  // Zero for a right angle by Pythagoras: sides 30 and 40 with a diagonal of 50 give 2500 - 2500 =
  // 0. The limit of 1.0 is in squared units, so the same error in angle shows sooner on a large
  // tray. A miss is only logged; the positions set above stay.
  const double e = c * c - (a * a + b * b);
  if (std::fabs(e) > 1.0) BOT_LOG(warning) << tag_ << " Not a right triangle: " << a << "\t" << b << "\t" << c;

  // A large tray's report runs to thousands of cells: only written where it is read.
  if (!klog::enabled(klog::debug)) return;
  auto os = report_stream();
  os << "\n*** " << tag_ << " ***\n";
  os << "col x row: " << cols << " x " << rows << "\n";
  os << "first:  " << ul.x() << "\t" << ul.y() << "\t" << ul.z() << "\n";
  os << "corner: " << ur.x() << "\t" << ur.y() << "\t" << ur.z() << "\n";
  os << "last:   " << lr.x() << "\t" << lr.y() << "\t" << lr.z() << "\n";
  os << "a^2 = " << a * a << "\n";
  os << "b^2 = " << b * b << "\n";
  os << "c^2 = " << c * c << "\n";
  os << "c2 - (a2 + b2) = " << e << "\n";
  os << "abs(c2 - (a2 + b2)) = " << std::fabs(e) << "\n";
  for (int r = 0; r < rows; ++r) {
    for (int col = 0; col < cols; ++col) {
      const auto it = slot_map_.find(cell_name(r, col));
      if (it == slot_map_.end()) continue;
      const CSlot& cell = *it->second;
      os << fmt::format("({}|{:6.2f}:{:6.2f}:{:6.2f})\t", it->first, cell.x(), cell.y(), cell.z());
    }
    os << "\n";
  }
  BOT_LOG(debug) << os.str();
}

void CManualTray::rehash() {
  std::lock_guard<std::mutex> lock(tray_mutex_);
  const int cols = Col();
  const int rows = Row();
  // The cursors are left alone, so after a change of direction the same cursor value names a
  // different cell.
  sequence_.clear();
  const std::string code = Dir();
  BOT_LOG(debug) << "found tray dir/code: " << code;
  const direction_t& d = direction_of(code);
  BOT_LOG(debug) << d.phrase;
  walk(rows, cols, d, [this](int r, int c) {
    std::string name = cell_name(r, c);
    const auto it = slot_map_.find(name);
    // Only cells present in the map are listed, so the sequence can be shorter than rows times
    // columns. The entry shares the cell with the map and does not copy it.
    if (it != slot_map_.end()) sequence_.push_back(tray_entry_t{std::move(name), it->second});
    return false;
  });
  if (klog::enabled(klog::debug)) {
    std::string names;
    for (const auto& entry : sequence_) names += entry.name + "\t";
    BOT_LOG(debug) << tag_ << " seq: " << names;
  }
}

void CManualTray::start_cell(const tray_cell_point_t& cell) {
  const int rows = Row();
  const int cols = Col();
  // The reference points into the static table, so it outlives the temporary string from Dir().
  const direction_t& d = direction_of(Dir());
  BOT_LOG(debug) << d.phrase;
  int64_t position = 0;
  walk(rows, cols, d, [&](int r, int c) {
    // The position is the number of cells visited before the match: with 3 columns and "code/5",
    // cell (1, 0) is at position 3. It equals the index in sequence_ as long as rehash ran with
    // the same counts and direction.
    if (r == cell.x && c == cell.y) {
      pick_next_set(position);
      place_next_set(position);
      return true;
    }
    ++position;
    return false;
  });
}

int CManualTray::cell_count() { return static_cast<int>(slot_map_.size()); }
int CManualTray::Row() { return rows_; }
int CManualTray::Col() { return cols_; }
std::string CManualTray::Dir() { return conf_tray_direction(); }

// These return the pointers themselves, not copies, so a reference that is kept sees them go empty
// at Close.
std::shared_ptr<CSlot_p>& CManualTray::retrieve_northwest() { return upper_left_; }
std::shared_ptr<CSlot_p>& CManualTray::retrieve_northeast() { return upper_right_; }
std::shared_ptr<CSlot_p>& CManualTray::retrieve_southeast() { return lower_right_; }

std::vector<std::shared_ptr<CSlot>> CManualTray::key_cells() { return {upper_left_, upper_right_, lower_right_}; }

// ---- Pick and place --------------------------------------------------------------------------

double CManualTray::Place_Angle() {
  // The test is asked at every call, so a change of the tray's role counts from the next
  // placement.
  return manual_tray_as_trash() ? options_get_io_place_angle_at_ng() : options_get_io_place_angle();
}

bool CManualTray::use_iocap_get() { return false; }

void CManualTray::Reset() {
  // The medium's own reset would walk key_cells, which here are the corners.
  for (const auto& entry : slot_map_)
    if (entry.second->Payload()) entry.second->Unload();
  // Both cursors go back to the first cell of the existing sequence; neither the grid nor its
  // order is built again.
  count_set(0);
  pick_next_set(0);
  place_next_set(0);
  sig_reset_update();
  Clear_Reset();
}

void CManualTray::eXchng() {
  BOTEX_THROW(BE_GENERIC, botex_info_json(translate_text("Please replace the {1} with a new one.", tag_)));
}

std::shared_ptr<CSlot> CManualTray::Pick_Current() {
  const int64_t cursor = pick_next_get();
  // The end of the tray shows up here: with 6 cells, cursor 6 throws, and an empty sequence throws
  // at 0. The negative check must come before the cast to size_t, which would turn -1 into a huge
  // index.
  if (cursor < 0 || cursor >= static_cast<int64_t>(sequence_.size()))
    BOTEX_THROW(BE_GENERIC, botex_info_json("logic error from tray: [pick]"));
  return sequence_[static_cast<size_t>(cursor)].cell;
}

std::shared_ptr<CSlot> CManualTray::Place_Current() {
  const int64_t cursor = place_next_get();
  if (cursor < 0 || cursor >= static_cast<int64_t>(sequence_.size()))
    BOTEX_THROW(BE_GENERIC, botex_info_json("logic error at m/tray: (" + name_ + "): [place]"));
  return sequence_[static_cast<size_t>(cursor)].cell;
}

// The slot passed in is ignored; the cursor alone says which cell comes next. Picks and places
// raise the same counter but move separate cursors.
void CManualTray::Pick_Next(const std::shared_ptr<CSlot>&) {
  count_incr();
  pick_next_incr();
}

void CManualTray::Place_Next(const std::shared_ptr<CSlot>&) {
  count_incr();
  place_next_incr();
}

int CManualTray::BeginPick() { return 0; }

// Worked out from the cursor, not from which cells hold a chip: 6 cells with the cursor at 4 leave
// 2.
int CManualTray::Remnant() { return static_cast<int>(cell_count() - pick_next_get()); }

int CManualTray::Unoccupied() { return static_cast<int>(cell_count() - place_next_get()); }

int CManualTray::EndPlace() {
  sig_raise(*this, KS_STATE, 0);
  return 0;
}

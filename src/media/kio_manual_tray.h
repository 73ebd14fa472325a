#pragma once
// The manual tray: a rectangular tray of chip pockets that the operator lays on the table.
// Every pocket is a cell (a plain `CSlot` named "<row>:<col>", both from 0, in the slot
// map); the operator teaches only three corners, and the tray computes every cell's
// position from them and arranges the cells into the one sequence in which they are
// picked from and placed into, chosen by a direction code. The machine assembly creates
// it (the main tray, tag "Tray"); the run drives it through the medium operations, and the
// trash tray and the later trays derive from it.
//
// The cells keep their chips in the running-state store under "<tag>$<row>:<col>", so a
// grid built again loses no chip; the cursors and the counter are the medium's own.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/random_access_index.hpp>
#include <boost/multi_index_container.hpp>

#include "media/kio.h"

// A cell of the grid by its row (x) and its column (y), both from 0.
struct tray_cell_point_t {
  int x = 0;
  int y = 0;
};

// One entry of the cell sequence: the cell's name and the cell.
struct tray_entry_t {
  std::string name;
  std::shared_ptr<CSlot> cell;
};

// The order of the cells (position 0 is picked and placed first), with a unique hashed
// index on the name.
using tray_sequence_t = boost::multi_index_container<
    tray_entry_t,
    boost::multi_index::indexed_by<
        boost::multi_index::random_access<>,
        boost::multi_index::hashed_unique<
            boost::multi_index::member<tray_entry_t, std::string, &tray_entry_t::name>>>>;

// Whether the main tray serves only as the NG sink. The answer needs the machine's
// registry of parts, which sits above the media, so the start-up hands the test in; until
// then (and with nullptr) no tray counts as the NG sink.
void manual_tray_set_trash_test(bool (*test)());
bool manual_tray_as_trash();

class CManualTray : public CKio {
 public:
  // The corners' names; a corner's position is stored under "<tag>_<name>.ord".
  static constexpr const char* upper_left_name = "UpperLeftCell";
  static constexpr const char* upper_right_name = "UpperRightCell";
  static constexpr const char* lower_right_name = "LowerRightCell";

  // No cells, no corners, 0 rows and 0 columns; reads nothing.
  CManualTray(const std::string& name, const std::string& tag);
  ~CManualTray() override;

  // ---- Medium operations the tray answers itself -----------------------------------------

  // io_place_angle_at_ng while the tray serves only as the NG sink, else io_place_angle.
  double Place_Angle() override;
  // Loads the row and column counts and the three corners' positions. BE_GENERIC, before
  // anything changes, when the corners do not exist (before Open, after Close).
  void conf_load() override;
  // Trays never use a capacity.
  bool use_iocap_get() override;
  // The three corners: upper left, upper right, lower right (empty when closed).
  std::vector<std::shared_ptr<CSlot>> key_cells() override;
  // Makes the corners and couples their heights, then conf_load, build, calc, rehash.
  int Open() override;
  // Releases the corners; cells and sequence stay.
  void Close() override;
  // calc, then rehash: the positions and the order again, the same cells.
  void Begin() override;
  // Unloads every cell holding a chip, rewinds counter and cursors, raises KS_RESET and
  // clears the reset request.
  void Reset() override;
  // A manual tray is replaced by the operator: always BE_GENERIC with the translated
  // prompt; nothing changes.
  void eXchng() override;
  // The cell at the cursor's position in the sequence; BE_GENERIC outside it. The
  // do_not_touch mark is not looked at: the sequence alone decides.
  std::shared_ptr<CSlot> Place_Current() override;
  std::shared_ptr<CSlot> Pick_Current() override;
  // Counter +1, cursor +1, never wrapped: the end of the tray is the number of cells.
  void Pick_Next(const std::shared_ptr<CSlot>& slot) override;
  void Place_Next(const std::shared_ptr<CSlot>& slot) override;
  int BeginPick() override;
  // Cells less the cursor; below 0 after moving on past the end.
  int Remnant() override;
  // Raises KS_STATE with value 0.
  int EndPlace() override;
  int Unoccupied() override;

  // ---- The grid ------------------------------------------------------------------------

  // Fills the sequence in the order of Dir() from the cells of the slot map.
  virtual void rehash();
  // Replaces every cell by a fresh grid of Row() x Col() cells.
  virtual void build();
  // Every cell's position from the three corners; nothing while a corner is missing.
  virtual void calc();
  virtual int cell_count();
  virtual int Row();
  virtual int Col();
  // The direction code, read at every call; any text but "code/1" .. "code/8" is "code/5".
  virtual std::string Dir();
  virtual std::shared_ptr<CSlot_p>& retrieve_northwest();
  virtual std::shared_ptr<CSlot_p>& retrieve_northeast();
  virtual std::shared_ptr<CSlot_p>& retrieve_southeast();

  // Sets both cursors to the cell's position in the order of Dir(); a cell outside the
  // grid changes nothing.
  void start_cell(const tray_cell_point_t& cell);

  // The name of the cell at row r and column c: "%02d:%02d".
  static std::string cell_name(int row, int col);

 protected:
  // The settings key of a corner's position, whether the corner exists or not.
  std::string corner_ord_key(const char* corner_name) const;

  tray_sequence_t sequence_;
  std::shared_ptr<CSlot_p> upper_left_;
  std::shared_ptr<CSlot_p> upper_right_;
  std::shared_ptr<CSlot_p> lower_right_;
  // Not recursive: no operation that holds it calls another that takes it.
  std::mutex tray_mutex_;
  // Written under the tray mutex, read without it.
  std::atomic<int32_t> rows_{0};
  std::atomic<int32_t> cols_{0};
};

#pragma once
// The tube input: a row of up to eight tube outlets (cells), each a fixed pick position
// where the next chip of its tube waits. The machine assembly makes one ("TubeIn1") when
// the media mode has a tube input; the run picks from it through the medium operations.
// Beyond the base medium it chooses the cell to pick from (rotating over the used cells),
// spaces two picks from one cell so that the next chip can slide down, bars a cell for a
// while after a failed pick, and counts the chips taken per cell against the capacity.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "media/kio.h"

// Guards the blocked cells of every tube input. Taken before a medium's counter lock,
// never after it.
std::mutex& tube_in_mutex();

class CTubeIn : public CKio {
 public:
  CTubeIn(const std::string& name, const std::string& tag);
  ~CTubeIn() override;

  // The option io_tubein_cell_number (1..8; a stored value outside fails "bad arguments.").
  int GetCellNo() override;
  // {"capacity": n, "use_capacity": b}: see the tube cells' description.
  void post(const std::string& js) override;
  int Open() override;
  void Close() override;
  // Both unbar every cell.
  void Begin() override;
  void End() override;
  // Unbars every cell, sets every cell's counter to 0, then the base reset. The pick
  // spacing stamps stay.
  void Reset() override;
  // Tubes are exchanged by hand: BE_GENERIC "Please replace the <tag> with a new one.".
  void eXchng() override;

  // The used, unbarred cell at the medium counter modulo their number, in name order;
  // BE_GENERIC "All tube/in cell disabled, or blocked by pick failure." when there is none.
  std::shared_ptr<CSlot> Pick_Current() override;
  // One chip more on the cell's counter, then the base advance.
  void Pick_Next(const std::shared_ptr<CSlot>& slot) override;
  // Unbars the cells barred longer than the configured tubein_blocked_time.
  int BeginPick() override;
  // Waits until tube_in_cell_wait has passed since the cell's last pick (not on the
  // simulated card), then stamps the cell. May block the calling thread; not to be called
  // for one medium from two threads at once.
  int BeginCellPick(int nozzle, const std::string& slot_name) override;
  int EndCellPick(int nozzle, const std::string& slot_name) override;
  int AfterCellPick(int nozzle, const std::string& slot_name) override;
  int EndPick() override;
  // Bars the cell from now on; a barred cell's time starts again.
  void Pick_Skip(const std::shared_ptr<CSlot>& slot) override;
  void Place_Skip(const std::shared_ptr<CSlot>& slot) override;
  // The capacity minus the chips counted on every cell, used or not.
  int Remnant() override;
  int BeginPlace() override;
  int BeginCellPlace(int nozzle, const std::string& slot_name) override;
  int EndCellPlace(int nozzle, const std::string& slot_name) override;
  int AfterCellPlace(int nozzle, const std::string& slot_name) override;
  int EndPlace() override;

  // Every cell with its chip counter (0 when never counted), in name order.
  std::map<std::string, int> get_cell_counters();

 private:
  // Cell name -> steady-clock nanoseconds of the failed pick that barred it.
  std::map<std::string, int64_t> blocked_cells;
  // Cell name -> steady-clock nanoseconds when the cell was last released for a pick.
  std::map<std::string, int64_t> cell_ticks;
};

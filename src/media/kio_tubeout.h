#pragma once
// The tube output: a row of up to eight tube inlets (cells), each a fixed place position
// from which a dropped chip slides down its tube at once. The machine assembly makes one
// ("TubeOut1") when the media mode has a tube output; the run places into it through the
// medium operations and reads its free space to find it full. Beyond the base medium it
// chooses the cell to place into (rotating over the used cells), spaces two places into
// one cell, and counts the chips per cell against the capacity.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "media/kio.h"

class CTubeOut : public CKio {
 public:
  CTubeOut(const std::string& name, const std::string& tag);
  ~CTubeOut() override;

  // The option io_tubeout_cell_number (1..8; a stored value outside fails "bad arguments.").
  int GetCellNo() override;
  // {"capacity": n, "use_capacity": b}: see the tube cells' description.
  void post(const std::string& js) override;
  int Open() override;
  void Close() override;
  void Begin() override;
  void End() override;
  // Every cell's counter to 0, then the base reset. The place spacing stamps stay.
  void Reset() override;
  // Tubes are exchanged by hand: BE_GENERIC "Please replace the <tag> with a new ones.".
  void eXchng() override;

  // The used cell at the medium counter modulo their number, in name order; BE_GENERIC
  // "All tube/out cell disabled." when no cell is used.
  std::shared_ptr<CSlot> Place_Current() override;
  // One chip more on the cell's counter, then the base advance.
  void Place_Next(const std::shared_ptr<CSlot>& slot) override;
  int BeginPick() override;
  int BeginCellPick(int nozzle, const std::string& slot_name) override;
  int EndCellPick(int nozzle, const std::string& slot_name) override;
  int AfterCellPick(int nozzle, const std::string& slot_name) override;
  int EndPick() override;
  void Pick_Skip(const std::shared_ptr<CSlot>& slot) override;
  void Place_Skip(const std::shared_ptr<CSlot>& slot) override;
  int BeginPlace() override;
  // Waits until tube_out_cell_wait has passed since the cell's last place (not on the
  // simulated card; an interruption point), then stamps the cell. Not to be called for one
  // medium from two threads at once.
  int BeginCellPlace(int nozzle, const std::string& slot_name) override;
  // The chips have gone down their tubes: every cell holding one is emptied.
  int EndCellPlace(int nozzle, const std::string& slot_name) override;
  int AfterCellPlace(int nozzle, const std::string& slot_name) override;
  int EndPlace() override;
  // The capacity minus the chips counted on every cell, used or not.
  int Unoccupied() override;

  // Every cell with its chip counter (0 when never counted), in name order.
  std::map<std::string, int> get_cell_counters();

 private:
  // Cell name -> steady-clock nanoseconds when the cell was last released for a place.
  std::map<std::string, int64_t> cell_ticks;
};

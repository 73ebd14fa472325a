#pragma once
// The trash (NG) tray: the grid of drop places that takes the chips failing programming or
// a check. Its corners are not taught one by one: one corner position, the tray's size and
// its grid are options, and the tray derives the three corners from them at every
// configuration load. It has its own direction code, place angle and exchange, which may
// be unattended. The machine assembly creates one, "NG1", on every model; the run places
// rejected chips into it.
#include <atomic>
#include <cstdint>
#include <string>

#include "media/kio_manual_tray.h"

class CTrashTray : public CManualTray {
 public:
  CTrashTray(const std::string& name, const std::string& tag);
  ~CTrashTray() override;

  // The head goes exactly to the derived positions, picking at no angle.
  double z_place_gap() override;
  double z_pick_gap() override;
  double Pick_Angle() override;
  double Place_Angle() override;  // io_place_angle_at_ng
  // Reads ng_corner_ord, the size and the grid (refusing stored values out of range),
  // writes the three corners, then loads them as the manual tray does. Nothing is written
  // when a read fails.
  void conf_load() override;
  // conf_load, build, calc, rehash: the options take effect at every Begin.
  void Begin() override;
  // Returns at once with ng_unattended; else BE_GENERIC with the translated prompt.
  void eXchng() override;
  // No event: nobody is told of the end of an NG placing pass.
  int EndPlace() override;

  int Row() override;
  int Col() override;
  std::string Dir() override;  // ng_tray_direction

 private:
  std::atomic<int32_t> ng_rows_{0};
  std::atomic<int32_t> ng_cols_{0};
};

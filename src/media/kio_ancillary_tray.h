#pragma once
// The ancillary tray: a second tray that lies crosswise beside the main tray. The operator
// teaches only its upper-left corner; the other two corners follow from that corner and the
// main tray's geometry at every load, and chips on it are picked and placed a quarter turn
// from the main tray's angles. It has its own row, column and direction settings. The
// machine assembly creates it ("AncTray") where the model and the options ask for it.
#include <memory>
#include <string>

#include "media/kio_manual_tray.h"

// The main tray the ancillary tray derives its corners from. The registry of the machine's
// parts sits above the media, so the start-up hands the getter in; until then (and with
// nullptr) there is no main tray.
void ancillary_tray_set_main_tray(std::shared_ptr<CManualTray> (*main_tray)());

class CAncillaryTray : public CManualTray {
 public:
  CAncillaryTray(const std::string& name, const std::string& tag);
  ~CAncillaryTray() override;

  // io_pick_angle + 90 and io_place_angle + 90, NG sink or not: the tray is turned.
  double Pick_Angle() override;
  double Place_Angle() override;
  // Loads the taught corners, derives and stores the upper-right and lower-right corners
  // from the upper-left one and the main tray, then loads them again. BE_GENERIC, with
  // nothing written, when there is no main tray, when either tray has no corners, or when
  // the main tray has a single column (no column pitch to turn).
  void conf_load() override;
  // The manual Open; the two derived corners are never looked at by the camera.
  int Open() override;
  // The ancillary tray is replaced by hand: BE_GENERIC with the translated prompt.
  void eXchng() override;
  // Nothing to tell: returns 0.
  int EndPlace() override;

  int Row() override;  // io_ancillary_tray_rows, at every call
  int Col() override;  // io_ancillary_tray_cols, at every call
  std::string Dir() override;  // ancillary_tray_direction
};

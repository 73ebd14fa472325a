#pragma once
// The two optional stations, kept as media so that their positions are taught and stored
// like any cell's. The machine assembly makes each one only when its configuration key
// says the machine has it, and holds it in the part registry:
// - the fixer ("Fixer"): a fixture with one place per programmer socket of the socket
//   layout in force, named like the sockets ("M1" .. "M8", "S1" .. "S4", ...);
// - the gate guard ("Gateguard"): one place, "checkpoint", where a finished chip waits
//   for the pin check.
// The head stands still above them, so every Z and angle value is 0.
#include <string>
#include <vector>

#include "media/kio.h"

// What the two stations share: the zero motion values and the building of named slots.
class CKaStation : public CKio {
 public:
  using CKio::CKio;

  double z_limit() override;
  double z_place_wait() override;
  double z_pick_wait() override;
  double z_place_gap() override;
  double z_pick_gap() override;
  double Pick_Angle() override;
  double Place_Angle() override;

 protected:
  // Drops every slot, makes one positioned slot per name (in order, a repeated name once)
  // and loads each one's stored position.
  void load_slots(const std::vector<std::string>& names);
};

class CKaFixer : public CKaStation {
 public:
  CKaFixer();
  // The slots of the socket layout machine_io_model; none for a layout not in the table.
  void conf_load() override;
};

class CKaGateguard : public CKaStation {
 public:
  CKaGateguard();
  // The one slot "checkpoint".
  void conf_load() override;
};

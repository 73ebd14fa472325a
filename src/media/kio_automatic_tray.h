#pragma once
// The automatic tray: the main tray of a machine with an automatic tray exchanger. It is
// used as the manual tray, but it cannot begin while the exchanger does not report ready,
// and instead of asking the operator for a new tray it drives the exchanger through the
// configured steps of output switchings and pauses, then waits for the ready input. The
// machine assembly creates it ("AT", tag "Tray") when the exchanger is fitted; the run
// calls its exchange when the tray is used up.
#include <string>

#include "media/kio_manual_tray.h"

// Reads the exchanger's ready input once: true when it is not 0. Needs no tray.
bool auto_tray_ready_p();

class CAutoTray : public CManualTray {
 public:
  CAutoTray(const std::string& name, const std::string& tag);
  ~CAutoTray() override;

  // BE_GENERIC, before anything is computed, while the ready input reads 0; else calc and
  // rehash as the manual tray.
  void Begin() override;
  // Reads the whole step script first (a pause beyond 32 bits raises the standard
  // out-of-range error with nothing switched), tells the operator, runs the exchange steps
  // between KS_MOTION_BEGIN and KS_MOTION_END, waits 2 s, then polls the ready input (5001
  // times, 10 ms apart); BE_GENERIC when it never comes. A failure during the steps switches
  // the output off and raises KS_MOTION_END before it goes on. Blocks the caller's thread
  // throughout and takes no lock of the tray.
  void eXchng() override;
  std::string Dir() override;
};

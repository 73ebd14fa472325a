#pragma once
// The part registry: process-wide entries that hold the machine's parts, each reached
// through its ka_<part> getter. The single parts are handed out as copies, safe to take while
// another thread sets the entry.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "motion/fp0r.h"  // ka_fp0r: the PLC link lives with the relay clamps that use it

class CKaCamera;
class CKaClamp;
class CKaFixer;
class CKaGateguard;
class CKaHead;
class CKaNozzle;
class CKaVision;
class CManualTray;
class CProcQueue;

// The machine's one head.
std::shared_ptr<CKaHead> ka_head();
void ka_head_set(std::shared_ptr<CKaHead> head);
// The nozzles in creation order; the head holds a reference to this very vector.
std::vector<std::shared_ptr<CKaNozzle>>& ka_nozzles();
// The machine's one vision object.
std::shared_ptr<CKaVision> ka_vision();
void ka_vision_set(std::shared_ptr<CKaVision> vision);
// The vision work queue; the boot makes and starts it, the shutdown stops and clears it.
std::shared_ptr<CProcQueue> ka_procqueue();
void ka_procqueue_set(std::shared_ptr<CProcQueue> queue);

// The main tray, empty when the machine has none (also the NG tray "NG" of a machine whose
// media are no trays but whose tray serves as the NG sink).
std::shared_ptr<CManualTray> ka_tray();
void ka_tray_set(std::shared_ptr<CManualTray> tray);
// The ancillary tray beside the main tray, empty when the machine has none.
std::shared_ptr<CManualTray> ka_ancillary_tray();
void ka_ancillary_tray_set(std::shared_ptr<CManualTray> tray);

// The media mode (KIO_KIND bits) of the option machine_io, read at every call.
uint32_t ka_machine_io_mode();

// The carried camera and the fixed camera (none on codes 110 and 111).
std::shared_ptr<CKaCamera> ka_carried_camera();
void ka_carried_camera_set(std::shared_ptr<CKaCamera> camera);
std::shared_ptr<CKaCamera> ka_fixed_camera();
void ka_fixed_camera_set(std::shared_ptr<CKaCamera> camera);

// The fixer and the gate-guard stations; empty unless fixer_used or gateguard_used had
// the build make them.
std::shared_ptr<CKaFixer> ka_fixer();
void ka_fixer_set(std::shared_ptr<CKaFixer> fixer);
std::shared_ptr<CKaGateguard> ka_gateguard();
void ka_gateguard_set(std::shared_ptr<CKaGateguard> gateguard);

// Socket clamps by site ("A1" ... "D2"), iterated in site order.
std::map<std::string, std::shared_ptr<CKaClamp>>& ka_clamps();

// The clamps a machine code has, by site, each named "Clamp_<site>" (the build's clamp step
// copies them into ka_clamps).
std::map<std::string, std::shared_ptr<CKaClamp>> ka_clamps_make(int machine_code);

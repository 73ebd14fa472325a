#pragma once
// The machine instance and the part registry. `CKaAvatar` assembles the machine: it makes every
// part (Create), lets each read its configuration (Conf_Load), brings them to a working state
// (Open), to rest (Close) and lets go of them (Release). The parts are not its members: they live
// in process-wide entries, each reached through its ka_<part> getter, which is how the engine,
// the API and the scripts find them. The boot owns the instance (ka_avatar) and runs the
// lifecycle. The single parts are handed out as copies, safe to take while another thread sets
// the entry. The containers (nozzles, clamps, devices, NG trays) are handed out as copies too,
// each taken whole from its entry: a copy keeps its parts alive whatever the release does
// meanwhile, and a copy taken after the release is empty. The containers change
// only while the machine is built or released, and only through their setters.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "motion/fp0r.h"  // ka_fp0r: the PLC link lives with the relay clamps that use it

#include <boost/core/noncopyable.hpp>

class CBotAlarm;
class CCpkMark;
class CKaCamera;
class CKaClamp;
class CKaDevice;
class CTapeIn;
class CTapeOut;
class CTrashTray;
class CTubeIn;
class CTubeOut;
class CKaFixer;
class CKaGateguard;
class CKaHead;
class CKaNozzle;
class CKaVision;
class CManualTray;
class CProcQueue;

// The machine's one head.
std::shared_ptr<CKaHead> ka_head();
// The head for a step that cannot go on without one: BE_GENERIC "machine part is missing:
// ka_head" while the machine has none.
std::shared_ptr<CKaHead> ka_head_required();
void ka_head_set(std::shared_ptr<CKaHead> head);
// The nozzles in creation order; the head keeps its own copy, taken when it is made.
std::vector<std::shared_ptr<CKaNozzle>> ka_nozzles();
void ka_nozzles_set(std::vector<std::shared_ptr<CKaNozzle>> nozzles);
// Changes the list in one step under the registry's lock (change must not use the registry);
// when change throws, the list stays as it was.
void ka_nozzles_update(const std::function<void(std::vector<std::shared_ptr<CKaNozzle>>&)>& change);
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
std::map<std::string, std::shared_ptr<CKaClamp>> ka_clamps();
void ka_clamps_set(std::map<std::string, std::shared_ptr<CKaClamp>> clamps);

// The programmer sites in the order they are taken: "A1", "A2", "B1", ... "D2".
std::span<const char* const> ka_sites();

// The clamps a machine code has, by site, each named "Clamp_<site>" (the build's clamp step
// copies them into ka_clamps).
std::map<std::string, std::shared_ptr<CKaClamp>> ka_clamps_make(int machine_code);

// The alarm outputs and the tower light.
std::shared_ptr<CBotAlarm> ka_alarm();
void ka_alarm_set(std::shared_ptr<CBotAlarm> alarm);
// The programmer devices by site ("A1" ... "D2"), iterated in site order.
std::map<std::string, std::shared_ptr<CKaDevice>> ka_devices();
void ka_devices_set(std::map<std::string, std::shared_ptr<CKaDevice>> devices);
// As ka_nozzles_update.
void ka_devices_update(const std::function<void(std::map<std::string, std::shared_ptr<CKaDevice>>&)>& change);
// The NG trays in creation order.
std::vector<std::shared_ptr<CTrashTray>> ka_trashtrays();
void ka_trashtrays_set(std::vector<std::shared_ptr<CTrashTray>> trays);
// As ka_nozzles_update.
void ka_trashtrays_update(const std::function<void(std::vector<std::shared_ptr<CTrashTray>>&)>& change);
// Tape inputs 1 and 2 (a remote feeder has only the first), the tape output, the tube input and
// output; each empty when the media mode has no such medium.
std::shared_ptr<CTapeIn> ka_reelin1();
void ka_reelin1_set(std::shared_ptr<CTapeIn> tape);
std::shared_ptr<CTapeIn> ka_reelin2();
void ka_reelin2_set(std::shared_ptr<CTapeIn> tape);
std::shared_ptr<CTapeOut> ka_reelout();
void ka_reelout_set(std::shared_ptr<CTapeOut> tape);
std::shared_ptr<CTubeIn> ka_tubein();
void ka_tubein_set(std::shared_ptr<CTubeIn> tube);
std::shared_ptr<CTubeOut> ka_tubeout();
void ka_tubeout_set(std::shared_ptr<CTubeOut> tube);
// The CPK mark point.
std::shared_ptr<CCpkMark> ka_cpk_mark();
void ka_cpk_mark_set(std::shared_ptr<CCpkMark> mark);

// The machine instance. Each operation returns 0; a part that fails throws its botex out of
// the operation at that step, leaving what was done so far in the registry.
class CKaAvatar : private boost::noncopyable {
 public:
  CKaAvatar() = default;
  virtual ~CKaAvatar();
  // Makes the parts for the machine code, the media mode and the configuration switches;
  // appends to the registry's containers without clearing them.
  virtual int Create();
  virtual int Conf_Load();
  virtual int Open();
  virtual int Close();
  // Empties the registry but for the fixer, the gate guard, the PLC link and the vision queue,
  // reporting each part that another holder still keeps. Never fails.
  virtual int Release();

  uint32_t ka_machine_io_mode() const { return ::ka_machine_io_mode(); }
};

// The machine instance the boot holds between initialisation and uninitialisation.
std::shared_ptr<CKaAvatar> ka_avatar();
void ka_avatar_set(std::shared_ptr<CKaAvatar> avatar);
// A new instance of the class that builds this machine code.
std::shared_ptr<CKaAvatar> ka_avatar_make(int machine_code);
// Test seam: while set, ka_avatar_make returns what `make` gives for the code; empty restores
// the catalogue's choice.
void ka_avatar_make_override(std::function<std::shared_ptr<CKaAvatar>(int machine_code)> make);

// The check of the machine body offered to scripts under two names: air pressure, the
// security door, then the servo alarms of the axes. (0, "all good.") or (-1, the translated
// reason of the first check that failed).
struct avatar_check_result {
  int code;
  std::string text;
  bool operator==(const avatar_check_result&) const = default;
};
avatar_check_result avatar_bodycheck();
avatar_check_result avatar_action_guard();

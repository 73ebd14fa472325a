#pragma once
// Height correction ("ever"): a mode body of the run engine that re-teaches the Z of the places
// where chips are picked and placed, by touching a reference chip down with the first nozzle.
// It measures the key cells of the used tape inputs, the first calibrated socket (whose height
// then stands for every socket of every device) and the key cells of the tape output, carrying
// one chip taken from a tape input cell that measured well and putting it back at the end.
// Each height is stored on its slot at once; what was measured or refused goes into the
// height-correction result, which the API and the smith run report. Beside it the engine's
// status snapshot of the whole machine.
#include <memory>

#include <json/value.h>

class CKaNozzle;
class CKio;
class CSlot;

// False at once while the engine is busy; else run word 0 and the body started as "ever".
bool ever_start();

namespace ever {
// The run body: "begin", the work with the first nozzle and a 2.0 mm margin, "end" (also after
// a failure).
void _ever_loop_();
// The work: tape inputs, the reference chip taken, one socket, the tape output, the chip back.
void __ever_loop__(const std::shared_ptr<CKaNozzle>& nozzle, double margin);
}  // namespace ever

// A copy of the height-correction result (null before the first run).
Json::Value ever_info_json();

// The probe margin: added to a slot's stored Z to give the probe's limit.
inline constexpr double ever_probe_margin = 2.0;

// The steps of the work, in the order it takes them.
// Every key cell of the medium measured, each height spread.
void ever_medium(const std::shared_ptr<CKio>& medium, const std::shared_ptr<CKaNozzle>& nozzle, double margin);
// The chip taken from the first tape input whose first cell passed; that cell, or none.
std::shared_ptr<CSlot> ever_take_chip(const std::shared_ptr<CKaNozzle>& nozzle);
// The first socket that calibrated well: chip placed, measured, picked, its height spread.
// BE_GENERIC "Please do calibration first." when no calibration has run in this process.
void ever_devices(const std::shared_ptr<CKaNozzle>& nozzle, double margin);
// The chip placed back into the cell it was taken from; nothing for none.
void ever_return_chip(const std::shared_ptr<CSlot>& reference, const std::shared_ptr<CKaNozzle>& nozzle);
// One slot's entry: "orig_ord", "new_ord", "delta"; "no_used"; or "no_pass" with the failure
// recorded at the top and raised on.
void ever_socket_result(const std::shared_ptr<CSlot>& slot, const std::shared_ptr<CKaNozzle>& nozzle, double margin);
// The camera sees a chip in the slot, then its height is probed.
void ever_check_chip(const std::shared_ptr<CSlot>& slot, const std::shared_ptr<CKaNozzle>& nozzle, double margin);
// The nozzle over the slot probes down to the slot's Z + margin; the height it touched is stored.
void ever_probe_height(const std::shared_ptr<CSlot>& slot, const std::shared_ptr<CKaNozzle>& nozzle, double margin);
// The nozzle over the slot picks from or places into it; a head that refuses or picks nothing
// raises.
void ever_pick_from(const std::shared_ptr<CSlot>& slot, const std::shared_ptr<CKaNozzle>& nozzle);
void ever_place_into(const std::shared_ptr<CSlot>& slot, const std::shared_ptr<CKaNozzle>& nozzle);
// True when the result holds an entry for the slot without an error (from any run of this
// process).
bool ever_cell_passed(const std::shared_ptr<CSlot>& slot);

// The slot's Z handed to the slots that share it, each keeping its X and Y and raising its
// position event: from a socket to every socket of every device; from a cell of a tape output,
// tube output, tube input or tray to every key cell of that medium; from a tape input to none.
void ever_spread_height(const std::shared_ptr<CSlot>& slot);
void ever_spread_height_medium(const std::shared_ptr<CKio>& medium, double z);

// The whole machine as the API reports it: every device with its sockets, every nozzle, the
// trays with their counts, the tapes and tubes with their cells, the open job, project and
// session, and whether a mode runs. Only reads; a best-effort snapshot while a run goes on.
Json::Value bnw_status_json();

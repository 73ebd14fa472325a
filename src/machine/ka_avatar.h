#pragma once
// The part registry: process-wide entries that hold the machine's parts, each reached
// through its ka_<part> getter.
#include <map>
#include <memory>
#include <string>
#include <vector>

class CFP0R;
class CKaClamp;
class CKaHead;
class CKaNozzle;

// The machine's one head.
std::shared_ptr<CKaHead>& ka_head();
// The nozzles in creation order; the head holds a reference to this very vector.
std::vector<std::shared_ptr<CKaNozzle>>& ka_nozzles();

// The tq03 PLC link; empty outside the boot's PLC start-up and shut-down.
std::shared_ptr<CFP0R>& ka_fp0r();
// Socket clamps by site ("A1" ... "D2"), iterated in site order.
std::map<std::string, std::shared_ptr<CKaClamp>>& ka_clamps();

// The clamps a machine code has, by site, each named "Clamp_<site>" (the build's clamp step
// copies them into ka_clamps).
std::map<std::string, std::shared_ptr<CKaClamp>> ka_clamps_make(int machine_code);

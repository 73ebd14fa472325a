#pragma once
// A medium: anything the head takes chips from or puts chips into (a tray, a tape reel, a
// tube, a programmer device with its sockets, a fixer, a gate guard). It is a named set of
// slots with an event signal; it is always held through a shared pointer, owns its slots
// through its slot map and is told by each slot of its changes (`sig_slot_update`). The
// machine assembly creates the media; the run and the scripts drive them.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/back_end.h"
#include "media/ka_slot.h"

enum KIO_SIG : int32_t {
  KS_STATE = 0,         // a device's status, a manual tray's EndPlace, a used flag set from outside
  KS_COLOR = 1,         // a slot took a colour; the text is the colour record
  KS_RESET = 2,         // the medium was reset
  // 3 is raised by nothing.
  KS_SLOT = 4,          // a slot changed; value: its SLOT_SIG code, text: its name
  KS_COUNTER = 5,       // counter or capacity changed
  KS_MOTION_BEGIN = 6,  // a feeder step or a tray exchange begins
  KS_MOTION_END = 7,    // ... and has ended
  KS_ABNORMAL = 8,      // a device's ready check found it abnormal
  KS_PLACING = 9,       // the head places into a device: value 1 when it begins, 0 when it ends
};

// The colour a slot takes in a display of its medium; scripts may pass any value.
enum SLOT_COLOR_CODE : int32_t {
  SCC_FAILED = 0,     // a chip with a result other than 0 and -1 was placed
  SCC_PASSED = 2,     // a chip with result 0 was placed
  SCC_PICKED = 3,     // a chip was picked from an input slot
  SCC_NO_RESULT = 5,  // a chip never programmed (result -1) was placed
};

// The slots of a medium by name, in byte order of the names.
class CSlotFactory {
 public:
  CSlotFactory() = default;
  CSlotFactory(const CSlotFactory&) = delete;
  CSlotFactory& operator=(const CSlotFactory&) = delete;
  virtual ~CSlotFactory();

 protected:
  std::map<std::string, std::shared_ptr<CSlot>> slot_map_;
};

class CKio : public CSlotFactory, public CBackEnd<KIO_SIG>, public std::enable_shared_from_this<CKio> {
 public:
  // Reads nothing from any store.
  CKio(const std::string& name, const std::string& tag);
  ~CKio() override;

  // A slot of this medium changed: raises KS_SLOT with the code and the slot's name.
  virtual void sig_slot_update(const std::string& slot_name, SLOT_SIG code);

  // The name tells the concrete medium ("TapeIn1/air", "MT", ...); the tag prefixes every
  // stored key of the medium and of its slots, and media of different classes may share it.
  const std::string& KioName() const { return name_; }
  const std::string& KioTag() const { return tag_; }

 protected:
  std::string name_;
  std::string tag_;
};

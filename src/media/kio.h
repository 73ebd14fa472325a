#pragma once
// A medium: anything the head takes chips from or puts chips into (a tray, a tape reel, a
// tube, a programmer device with its sockets, a fixer, a gate guard). It is a named set of
// slots with an event signal; it is always held through a shared pointer, owns its slots
// through its slot map and is told by each slot of its changes (`sig_slot_update`). The
// machine assembly creates the media; the run and the scripts drive them through the same
// virtual operations, and each concrete medium overrides what it does differently.
//
// The medium keeps almost nothing itself: its counter, cursors and capacity live in the
// running-state store, its used flag and description row id in the settings, all keyed
// by its tag, so a medium built again after a restart carries on where the last one was.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

using slot_map_t = std::map<std::string, std::shared_ptr<CSlot>>;

// The slots of a medium by name, in byte order of the names (Cell1, Cell10, Cell2, ...).
class CSlotFactory {
 public:
  CSlotFactory() = default;
  CSlotFactory(const CSlotFactory&) = delete;
  CSlotFactory& operator=(const CSlotFactory&) = delete;
  virtual ~CSlotFactory();

 protected:
  slot_map_t slot_map_;
};

class CKio : public CSlotFactory, public CBackEnd<KIO_SIG>, public std::enable_shared_from_this<CKio> {
 public:
  // Reads nothing from any store.
  CKio(const std::string& name, const std::string& tag);

  // ---- The 48 virtual operations, in their fixed order --------------------------------
  ~CKio() override;

  // A slot of this medium changed: raises KS_SLOT with the code and the slot's name.
  virtual void sig_slot_update(const std::string& slot_name, SLOT_SIG code);
  // Raises KS_COLOR with the colour record (the slot's name and the code in a binary
  // archive). BE_GENERIC "invalid slot: <name> @ <tag>" when the slot is not one of this
  // medium's, whatever its name.
  virtual void sig_color_update(std::shared_ptr<CSlot> slot, SLOT_COLOR_CODE code);
  virtual void sig_reset_update();
  virtual void sig_counter_update();

  // What the head reads at a slot of this medium, at each call.
  virtual double z_limit();  // z of the configured physical limit
  virtual double z_place_wait();
  virtual double z_pick_wait();
  virtual double z_place_gap();
  virtual double z_pick_gap();
  virtual double Pick_Angle();
  virtual double Place_Angle();

  // Replaces the slots by GetCellNo() generic cells "Cell1".. and loads their positions.
  // Their chips stay: they live in the running-state store.
  virtual void conf_load();
  virtual int GetCellNo();

  // The capacity and whether it is in use belong to this tag and the current job ("Fake"
  // without one), so a new job starts at 0 and not in use. Both setters raise KS_COUNTER,
  // changed or not.
  virtual int iocap_get();
  virtual void iocap_set(int n);
  virtual bool use_iocap_get();
  virtual void use_iocap_set(bool flag);

  // Takes a description (JSON text); the base medium ignores it.
  virtual void post(const std::string& js);
  // The slots in map order; the list shares them with the medium.
  virtual std::vector<std::shared_ptr<CSlot>> key_cells();

  virtual int Open();
  virtual void Close();
  virtual void Begin();
  virtual void End();
  // Unloads every slot holding a chip (parcels untouched), rewinds counter and cursors,
  // raises KS_RESET and clears the reset request. The capacity stays.
  virtual void Reset();
  // The base medium cannot be exchanged: BE_GENERIC "eXchng".
  virtual void eXchng();

  // The slot at the cursor in map order; BE_GENERIC when the cursor is outside the map or
  // the slot is marked do_not_touch. Changes nothing.
  virtual std::shared_ptr<CSlot> Place_Current();
  virtual std::shared_ptr<CSlot> Pick_Current();
  // Counts the chip and advances the cursor, back to 0 past the last slot (a cursor that
  // is negative as an unsigned number too). The slot is not used here.
  virtual void Pick_Next(const std::shared_ptr<CSlot>& slot);
  virtual void Place_Next(const std::shared_ptr<CSlot>& slot);

  virtual int BeginPick();
  virtual int BeginCellPick(int nozzle, const std::string& slot_name);
  virtual int EndCellPick(int nozzle, const std::string& slot_name);
  virtual int AfterCellPick(int nozzle, const std::string& slot_name);
  virtual int EndPick();
  virtual void Pick_Skip(const std::shared_ptr<CSlot>& slot);
  virtual void Place_Skip(const std::shared_ptr<CSlot>& slot);
  virtual bool Pick_Endp();  // Remnant() <= 0
  virtual int Remnant();     // Unoccupied()
  virtual int Taken();       // the counter
  virtual int BeginPlace();
  virtual int BeginCellPlace(int nozzle, const std::string& slot_name);
  virtual int EndCellPlace(int nozzle, const std::string& slot_name);
  virtual int AfterCellPlace(int nozzle, const std::string& slot_name);
  virtual int EndPlace();
  virtual bool Place_Endp();  // Unoccupied() <= 0
  virtual int Unoccupied();   // capacity minus counter; negative when over-counted
  virtual int Occupied();     // the counter

  // ---- Names, flags and the stored description -----------------------------------------

  // The name tells the concrete medium ("TapeIn1/air", "MT", ...); the tag prefixes every
  // stored key of the medium and of its slots, and media of different classes may share it.
  const std::string& KioName() const { return name_; }
  const std::string& KioTag() const { return tag_; }
  slot_map_t& GetSlotMap() { return slot_map_; }
  const slot_map_t& GetSlotMap() const { return slot_map_; }

  // The used flag of the current machine layout. Use writes it for this layout and for all
  // layouts; the cached flag (IsUsed) follows only at Sync_Used, so a run keeps its view.
  void Use(bool flag);
  bool Used();
  void Sync_Used();
  bool IsUsed() const { return used_; }

  // The run's request to reset this medium at its next check (after an exchange).
  void Next_Reset() { reset_request_ = true; }
  void Clear_Reset() { reset_request_ = false; }
  bool Wait_Reset() const { return reset_request_; }

  // The pick angle under its second name.
  double Angle() { return Pick_Angle(); }

  // The description row in table `io`: id() makes one ({"capacity":2147483647}, posted)
  // when the medium has none; fill stores a new row and remembers its id; js_post fills
  // and posts; js_get reads the row's text, empty when the row is gone (its argument is
  // not used). Database failures raise BE_SQLITE; a failed fill keeps the old id.
  int64_t id();
  void fill(const std::string& js);
  void js_post(const std::string& js);
  std::string js_get(const std::string& unused = std::string());

  // ---- Counter and cursors, for the media built on this one -----------------------------
  // Each add-one is one locked read and write, so concurrent advances lose no count.
  int64_t count_get();
  void count_set(int64_t value);
  int64_t count_incr();
  int64_t pick_next_get();
  void pick_next_set(int64_t value);
  int64_t pick_next_incr();
  int64_t place_next_get();
  void place_next_set(int64_t value);
  int64_t place_next_incr();

 protected:
  // The lock of the counter and the cursors, for media that keep counters of their own
  // beside them: an advance of theirs and a reset cannot interleave. Not held by the caller
  // of any operation above.
  std::mutex& count_mutex() { return count_mutex_; }

  std::string name_;
  std::string tag_;

 private:
  std::string capacity_key(const char* what) const;
  int64_t incr_locked(const std::string& key);
  // Counter +1 and cursor +1, wrapped to 0 past the last slot, in one hold.
  void advance(const std::string& cursor_key);
  std::shared_ptr<CSlot> slot_at_cursor(const std::string& cursor_key, const std::string& range_error,
                                        const char* do_not_touch_error);

  const std::string count_key_;
  const std::string pick_key_;
  const std::string place_key_;
  const std::string used_key_;
  // Held over every read-modify-write of the counter and the cursors; never while an event
  // is raised or another virtual operation runs.
  std::mutex count_mutex_;
  // Plain flags: one thread writes, any may read; atomic only so that reads are defined.
  std::atomic<bool> reset_request_{false};
  std::atomic<bool> used_{true};
};

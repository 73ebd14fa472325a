#pragma once
// Slots: holders with a position, an owning medium, a used flag, a bad mark, behaviour
// flags and events. A medium owns its slots and each slot refers back to it weakly, so a
// slot never keeps its medium alive; the head and the nozzles are slots without a medium.
// `CSlot` is the slot whose position is computed (the grid cells of a manual tray);
// `CSlot_p` keeps its position in the settings (medium cells, taught corners, the head,
// the nozzles). A slot tells its medium of every change through `sig_slot_update`.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/core/noncopyable.hpp>
#include <boost/signals2/signal.hpp>

#include "core/back_end.h"
#include "core/ka_point.h"
#include "media/holder.h"

class CKio;
enum SLOT_COLOR_CODE : int32_t;

enum SLOT_SIG : int32_t {
  SS_NONE = 0,      // a nozzle's load and unload, which bypass the medium
  SS_PARCEL = 1,    // the held chip changed
  SS_RESULT = 2,    // a result was booked or cleared
  SS_POSITION = 3,  // the position was set or its height followed another slot
  SS_USABLE = 4,    // the used flag or the bad mark was set
  SS_STATUS = 5,
  SS_STATE = 6,     // a socket's state; the event's value is the new state
};

class CSlot : public CHolder, public ka_point_t, public CBackEnd<SLOT_SIG>, private boost::noncopyable {
 public:
  // Result: the last subscriber's value, if any.
  using height_signal_t = boost::signals2::signal<int(int, CSlot*)>;

  // owner may be empty (the head, a nozzle); the holder name is fixed here.
  CSlot(const std::shared_ptr<CKio>& owner, const std::string& name);
  ~CSlot() override;

  void Load(int64_t id) override;
  int64_t Unload() override;
  // Persists the used flag; the cached flag follows only at Sync_Used.
  virtual void Use(bool flag);
  // The persisted used flag (a key never written reads as used).
  virtual bool Used();
  // The cached used flag.
  virtual bool IsUsed();
  // "<tag>_<name>" while the medium lives, else the bare name.
  virtual std::string node_name();
  // A computed position is neither set nor stored: both fail with BE_GENERIC.
  virtual void set_org(double x, double y, double z);
  virtual void persist();
  virtual void load_from_db();

  void Sync_Used();
  bool IsBad() const;
  // The mark waits for Sync_Bad, so a run in progress keeps its view of the slot.
  void MarkBad(bool flag);
  void Sync_Bad();

  const std::string& GetSlotName() const { return name_; }
  std::weak_ptr<CKio> GetKio() const { return owner_; }
  // A slot has no colour of its own; its medium colours it.
  SLOT_COLOR_CODE color_code() const;

  bool do_not_touch_get() const { return do_not_touch_; }
  void do_not_touch_set(bool v) { do_not_touch_ = v; }
  bool do_not_yell_get() const { return do_not_yell_; }
  void do_not_yell_set(bool v) { do_not_yell_ = v; }
  bool nozzle_reachable_get() const { return nozzle_reachable_; }
  void nozzle_reachable_set(bool v) { nozzle_reachable_ = v; }
  bool camera_reachable_get() const { return camera_reachable_; }
  void camera_reachable_set(bool v) { camera_reachable_ = v; }

  // Events on this slot's own signal only, except update_position, which also tells the
  // medium.
  void update_parcel();
  void update_result();
  void update_position();
  void update_usable();
  void update_status();
  // Fires the height-update signal, so every slot watching this one takes its z.
  void update_height();

  // This slot follows the height of other from now until this slot is destroyed; watching
  // the same slot again adds nothing. The destructor waits for a height update of this slot
  // that another thread is making.
  int height_watch(const std::shared_ptr<CSlot>& other);
  // Takes the source's z and persists it; on failure the slot keeps its old z.
  int height_watcher(int n, CSlot* source);
  height_signal_t& get_slot_height_update_signal() { return height_sig_; }

 protected:
  std::string used_key();
  // Tells the medium, while it lives, of a change of this slot.
  void notify_owner(SLOT_SIG code);
  void set_coordinates(double x, double y, double z);
  bool same_coordinates(double x, double y, double z) const;
  // The stored form of the position, "%.3f %.3f %.3f".
  std::string org_text() const;

  std::string name_;
  std::weak_ptr<CKio> owner_;

 private:
  // "<tag>_<name>", built once (empty without a medium): the medium's tag never changes.
  const std::string owned_node_name_;
  // The used flag's key and the node name it was built from: built again only when the node
  // name changes (the medium gone, a socket's io model changed), not at each of the many reads
  // a run makes.
  std::mutex used_key_mutex_;
  std::string used_key_node_;
  std::string used_key_;

  // Plain flags in meaning; atomic because the run, the API and scripts use them from
  // their own threads.
  std::atomic<bool> used_{true};
  std::atomic<bool> bad_{false};
  std::atomic<bool> pending_bad_{false};
  std::atomic<bool> do_not_touch_{false};
  std::atomic<bool> do_not_yell_{false};
  std::atomic<bool> nozzle_reachable_{true};
  std::atomic<bool> camera_reachable_{true};
  // What the handlers connected to the watched slots reach this slot through: they hold it,
  // not the slot, so a handler that starts after the destructor's does nothing.
  struct height_watch_guard;
  height_signal_t height_sig_;
  std::shared_ptr<height_watch_guard> watch_guard_;
  std::mutex watches_mutex_;
  // Under watches_mutex_: the watched slot and the connection to its signal.
  std::vector<std::pair<const CSlot*, boost::signals2::connection>> height_watches_;
};

// Moves the record `from` holds into `to`. A record `to` still held is dropped first, with an
// error line "Found payload inside:<to's name>:<id>": a holder keeps one chip, and the one
// arriving is the one really there.
void slot_move_payload(CSlot& from, CSlot& to);

// A slot whose position lives in the settings: per machine layout while its medium lives,
// under the plain position key otherwise (the head, the nozzles, an orphaned cell).
class CSlot_p : public CSlot {
 public:
  using CSlot::CSlot;

  // Stores and persists a changed position; raises SS_POSITION and tells the medium
  // either way.
  void set_org(double x, double y, double z) override;
  void persist() override;
  // Reads the stored position ("0 0 0" when none); no event.
  void load_from_db() override;
  virtual void set_org(const ka_point_t& p);
  // options_dot_key(node name, "ord").
  virtual std::string ord_key();
};

/*
 * Adds position, flags and change reports to a holder: a load, an unload or a flag change is made
 * first, then reported to the medium through a weak reference and to the subscribers of the slot's
 * own signal. The used flag and the bad mark each have two stages, a requested value and the one
 * IsUsed or IsBad returns, joined by the Sync calls. Heights pass from slot to slot: update_height
 * on one slot reaches height_watcher on its watchers through a guard object that can outlive the
 * watcher. CSlot_p adds a stored position, whose store depends on whether the medium is alive.
 */
#include "media/ka_slot.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "config/settings.h"
#include "core/botex.h"
#include "core/debug.h"
#include "core/ka_head_parse.h"
#include "media/kio.h"
#include "options/options.h"
#include "records/parcel.h"

namespace {

// Joins with "$" where the node name joins with "_": tag "A" and name "c1" give the holder name
// "A$c1" but the node name "A_c1". The two name different stored values, so they must not be
// interchanged.
std::string holder_name_of(const std::shared_ptr<CKio>& owner, const std::string& name) {
  return owner ? owner->KioTag() + "$" + name : name;
}

[[noreturn]] void refuse_computed_position() {
  BOTEX_THROW(BE_GENERIC, botex_info_json("SLOT / DO NOT CALL THIS."));
}

}  // namespace

// ---- CSlot ---------------------------------------------------------------------------------

struct CSlot::height_watch_guard {
  std::mutex mutex;
  std::condition_variable left;
  CSlot* slot = nullptr;                 // null once the slot's destructor has begun
  std::vector<std::thread::id> inside;  // the threads running the slot's handler

  // Registers the thread under the lock but runs the handler outside it, so close can take the
  // mutex while a handler runs, even from within that handler. Once close has cleared the slot
  // pointer, a call returns 0 without touching the slot.
  int call(int n, CSlot* source) {
    CSlot* target = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!slot) return 0;
      target = slot;
      inside.push_back(std::this_thread::get_id());
    }
    struct leave {
      // Signs the thread off even when the handler throws; otherwise close would wait for ever. It
      // removes one entry only, so a thread that is inside twice stays listed until its outer call
      // ends too.
      height_watch_guard& g;
      ~leave() {
        {
          std::lock_guard<std::mutex> lock(g.mutex);
          g.inside.erase(std::find(g.inside.begin(), g.inside.end(), std::this_thread::get_id()));
        }
        g.left.notify_all();
      }
    } on_leave{*this};
    return target->height_watcher(n, source);
  }

  // Until no other thread is inside the handler; a handler of this very thread (the slot
  // destroyed from inside its own update) is not waited for.
  void close(const std::string& name) {
    std::unique_lock<std::mutex> lock(mutex);
    // Cleared before the wait, so that no new handler can enter and the list can only shrink. With
    // this thread alone inside, close returns at once; with another thread there as well, it waits
    // for that one.
    slot = nullptr;
    const auto self = std::this_thread::get_id();
    const auto others_gone = [&] {
      return std::all_of(inside.begin(), inside.end(), [&](const std::thread::id& id) { return id == self; });
    };
    if (others_gone()) return;
    BOT_LOG(debug) << name << ": waiting for a height update in progress.";
    left.wait(lock, others_gone);
  }
};

CSlot::CSlot(const std::shared_ptr<CKio>& owner, const std::string& name)
    : CHolder(holder_name_of(owner, name)),
      name_(name),
      owner_(owner),
      owned_node_name_(owner ? owner->KioTag() + "_" + name : std::string()),
      watch_guard_(std::make_shared<height_watch_guard>()) {
  watch_guard_->slot = this;
}

CSlot::~CSlot() {
  // The slots this one watches may outlive it: their signals must not call into it, and a
  // handler already running elsewhere ends before the slot goes.
  {
    std::lock_guard<std::mutex> lock(watches_mutex_);
    for (auto& [source, c] : height_watches_) c.disconnect();
  }
  // Disconnecting stops later calls but does not wait for one already running; this does.
  watch_guard_->close(name_);
}

void CSlot::notify_owner(SLOT_SIG code) {
  // The locked handle keeps the medium alive for the length of the call. A slot without a medium,
  // or whose medium is gone, reports nothing.
  if (auto owner = owner_.lock()) owner->sig_slot_update(name_, code);
}

void CSlot::Load(int64_t id) {
  // The base call comes first because it raises on a full holder: a refused load then sends no
  // event, and listeners that ask for the payload already see the new one.
  CHolder::Load(id);
  notify_owner(SS_PARCEL);
  sig_raise(*this, SS_PARCEL);
}

int64_t CSlot::Unload() {
  const int64_t id = CHolder::Unload();
  notify_owner(SS_PARCEL);
  sig_raise(*this, SS_PARCEL);
  return id;
}

void slot_move_payload(CSlot& from, CSlot& to) {
  if (const auto stale = to.Payload()) {
    BOT_LOG(error) << "Found payload inside:" << to.GetSlotName() << ":" << stale->id();
    to.Unload();
  }
  // The source is emptied before the target is filled, so the id is never held in both. An empty
  // source raises in Unload, and the target's Load is then not reached.
  to.Load(from.Unload());
}

std::string CSlot::used_key() {
  // Asked for before the lock is taken, since node_name is virtual and may itself read options or
  // raise. The key is returned by value, so a rebuild by another thread cannot change it under the
  // caller.
  std::string node = node_name();
  std::lock_guard<std::mutex> lock(used_key_mutex_);
  if (used_key_.empty() || node != used_key_node_) {
    used_key_ = options_dot_key({node, "Used"});
    used_key_node_ = std::move(node);
  }
  return used_key_;
}

void CSlot::Use(bool flag) {
  // Only the stored flag changes here, so listeners to SS_USABLE that call IsUsed still get the
  // old value until Sync_Used runs.
  settings_put_int(used_key(), flag ? 1 : 0);
  update_usable();
  notify_owner(SS_USABLE);
}

bool CSlot::Used() { return settings_get_int(used_key(), 1) != 0; }

bool CSlot::IsUsed() { return used_; }

void CSlot::Sync_Used() { used_ = Used(); }

std::string CSlot::node_name() { return owner_.expired() ? name_ : owned_node_name_; }

void CSlot::set_org(double, double, double) { refuse_computed_position(); }

void CSlot::persist() { refuse_computed_position(); }

// With no stored position there is nothing to read, so loading does nothing instead of raising as
// set_org and persist do.
void CSlot::load_from_db() {}

bool CSlot::IsBad() const { return bad_; }

void CSlot::MarkBad(bool flag) {
  pending_bad_ = flag;
  update_usable();
  notify_owner(SS_USABLE);
}

void CSlot::Sync_Bad() { bad_ = pending_bad_.load(); }

SLOT_COLOR_CODE CSlot::color_code() const { return SCC_FAILED; }

void CSlot::update_parcel() { sig_raise(*this, SS_PARCEL); }
void CSlot::update_result() { sig_raise(*this, SS_RESULT); }
void CSlot::update_usable() { sig_raise(*this, SS_USABLE); }
void CSlot::update_status() { sig_raise(*this, SS_STATUS); }

void CSlot::update_position() {
  sig_raise(*this, SS_POSITION);
  notify_owner(SS_POSITION);
}

// Reaches direct watchers only: height_watcher does not fire this signal in turn. If B watches A
// and C watches B, an update of A moves B, and C follows only once update_height is called on B.
void CSlot::update_height() { height_sig_(0, this); }

int CSlot::height_watch(const std::shared_ptr<CSlot>& other) {
  if (!other) BOTEX_THROW(BE_GENERIC, botex_info_json("height_watch: no slot to watch for " + name_));
  std::lock_guard<std::mutex> lock(watches_mutex_);
  // A watched slot that is gone took its connection with it; one still watched is not
  // connected twice.
  std::erase_if(height_watches_, [](const auto& w) { return !w.second.connected(); });
  // Comparing addresses relies on the erase above: a new slot may be given the address of one that
  // is gone, and a dead entry would then keep it from being connected.
  for (const auto& [source, c] : height_watches_)
    if (source == other.get()) return 0;
  height_watches_.emplace_back(other.get(), other->get_slot_height_update_signal().connect(
                                                [guard = watch_guard_](int n, CSlot* source) { return guard->call(n, source); }));
  return 0;
}

int CSlot::height_watcher(int, CSlot* source) {
  if (!source) BOTEX_THROW(BE_GENERIC, botex_info_json("height_watcher: no source slot for " + name_));
  const double old_z = z();
  // Only z is taken over: a slot at (1, 2, 3) that follows a source at (9, 9, 5) ends at (1, 2,
  // 5).
  set_coordinates(x(), y(), source->z());
  try {
    persist();
  } catch (...) {
    // A plain CSlot always comes through here, as its persist refuses; the old height is back
    // before the error leaves, and no position event is raised.
    set_coordinates(x(), y(), old_z);
    throw;
  }
  sig_raise(*this, SS_POSITION);
  return 0;
}

void CSlot::set_coordinates(double x, double y, double z) {
  ka_point_t& p = *this;
  p.set<0>(x);
  p.set<1>(y);
  p.set<2>(z);
}

// A NaN never compares equal, so a NaN target always counts as a change.
bool CSlot::same_coordinates(double x, double y, double z) const {
  return x == this->x() && y == this->y() && z == this->z();
}

std::string CSlot::org_text() const { return f_point_text(*this); }

// ---- CSlot_p -------------------------------------------------------------------------------

std::string CSlot_p::ord_key() { return options_dot_key({node_name(), "ord"}); }

void CSlot_p::set_org(const ka_point_t& p) { set_org(p.x(), p.y(), p.z()); }

void CSlot_p::set_org(double x, double y, double z) {
  if (!same_coordinates(x, y, z)) {
    set_coordinates(x, y, z);
    persist();
  }
  // Also raised when nothing changed and so nothing was written.
  update_position();
}

void CSlot_p::persist() {
  // Held for the call, so the key and the store chosen agree on the medium being alive.
  const auto owner = owner_.lock();
  const std::string text = org_text();
  if (owner)
    options_io_put_text(ord_key(), text);
  else
    settings_put_text(ord_key(), text);
}

void CSlot_p::load_from_db() {
  const auto owner = owner_.lock();
  const std::string text = owner ? options_io_get_text(ord_key(), "0 0 0") : settings_get_text(ord_key(), "0 0 0");
  const ka_point_p p = ka_point_parse(text);
  // The coordinates are set directly, not through set_org, so a load neither writes the text back
  // nor raises an event.
  set_coordinates(p->x(), p->y(), p->z());
}

/*
 * Keeps a base medium's slots in a map, while its counter, its pick and place cursors and its
 * capacity are read from and written to the running-state store at each call. A caller asks
 * Pick_Current or Place_Current for the slot at the cursor, which changes nothing, and then calls
 * Pick_Next or Place_Next to count the chip and move that cursor. Both directions share one
 * counter, and count_mutex_ keeps each read-modify-write whole. The capacity setters raise their
 * event after the store is written, so a listener that reads back sees the new value.
 */
#include "media/kio.h"

#include <iterator>
#include <sstream>

#include <boost/archive/binary_oarchive.hpp>
#include <fmt/format.h>
#include <json/value.h>

#include "config/config.h"
#include "config/settings.h"
#include "core/botex.h"
#include "core/db_lock.h"
#include "core/db_stmt.h"
#include "core/json_utils.h"
#include "core/ka_head_parse.h"
#include "options/options.h"
#include "records/db_s.h"
#include "records/job.h"
#include "records/running.h"

#include <sqlite3.h>

CSlotFactory::~CSlotFactory() {
  // Every slot pointer is released before the map itself is cleared.
  for (auto& entry : slot_map_) entry.second.reset();
  slot_map_.clear();
}

// These four keys depend on the tag alone, so they are built once. The capacity keys also carry
// the job's name and are built at each call in capacity_key.
CKio::CKio(const std::string& name, const std::string& tag)
    : name_(name),
      tag_(tag),
      count_key_(options_dot_key({tag, "count"})),
      pick_key_(options_dot_key({tag, "Pick_Next"})),
      place_key_(options_dot_key({tag, "Place_Next"})),
      used_key_(options_dot_key({tag, "Used"})) {}

CKio::~CKio() = default;

// ---- Events ------------------------------------------------------------------------------

void CKio::sig_slot_update(const std::string& slot_name, SLOT_SIG code) { sig_raise(*this, KS_SLOT, code, slot_name); }

void CKio::sig_color_update(std::shared_ptr<CSlot> slot, SLOT_COLOR_CODE code) {
  // A script may hand in nil: refused like any slot that is not ours.
  const std::string slot_name = slot ? slot->GetSlotName() : std::string();
  // The run colours a slot per chip and a tray holds thousands: the entry under the
  // slot's own name is almost always the one; the walk is only for slots kept under
  // another name.
  bool ours = false;
  if (slot) {
    auto it = slot_map_.find(slot_name);
    // The pointer is compared as well as the name, so a foreign slot that happens to share a name
    // with one of ours is still refused.
    ours = it != slot_map_.end() && it->second == slot;
    if (!ours)
      for (const auto& entry : slot_map_)
        if (entry.second == slot) {
          ours = true;
          break;
        }
  }
  if (!ours) BOTEX_THROW(BE_GENERIC, botex_info_json("invalid slot: " + slot_name + " @ " + tag_));

  std::ostringstream stream;
  {
    // The inner scope ends the archive before stream.str() is read, so whatever it still has to
    // write is in the text.
    boost::archive::binary_oarchive archive(stream);
    archive << slot_name;
    const int32_t raw = code;
    // The code follows the name as four raw bytes in the machine's own byte order. A reader must
    // load the string first and then the same four bytes.
    archive.save_binary(&raw, sizeof raw);
  }
  sig_raise(*this, KS_COLOR, 0, stream.str());
}

void CKio::sig_reset_update() { sig_raise(*this, KS_RESET); }

void CKio::sig_counter_update() { sig_raise(*this, KS_COUNTER); }

// ---- Motion values -------------------------------------------------------------------------

double CKio::z_limit() { return ka_point_parse(conf_physical_limit())->z(); }
double CKio::z_place_wait() { return options_get_motion_pp_place_wait_at_slot(); }
double CKio::z_pick_wait() { return options_get_motion_pp_pick_wait_at_slot(); }
double CKio::z_place_gap() { return options_get_motion_pp_place_gap_at_slot(); }
double CKio::z_pick_gap() { return options_get_motion_pp_pick_gap_at_slot(); }
double CKio::Pick_Angle() { return options_get_io_pick_angle(); }
double CKio::Place_Angle() { return options_get_io_place_angle(); }

// ---- Generic cells -----------------------------------------------------------------------

void CKio::conf_load() {
  slot_map_.clear();
  // A count of 0, which the base GetCellNo gives, leaves the map empty, and slot_at_cursor then
  // refuses every cursor, 0 included.
  const int n = GetCellNo();
  for (int i = 1; i <= n; ++i) {
    const std::string name = fmt::format("Cell{}", i);
    // shared_from_this needs a shared pointer that already owns the medium, so conf_load cannot
    // run from a constructor.
    slot_map_[name] = std::make_shared<CSlot_p>(shared_from_this(), name);
  }
  for (auto& entry : slot_map_) entry.second->load_from_db();
}

int CKio::GetCellNo() { return 0; }

// ---- Capacity ------------------------------------------------------------------------------

std::string CKio::capacity_key(const char* what) const {
  // The job is looked up at each call, so a read and a later write go to different keys if the
  // current job changes in between.
  const auto job = job_current();
  return options_dot_key({tag_, job ? job->name : std::string("Fake"), what});
}

int CKio::iocap_get() { return static_cast<int>(running_get_int(capacity_key("iocap"), 0)); }

void CKio::iocap_set(int n) {
  running_set_int(capacity_key("iocap"), n);
  sig_counter_update();
}

bool CKio::use_iocap_get() { return running_get_int(capacity_key("use_iocap"), 0) != 0; }

void CKio::use_iocap_set(bool flag) {
  running_set_int(capacity_key("use_iocap"), flag ? 1 : 0);
  sig_counter_update();
}

void CKio::post(const std::string&) {}

std::vector<std::shared_ptr<CSlot>> CKio::key_cells() {
  std::vector<std::shared_ptr<CSlot>> cells;
  cells.reserve(slot_map_.size());
  for (const auto& entry : slot_map_) cells.push_back(entry.second);
  return cells;
}

// ---- Medium life ---------------------------------------------------------------------------

int CKio::Open() { return 0; }
void CKio::Close() {}
void CKio::Begin() {}
void CKio::End() {}

void CKio::Reset() {
  // Unloading runs before count_mutex_ is taken: a slot reports its change back to the medium as
  // an event, and a listener that set the counter under a held lock would block for good.
  for (const auto& cell : key_cells())
    if (cell->Payload()) cell->Unload();
  {
    // All three zeros are written in one hold, so an advance falls wholly before or wholly after
    // them and cannot leave a counter of 1 beside a cursor of 0.
    std::lock_guard<std::mutex> lock(count_mutex_);
    running_set_int(count_key_, 0);
    running_set_int(pick_key_, 0);
    running_set_int(place_key_, 0);
  }
  sig_reset_update();
  // The request is cleared last, so it stays set if an unload or a store write throws on the way.
  Clear_Reset();
}

void CKio::eXchng() { BOTEX_THROW(BE_GENERIC, botex_info_json("eXchng")); }

// ---- Pick and place ----------------------------------------------------------------------

std::shared_ptr<CSlot> CKio::slot_at_cursor(const std::string& cursor_key, const std::string& range_error,
                                            const char* do_not_touch_error) {
  // The stored cursor can outlive the map it was counted on, so it is checked at each use. With 3
  // slots the cursors 0 to 2 pass and 3 is refused.
  const int64_t cursor = running_get_int(cursor_key, 0);
  if (cursor < 0 || cursor >= static_cast<int64_t>(slot_map_.size()))
    BOTEX_THROW(BE_GENERIC, botex_info_json(range_error));
  // The cursor counts in name order, not cell number: with ten generic cells, cursor 1 is Cell10
  // and cursor 2 is Cell2. The walk to it is linear in the cursor.
  const auto& slot = std::next(slot_map_.begin(), cursor)->second;
  // A marked slot is not stepped over. The cursor stays on it, so the next call throws again until
  // the mark or the cursor changes.
  if (slot->do_not_touch_get()) BOTEX_THROW(BE_GENERIC, botex_info_json(do_not_touch_error));
  return slot;
}

std::shared_ptr<CSlot> CKio::Place_Current() {
  return slot_at_cursor(place_key_, "logic error at kio (" + name_ + "): [place]", "do_not_touch logic error: [place]");
}

std::shared_ptr<CSlot> CKio::Pick_Current() {
  return slot_at_cursor(pick_key_, "logic error: [pick]", "do_not_touch logic error: [pick]");
}

void CKio::advance(const std::string& cursor_key) {
  std::lock_guard<std::mutex> lock(count_mutex_);
  // The store is used directly here because incr_locked would take the same non-recursive mutex
  // again. The counter does not wrap with the cursor: after 4 chips on 3 slots it is 4 while the
  // cursor is 1.
  running_set_int(count_key_, running_get_int(count_key_, 0) + 1);
  int64_t cursor = running_get_int(cursor_key, 0) + 1;
  // With 3 slots a cursor of 2 becomes 3 and wraps to 0. The unsigned cast sends a negative one
  // home too: a stored -5 becomes -4, a huge number when unsigned, hence 0.
  if (static_cast<uint64_t>(cursor) >= slot_map_.size()) cursor = 0;
  running_set_int(cursor_key, cursor);
}

void CKio::Pick_Next(const std::shared_ptr<CSlot>&) { advance(pick_key_); }
void CKio::Place_Next(const std::shared_ptr<CSlot>&) { advance(place_key_); }

int CKio::BeginPick() { return 0; }
int CKio::BeginCellPick(int, const std::string&) { return 0; }
int CKio::EndCellPick(int, const std::string&) { return 0; }
int CKio::AfterCellPick(int, const std::string&) { return 0; }
int CKio::EndPick() { return 0; }
void CKio::Pick_Skip(const std::shared_ptr<CSlot>&) {}
void CKio::Place_Skip(const std::shared_ptr<CSlot>&) {}
// The end tests go through virtual calls, so overriding Remnant changes this one alone, while
// overriding Unoccupied changes Place_Endp as well.
bool CKio::Pick_Endp() { return Remnant() <= 0; }
int CKio::Remnant() { return Unoccupied(); }
int CKio::Taken() { return static_cast<int>(count_get()); }
int CKio::BeginPlace() { return 0; }
int CKio::BeginCellPlace(int, const std::string&) { return 0; }
int CKio::EndCellPlace(int, const std::string&) { return 0; }
int CKio::AfterCellPlace(int, const std::string&) { return 0; }
int CKio::EndPlace() { return 0; }
bool CKio::Place_Endp() { return Unoccupied() <= 0; }
// Capacity 10 with 4 counted gives 6. A job with no stored capacity gives 0 at a zero counter, so
// both end tests are true at once.
int CKio::Unoccupied() { return static_cast<int>(iocap_get() - count_get()); }
int CKio::Occupied() { return static_cast<int>(count_get()); }

// ---- Used flag -----------------------------------------------------------------------------

void CKio::Use(bool flag) { options_io_put_int(used_key_, flag ? 1 : 0); }

// The default of 1 makes a medium whose flag was never stored count as used.
bool CKio::Used() { return options_io_get_int(used_key_, 1) != 0; }

void CKio::Sync_Used() { used_ = Used(); }

// ---- Stored description --------------------------------------------------------------------

int64_t CKio::id() {
  const std::string key = options_dot_key({tag_, "io_id"});
  std::string made;
  {
    // The look and the insert are one step under the records connection's lock: callers on a
    // medium without a row (also two media of one tag) make one row between them.
    db_lock lock(db_s_checked());
    // The value -1 stands for no row. A caller that waited for the lock finds the first caller's
    // id here, leaves made empty and so does not post a second time.
    if (settings_get_int(key, -1) == -1) {
      Json::Value description(Json::objectValue);
      description["capacity"] = 2147483647;
      made = json_compact(description);
      fill(made);
    }
  }
  // Outside the lock: the post raises the medium's events.
  if (!made.empty()) post(made);
  return settings_get_int(key, -1);
}

void CKio::fill(const std::string& js) {
  sqlite3* db = db_s_checked();
  // The new row's id comes back from the insert itself: the connection is shared, and its last
  // inserted row id could already be another thread's by the time it was read.
  auto insert = DB_STMT(db, "INSERT INTO io (js) VALUES (?) RETURNING rowid;");
  insert.bind_text(1, js);
  if (!insert.step()) BOTEX_THROW(BE_SQLITE, botex_info_json("io row not inserted"));
  const int64_t rowid = insert.column_int64(0);
  // The first step delivers the returned id; this one runs the statement to its end, so the insert
  // is complete before its id is stored.
  insert.step();
  insert.finalize();
  // The setting moves to the new row after the insert has succeeded. The former row is not deleted
  // here.
  settings_put_int(options_dot_key({tag_, "io_id"}), rowid);
}

void CKio::js_post(const std::string& js) {
  fill(js);
  post(js);
}

std::string CKio::js_get(const std::string&) {
  // The id first: a statement holds the connection's lock while it lives, and making the row
  // raises the medium's events, which take the running values' lock (taken before the
  // connection's by their reads).
  const int64_t rowid = id();
  sqlite3* db = db_s_checked();
  auto select = DB_STMT(db, "SELECT js FROM io where rowid = ?;");
  select.bind_int64(1, rowid);
  std::string js;
  if (select.step()) js = select.column_text(0);
  select.finalize();
  return js;
}

// ---- Counter and cursors -------------------------------------------------------------------

int64_t CKio::incr_locked(const std::string& key) {
  std::lock_guard<std::mutex> lock(count_mutex_);
  const int64_t value = running_get_int(key, 0) + 1;
  running_set_int(key, value);
  return value;
}

int64_t CKio::count_get() { return running_get_int(count_key_, 0); }
// The lock covers this write alone. A caller that reads with count_get and then sets can overwrite
// an add-one made in between; count_incr avoids that.
void CKio::count_set(int64_t value) {
  std::lock_guard<std::mutex> lock(count_mutex_);
  running_set_int(count_key_, value);
}
int64_t CKio::count_incr() { return incr_locked(count_key_); }

int64_t CKio::pick_next_get() { return running_get_int(pick_key_, 0); }
void CKio::pick_next_set(int64_t value) {
  std::lock_guard<std::mutex> lock(count_mutex_);
  running_set_int(pick_key_, value);
}
int64_t CKio::pick_next_incr() { return incr_locked(pick_key_); }

int64_t CKio::place_next_get() { return running_get_int(place_key_, 0); }
void CKio::place_next_set(int64_t value) {
  std::lock_guard<std::mutex> lock(count_mutex_);
  running_set_int(place_key_, value);
}
int64_t CKio::place_next_incr() { return incr_locked(place_key_); }

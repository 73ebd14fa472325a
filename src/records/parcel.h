#pragma once
// Parcels: the production record of one chip, known everywhere by its id. Records live in
// one process-wide map guarded by one mutex and reach table `parcel` as their chips reach
// their destination (through the production state's write-behind) and in a batch at the end
// of an automatic run; a handle on an id that is not live brings its stored row back.
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <json/value.h>

#include "core/ka_point.h"
#include "core/ptime_fwd.h"

struct parcel_info_t {
  int64_t rowid = -1;
  int64_t sid = -1;
  int32_t code = -1;
  int32_t embed = -1;
  std::string mark;
  std::string source;
  std::string dest_socket;
  std::string pick_at;
  int32_t in_nid = -1;
  std::string socket;
  std::string start_at;
  std::string stop_at;
  std::string place_at;
  int32_t out_nid = -1;
  std::string dest_slot;
  std::string offset;  // memory only
  std::string sink;
  // Memory only: the stored row under rowid is this chip's own (read back from it, or written
  // by this process), so a later write may replace it.
  bool row_is_own = false;

  bool operator==(const parcel_info_t&) const = default;
};

class CParcel {
 public:
  // A new parcel with the next id, tagged with the current session.
  CParcel();
  // A handle on an existing parcel; raises BE_GENERIC when a stored one is not found.
  explicit CParcel(int64_t id);
  CParcel(const CParcel&) = default;
  CParcel& operator=(const CParcel&) = default;
  virtual ~CParcel() = default;

  int64_t id() const;
  int status_code() const;
  int get_embed() const;
  int get_nozzle_in_nid() const;
  int get_nozzle_out_nid() const;
  std::string get_mark() const;
  std::string get_in_cell() const;
  std::string get_dest_socket() const;
  std::string get_dest_slot() const;
  std::string get_out_cell() const;
  ka_point_t get_offset() const;
  bool is_dirty() const;

  void set_status_code(int v);
  void set_embed(int v);
  void set_nozzle_in_nid(int v);
  void set_nozzle_out_nid(int v);
  void set_mark(const std::string& v);
  void set_in_cell(const std::string& v);
  void set_dest_socket(const std::string& v);
  void set_device_socket(const std::string& v);
  void set_dest_slot(const std::string& v);
  void set_out_cell(const std::string& v);
  void pick_at(const boost::posix_time::ptime& t);
  void start_at(const boost::posix_time::ptime& t);
  void stop_at(const boost::posix_time::ptime& t);
  void place_at(const boost::posix_time::ptime& t);
  void set_offset(const ka_point_t& p);

  // Reads the stored row of id into the live map; raises when there is none.
  static void load(int64_t id);

 private:
  int64_t id_;
  bool dirty_ = false;
};

// Continues the ids after the highest stored row (0 for an empty table). When that row holds
// the largest 64-bit id, no id is left: this and every new parcel raise BE_GENERIC. Called as
// soon as the records database is open, before anything can make a parcel: the rows below the
// next id belong to earlier runs of the program.
void parcel_init_next_id();
// Writes all live parcels in one batch and drops those that reached their final place. A
// parcel replaces a stored row only when that row is its own (or lies at an id this process
// hands out); a row an earlier process stored under its id stays, an error is logged and the
// parcel is written under a fresh id.
void parcel_persist_all();
// The same, with `also` (further rows that must land with these or not at all) run inside the
// batch before it commits, even when no parcel is live.
void parcel_persist_all(const std::function<void()>& also);
// The same for the live parcels among `ids` (others are skipped), in one batch that also runs
// `also` (further rows that must land with these or not at all) before it commits. The records
// are copied and written without the parcel mutex, so handles are not kept waiting for the
// database; one changed meanwhile stays live for the next write.
void parcel_persist_ids(const std::vector<int64_t>& ids, const std::function<void()>& also);
// Drops every live parcel whose id is not in `keep`, without writing it (a handle on a dropped id
// brings its stored row back). What is not written yet is lost: callers write it first.
void parcel_drop_live(const std::set<int64_t>& keep);
Json::Value parcel_parse_json(const std::string& text);

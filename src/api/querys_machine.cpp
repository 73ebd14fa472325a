// The machine state and configuration queries. Shared values are read through what already
// makes them safe to read from here: the atomic run word, the copy the last-error record hands
// out under its lock, the odometers' consistent copy, the registry's copy of the devices and
// the usage copy each device takes under its usage lock.
#include "api/querys_machine.h"

#include <stdexcept>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <lua.hpp>
#include <opencv2/core/version.hpp>

#include "api/querys_statistics.h"
#include "config/config.h"
#include "config/machine_info.h"
#include "config/settings.h"
#include "core/bnw_texts.h"
#include "core/botex.h"
#include "core/build_info.h"
#include "core/debug.h"
#include "core/machine_id.h"
#include "core/paths.h"
#include "core/process_memory.h"
#include "device/ka_device.h"
#include "engine/bnw.h"
#include "engine/bnw_engine.h"
#include "machine/ka_avatar.h"
#include "motion/mileage.h"
#include "options/options.h"
#include "options/options_json.h"
#include "records/botex_log.h"
#include "records/project.h"
#include "run/brave_run.h"

namespace {

// The text hosts know for a project that is not there; not a botex.
class querys_no_project : public std::logic_error {
 public:
  // Being a std::logic_error, it reaches a handler of std::exception with this text in what().
  querys_no_project() : std::logic_error("Attempted to access the value of an uninitialized optional object.") {}
};

// Builds one member per site from a copy of the registry. A site whose device pointer is null
// keeps its key with a null value, while a machine without devices answers null instead of an
// empty object.
Json::Value querys_devices_usage() {
  const auto devices = ka_devices();
  if (devices.empty()) return Json::Value();
  Json::Value out(Json::objectValue);
  for (const auto& [site, device] : devices) out[site] = device ? device_usage_json(device) : Json::Value();
  return out;
}

}  // namespace

Json::Value qry_bnw_busyp() { return Json::Value(qubel_busy_p()); }

// Passes on the answer of the pause request; the stop request proper is the one made by
// qry_machine_stop_and_cleanup.
Json::Value qry_bnw_stop() { return bnw_request_pause(); }

Json::Value qry_machine_stop_and_cleanup() { return bnw_request_stop(); }

Json::Value qry_smoking_info() { return brave_info_null(); }

// The word is loaded once, so the reply holds one whole value even while a run changes it.
Json::Value qry_machine_semaphore() {
  Json::Value out(Json::objectValue);
  out["semaphore"] = Json::Int(bnw::bnw_semaphore.load());
  return out;
}

// The members are gathered one after another with no lock over them all, so they can come from
// slightly different moments: "busy" may stand beside an error recorded just after that test.
Json::Value qry_machine_status() {
  Json::Value out(Json::objectValue);
  out["code"] = machine_code();
  out["model"] = machine_model();
  out["host"] = machine_host_name();
  out["name"] = conf_machine_name();
  out["status"] = qubel_busy_p() ? "busy" : "idle";
  out["last_error"] = qry_machine_last_error();
  out["usage"] = querys_devices_usage();
  return out;
}

Json::Value qry_machine_usage() { return querys_devices_usage(); }

Json::Value qry_machine_info() {
  // One copy serves the whole reply, so distances and counts belong together; separate reads could
  // mix values from before and after a move.
  const mileage::values_t m = mileage::mileage_values();
  Json::Value out(Json::objectValue);
  out["host"] = machine_host_name();
  out["user"] = machine_user_name();
  // Indexing creates the member inside the reply, and the writes through the reference fill it in
  // place, so nothing has to be assigned back.
  Json::Value& miles = out["mileage"];
  miles["xy"] = m.xy;
  miles["x"] = m.x;
  miles["y"] = m.y;
  miles["z"] = m.z;
  Json::Value& times = out["times"];
  times["xy"] = m.times_xy;
  times["z"] = m.times_z;
  return out;
}

// Reads one copy of the last record and answers null when there is none. "last" is the span from
// db to de: with db 1000 and de 4500 it is 3500.
Json::Value qry_machine_last_error() {
  const auto last = botex_log_last();
  if (!last) return Json::Value();
  Json::Value out(Json::objectValue);
  out["code"] = static_cast<int>(last->code);
  out["code_s"] = bot_error_category(last->code);
  out["db"] = Json::Int64(last->db);
  out["db_s"] = utc_time_text(last->db);
  // de can be absent; de, de_s and last are then null, but their keys stay, so hosts find the same
  // members either way.
  out["de"] = last->de ? Json::Value(Json::Int64(*last->de)) : Json::Value();
  out["de_s"] = last->de ? Json::Value(utc_time_text(*last->de)) : Json::Value();
  out["file"] = last->file;
  out["line"] = last->line;
  out["last_error"] = last->info;
  out["last"] = last->de ? Json::Value(Json::Int64(*last->de - last->db)) : Json::Value();
  return out;
}

// Each bound not given gets a default: now for the stop, and 604800 seconds (7 days) before now
// for the start. The default start counts from now even when a stop is given, so a host asking for
// an older span must pass both.
Json::Value qry_machine_errors(const std::optional<std::string>& start, const std::optional<std::string>& stop) {
  // Read once for both defaults, which keeps them exactly 7 days apart: a stop of 2024-05-08
  // 12:00:00 goes with a start of 2024-05-01 12:00:00.
  const auto now = boost::posix_time::microsec_clock::universal_time();
  const std::string stop_text = stop ? *stop : ptime_text(now);
  const std::string start_text = start ? *start : ptime_text(now - boost::posix_time::seconds(604800));
  // Both texts are logged before the checks, so a refused text can still be found in the log.
  BOT_LOG(debug) << log_quote(start_text);
  BOT_LOG(debug) << log_quote(stop_text);
  // Only the length is checked here; the journal is then asked with the texts themselves, not with
  // parsed times.
  querys_check_time_text(stop_text);
  querys_check_time_text(start_text);
  return botex_log_between(start_text, stop_text);
}

Json::Value qry_machine_config() { return conf_to_json(); }

Json::Value qry_help_about() {
  Json::Value out(Json::objectValue);
  // The slash is part of a flat key; the reply has no nested "machine" or "build" object.
  out["machine/vendor"] = machine_vendor();
  out["machine/model"] = machine_model();
  out["build/date"] = build_date();
  out["build/time"] = build_time();
  out["build/version"] = build_git_revision();
  out["version"] = build_revision();
  // The libraries this program is linked with, as their headers name them.
  out["opencv/version"] = CV_VERSION;
  out["lua/version"] = LUA_RELEASE;
  return out;
}

Json::Value qry_path_info() { return paths_info_json(); }

Json::Value qry_process_info() {
  const process_memory_figures m = process_memory_now();
  Json::Value out(Json::objectValue);
  out["rss_kb"] = Json::Int64(m.rss_kb);
  out["heap_kb"] = Json::Int64(m.heap_kb);
  out["heap_in_use_kb"] = Json::Int64(m.heap_in_use_kb);
  out["database_kb"] = Json::Int64(m.database_kb);
  out["threads"] = m.threads;
  return out;
}

Json::Value qry_conf_info() {
  // Held in a local, so the test and the read below concern the same project even if the current
  // one changes in between.
  const auto project = project_current();
  if (!project) throw querys_no_project();
  Json::Value out(Json::objectValue);
  out["project"] = project->info;
  return out;
}

Json::Value qry_io_label() {
  Json::Value out(Json::objectValue);
  out["machine_io_label"] = options_get_machine_io_label();
  out["machine_io_model"] = options_get_machine_io_model();
  return out;
}

// Tells an unset setting from an empty one: the first answers null, the second {"value": ""}.
// Without a name the query is refused.
Json::Value qry_option(const std::optional<std::string>& name) {
  if (!name) BOTEX_THROW(BE_GENERIC, botex_info_json("need name."));
  if (!settings_has_text(*name)) return Json::Value();
  Json::Value out(Json::objectValue);
  // The existence test above has passed, so the empty default matters only if the setting goes
  // away between the two calls.
  out["value"] = settings_get_text(*name, "");
  return out;
}

Json::Value qry_options() { return options_to_json(); }

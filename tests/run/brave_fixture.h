#pragma once
// Shared by the automatic run's tests: a machine built as the boot builds it with a job and a
// project open, the run's checks and step replaced by stand-ins (restored at the end), a
// recording publisher, the tower light, and what a run leaves behind (journal rows, the botex
// it ended with).
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "config/config.h"
#include "core/botex.h"
#include "core/json_utils.h"
#include "core/locale.h"
#include "engine/bnw_counts.h"
#include "engine/bnw_engine.h"
#include "engine/bnw_links.h"
#include "engine/bnw_lists.h"
#include "head/ka_head_clock.h"
#include "engine/engine_test_util.h"
#include "motion/ka_alarm.h"
#include "options/options.h"
#include "records/db_s.h"
#include "records/job.h"
#include "records/project.h"
#include "run/brave_publisher.h"
#include "run/brave_seams.h"
#include "support/json_text.h"
#include "support/sqlite_rows.h"

namespace brave_test {

// The ends the first three stop checks give a run, without what the real checks do first
// (closing the tops, parking the head), so a test holds whatever those bodies become.
inline void end_as_first_checks(brave_seams_t& t) {
  t.checks[0].run = [] {
    if (bnw::bnw_semaphore.load() == BNW_PAUSE)
      BOTEX_THROW(BE_NONERROR, botex_info_json(translate("User requested a stop")));
  };
  t.checks[1].run = [] {
    if (conf_automatic_use_job_check() && f_job_done() && f_devices_remnant() == 0)
      BOTEX_THROW(BE_NONERROR, botex_info_json(translate("Job done.")));
  };
  t.checks[2].run = [] {
    if (bnw::bnw_semaphore.load() == BNW_STOP && f_devices_remnant() == 0)
      BOTEX_THROW(BE_NONERROR, botex_info_json(translate("User requested a cleanup, and no ic inside devices.")));
  };
}

// Every entry of the table a stand-in: the first three checks end the run as above, the other
// checks, the device check, the step and the start-up work do nothing.
inline void install_stand_ins() {
  brave_seams_t& t = brave_seams();
  for (auto& c : t.checks) c.run = [] {};
  end_as_first_checks(t);
  t.check_device = [](const std::shared_ptr<CKaDevice>&) {};
  t.swing = [] {};
  t.socket_overlap_check = [] {};
  t.finish_pending_op = [] {};
  t.mrproper = [] {};
  t.camera_empty_check = [] {};
}

// Messages handed to the publisher, each with what `snapshot` saw at that moment.
class recording_publisher {
 public:
  explicit recording_publisher(std::function<Json::Value(const Json::Value&)> snapshot = nullptr)
      : snapshot_(std::move(snapshot)) {
    brave_publisher_set([this](const Json::Value& m) {
      Json::Value seen = snapshot_ ? snapshot_(m) : Json::Value();
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.push_back(m);
      seen_.push_back(seen);
    });
  }
  ~recording_publisher() { brave_publisher_set(nullptr); }
  std::vector<Json::Value> messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  std::vector<Json::Value> seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  std::function<Json::Value(const Json::Value&)> snapshot_;
  mutable std::mutex mutex_;
  std::vector<Json::Value> messages_;
  std::vector<Json::Value> seen_;
};

// The botexes the engine signalled, as data.
struct error_signals {
  error_signals() {
    conn = bnw_sig_error().connect([this](const botex& e) {
      std::lock_guard<std::mutex> lock(mutex);
      seen.push_back(botex_to_data(e));
    });
  }
  std::vector<botex_data> all() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
  }
  boost::signals2::scoped_connection conn;
  std::mutex mutex;
  std::vector<botex_data> seen;
};

inline void open_job_and_project(int64_t job_qty = 5) {
  project_new(parse_json(R"({"name": "P", "info": {}, "qty": 100})"));
  Json::Value job = parse_json(R"({"name": "J", "info": {}})");
  job["qty"] = static_cast<Json::Int64>(job_qty);
  job_new(job);
}

inline size_t event_rows(const std::string& event) {
  return sqlite_rows(db_s_handle(), "SELECT rowid FROM event WHERE event = '" + event + "'").size();
}
inline size_t exception_rows() { return sqlite_rows(db_s_handle(), "SELECT rowid FROM exception").size(); }

// A machine of the model (or of another code through the code seam) built as the boot builds
// it, with the run's stand-ins in its table, a job and a project open, the engine idle with run
// word 0, devices not readied (no device application) and the tower light on the card.
class brave_machine {
 public:
  // Whether the run stamps say the machine has just stopped, or were never written.
  enum class stamps { just_stopped, never_written };

  explicit brave_machine(const std::string& model = "tq05a", machine_test::card kind = machine_test::card::fake,
                         int code = 0, stamps run_stamps = stamps::just_stopped, int nozzle_travel_ms = 5,
                         const std::string& mode = "Tray-to-Tray", const std::function<void()>& before_build = nullptr)
      : env_(model, kind, nozzle_travel_ms) {
    if (code) code_.emplace(code);
    if (kind == machine_test::card::sim) {
      if (model_row_of(machine_code())->variant_build) machine_test::wire_variant_clamp();
      // A machine at rest: the door closed, the air good and the automatic tray's exchanger
      // ready (its Begin at the run start refuses otherwise).
      head_test::force_input(static_cast<int>(conf_door_sensor_i()), "1");
      head_test::force_input(static_cast<int>(conf_air_sensor_i()), "1");
      head_test::force_input(static_cast<int>(conf_automatictray_ready_i()), "1");
    }
    plc_.emplace();
    // The pool the boot starts for jobs that wait: the feeders' steps and the tape output's
    // stepped feed run there, and a medium's Wait waits for them.
    pool_.emplace();
    bnw_boot_links_install();
    options_set_machine_io(mode);
    // Options the build reads that a test sets itself (they outlive a machine in the process).
    if (before_build) before_build();
    machine_.emplace();
    bnw::bnw_setup();
    install_stand_ins();
    options_set_automatic_device(false);
    machine_conf.alarm_length_no = 3600;
    ka_alarm_set(std::make_shared<CBotAlarm>());
    bnw_semaphore_clear();
    open_job_and_project();
    if (run_stamps == stamps::never_written) return;
    // No idle time behind the machine: a run validates its nozzles only where a test says so.
    const auto now = boost::posix_time::from_time_t(
        std::chrono::time_point_cast<std::chrono::seconds>(head_utc_now()).time_since_epoch().count());
    set_bnw_last_start(now);
    set_bnw_last_stop(now);
  }
  ~brave_machine() {
    bnw_release();
    ka_alarm_set(nullptr);
    engine_test::engine_lists_clear();
    machine_.reset();
  }
  brave_machine(const brave_machine&) = delete;
  brave_machine& operator=(const brave_machine&) = delete;

 private:
  machine_test::machine_env env_;
  std::optional<machine_test::code_override> code_;
  std::optional<machine_test::plc_if_needed> plc_;
  // Stopped and joined after the machine goes: no worker outlives the test.
  std::optional<machine_test::waiting_pool> pool_;
  std::optional<machine_test::built_machine> machine_;
  brave_seams_scope seams_;
};

}  // namespace brave_test

#pragma once
// Shared by the input road's tests: a machine of one model built as the boot builds it (the
// simulated card unless a test asks for the card library stand-in), with the socket model and
// media mode a test names, a job and a project open, and the small moves a test makes on the
// media: chips into holders, slots and media in or out of use, cursors of a tray.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "device/ka_device.h"
#include "engine/bnw_engine.h"
#include "engine/bnw_lists.h"
#include "engine/engine_test_util.h"
#include "head/head_fixture.h"
#include "head/ka_nozzle.h"
#include "machine/ka_avatar.h"
#include "media/kio.h"
#include "media/kio_manual_tray.h"
#include "motion/ka_motion.h"
#include "options/options.h"
#include "records/job.h"
#include "records/parcel.h"
#include "records/project.h"
#include "run/brave_fixture.h"
#include "run/brave_hooks.h"
#include "run/brave_services.h"
#include "support/wait.h"

namespace input_test {

struct machine_setup {
  std::string model = "tq05a";
  std::string io_model = "M8";
  std::string mode = "Tray-to-Tray";
  bool ancillary = false;
  bool tray_inf_io = false;  // on: the main tray is the automatic tray
  machine_test::card card = machine_test::card::fake;
  int64_t job_qty = 100;
};

// A job of that quantity with the passes given, under a name of its own (a job of a known name
// would be loaded with its counts), and a project of 100.
inline void open_job(int64_t qty, int passes = 0) {
  static int serial = 0;
  ++serial;
  Json::Value project = parse_json(R"({"info": {}, "qty": 100})");
  project["name"] = "P" + std::to_string(serial);
  project_new(project);
  Json::Value job = parse_json(R"({"info": {}})");
  job["name"] = "J" + std::to_string(serial);
  job["qty"]["qty"] = static_cast<Json::Int64>(qty);
  job["qty"]["ctrl"] = 0;
  job_new(job);
  for (int i = 0; i < passes; ++i) job_pass_incr();
}

// The input stage with nothing but its own steps: no vacuum test, no check after the place,
// no camera, device or empty-socket checks, no footprint jobs or checkpoints left over.
inline void quiet_stage_options() {
  machine_conf.nozzle_vacuum_test = false;
  machine_conf.automatic_pick_place_mode = 0;
  machine_conf.nozzle_check_after_place_at_socket = false;
  options_set_automatic_vision(false);
  options_set_automatic_device(false);
  options_set_automatic_vision_empty_check(false);
  footprint_jobs.clear();
  brave_checkpoints.clear();
}

// The states a machine made before in the same process left in the process-wide stores:
// device states, chips in holders, cursors, used flags and bad marks, all back to a machine
// fresh from the factory.
inline void fresh_state() {
  for (const auto& [site, d] : ka_devices()) {
    d->Reset();
    d->Use(true);
    d->Sync_Used();
    for (const auto& [name, s] : d->GetSlotMap()) {
      s->Use(true);
      s->Sync_Used();
      s->MarkBad(false);
      s->Sync_Bad();
    }
  }
  for (const auto& list : {io_sources(), io_sinks(), io_ng_sinks()})
    for (const auto& m : list) {
      if (!m) continue;
      m->Reset();
      m->Use(true);
      m->Sync_Used();
      m->use_iocap_set(false);
    }
  if (const auto ancillary = bnw_ancillary_tray()) ancillary->Reset();
  for (const auto& n : ka_nozzles()) {
    if (n->Payload()) n->Unload();
    n->Use(true);
    n->Sync_Used();
  }
}

class input_machine {
 public:
  explicit input_machine(const machine_setup& s = {})
      : machine_(engine_test::media_switches{s.mode, s.ancillary, false, s.tray_inf_io, s.io_model}, s.model, s.card) {
    bnw::bnw_semaphore = 0;
    if (s.card == machine_test::card::sim) {
      // A machine at rest: the door closed and the air good.
      head_test::force_input(static_cast<int>(conf_door_sensor_i()), "1");
      head_test::force_input(static_cast<int>(conf_air_sensor_i()), "1");
    }
    motion_set_machine_safe(true);
    // Vacuum is felt after every pick unless a test says otherwise.
    machine_conf.fake_nozzle_issucked_max = -1;
    fresh_state();
    open_job(s.job_qty);
    // The quota and verification switches as each test sets them, from a known start.
    machine_conf.automatic_use_job_check = true;
    machine_conf.automatic_use_project_check = false;
    machine_conf.automatic_use_session_check = false;
    machine_conf.automatic_use_valid_sn_check = false;
    machine_conf.automatic_use_extra_logic_verification = false;
    machine_conf.automatic_use_layout_compliant = false;
  }
  ~input_machine() {
    bnw::bnw_semaphore = 0;
    motion_set_machine_safe(false);
  }
  input_machine(const input_machine&) = delete;
  input_machine& operator=(const input_machine&) = delete;

 private:
  engine_test::engine_machine machine_;
};

// For tables whose rows name their media: the machine is built again only when a row's media
// differ from the previous row's, so rows of one layout share one machine.
class machine_per_media {
 public:
  void ensure(const std::string& mode, bool ancillary, bool tray_inf_io) {
    const std::string key = mode + (ancillary ? "+ancillary" : "") + (tray_inf_io ? "+automatic" : "");
    if (machine_ && key == key_) return;
    machine_.reset();
    machine_setup s;
    s.mode = mode;
    s.ancillary = ancillary;
    s.tray_inf_io = tray_inf_io;
    machine_.emplace(s);
    key_ = key;
  }

 private:
  std::optional<input_machine> machine_;
  std::string key_;
};

inline std::shared_ptr<CKaDevice> device(const std::string& site) { return ka_devices().at(site); }
inline std::shared_ptr<CSlot> socket(const std::string& site, const std::string& name) {
  return device(site)->GetSlotMap().at(name);
}
inline std::shared_ptr<CKaNozzle> nozzle(size_t i) { return ka_nozzles().at(i); }

// A new chip (result code, destination "<site>_<model>_<socket>" when given) into the holder.
inline int64_t load(const std::shared_ptr<CHolder>& holder, int32_t code = -1, const std::string& dest = "") {
  CParcel chip;
  chip.set_status_code(code);
  if (!dest.empty()) chip.set_dest_socket(dest);
  holder->Load(chip.id());
  return chip.id();
}
// A chip on the nozzle bound for that socket.
inline int64_t carry(size_t n, const std::shared_ptr<CSlot>& to) { return load(nozzle(n), -1, to->node_name()); }

// On the card stand-in, nozzle n (from 0) takes a chip as a pick would: suction on, the cylinder
// down over the chip and up again, home before anything travels (the head's guards refuse to
// move a nozzle still down).
inline void nozzle_takes_a_chip(size_t n) {
  const int card_nozzle = static_cast<int>(n) + 1;
  nozzle(n)->suck();
  head_test::chip_under(card_nozzle);
  nozzle(n)->cylinder_down(true, false);
  ASSERT_TRUE(eventually([card_nozzle] { return head_test::nozzle_state(card_nozzle)["holds"].asBool(); }));
  nozzle(n)->cylinder_up(true, false);
  ASSERT_TRUE(eventually([n] { return nozzle(n)->cylinder_sensor(); }));
}

inline void use(const std::shared_ptr<CSlot>& slot, bool flag) {
  slot->Use(flag);
  slot->Sync_Used();
}
inline void use(const std::shared_ptr<CKio>& medium, bool flag) {
  medium->Use(flag);
  medium->Sync_Used();
}
inline void mark_bad(const std::shared_ptr<CSlot>& slot) {
  slot->MarkBad(true);
  slot->Sync_Bad();
}
// Every device but the one named out of use.
inline void only_device(const std::string& site) {
  for (const auto& [name, d] : ka_devices()) use(std::static_pointer_cast<CKio>(d), name == site);
}
// Sockets of the device left in use: the named ones.
inline void only_sockets(const std::string& site, const std::vector<std::string>& names) {
  for (const auto& [name, s] : device(site)->GetSlotMap())
    use(s, std::find(names.begin(), names.end(), name) != names.end());
}
// The tray with `left` chips to pick and `free` places to fill.
inline void tray_counts(const std::shared_ptr<CManualTray>& tray, int left, int free) {
  const int cells = static_cast<int>(tray->Remnant() + tray->pick_next_get());
  tray->pick_next_set(cells - left);
  tray->place_next_set(cells - free);
}

}  // namespace input_test

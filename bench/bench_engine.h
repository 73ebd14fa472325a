#pragma once
// A machine for the benchmarks of the engine and the run: a tq05a in Tray-to-Tray with sockets
// "M1" .. "M8", built, opened and with the engine's media lists set up, on the benchmark home.
#include <memory>

#include "bench_machine.h"
#include "engine/bnw_links.h"
#include "engine/bnw_lists.h"
#include "options/options.h"
#include "records/job.h"
#include "records/project.h"
#include "records/session.h"

struct bench_engine_machine {
  explicit bench_engine_machine(const char* pattern) : home("tq05a", pattern) {
    bnw_boot_links_install();
    options_set_machine_io("Tray-to-Tray");
    options_set_machine_io_model("M8");
    avatar = ka_avatar_make(machine_code());
    avatar->Create();
    avatar->Conf_Load();
    avatar->Open();
    bnw::bnw_setup();
  }
  bench_machine_home home;
  std::shared_ptr<CKaAvatar> avatar;
};

// Opens a project, a job and a session, each with room for practically endless chips and no
// control count, so a benchmark's loop never runs into a unit's limit.
inline void bench_units_open() {
  const auto unit = [](const char* name) {
    Json::Value v(Json::objectValue);
    v["name"] = name;
    v["info"] = Json::Value(Json::objectValue);
    v["qty"]["qty"] = static_cast<Json::Int64>(1) << 40;
    v["qty"]["ctrl"] = 0;
    return v;
  };
  project_new(unit("bench project"));
  job_new(unit("bench job"));
  session_new(unit("bench session"));
}

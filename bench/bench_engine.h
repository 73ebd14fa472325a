#pragma once
// A machine for the benchmarks of the engine and the run: a tq05a in Tray-to-Tray with sockets
// "M1" .. "M8", built, opened and with the engine's media lists set up, on the benchmark home.
#include <memory>

#include "bench_machine.h"
#include "engine/bnw_links.h"
#include "engine/bnw_lists.h"
#include "options/options.h"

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

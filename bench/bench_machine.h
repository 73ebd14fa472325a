#pragma once
// A machine home for the benchmarks that build a machine: the model's folder, the stores, the
// built-in simulated card, fake cameras, the shared I/O service, the pool for jobs that wait and the vision queue.
#include <memory>

#include "bench_env.h"
#include "config/config.h"
#include "core/blocking_service.h"
#include "core/io_service.h"
#include "core/machine_id.h"
#include "core/machine_models.h"
#include "machine/ka_avatar.h"
#include "machine/ka_vision_links.h"
#include "motion/api_comizoa.h"
#include "motion/fp0r.h"
#include "records/db_s.h"
#include "records/parcel.h"
#include "vision/ka_vp.h"

struct bench_machine_home {
  explicit bench_machine_home(const char* model, const char* pattern = "machine-bench-%%%%-%%%%") {
    bench_env_open(pattern, model);
    db_s_init();
    parcel_init_next_id();
    conf_init();
    machine_conf.comizoa_mounted = "fake";
    machine_conf.camera_carried_mounted = "fake";
    machine_conf.camera_fixed_mounted = "fake";
    machine_conf.machine_air_ensure = false;
    machine_conf.machine_door_ensure = false;
    machine_conf.fp0r_mounted = "fake";
    comizoa_init();
    io_service_start();
    blocking_service_start();
    if (model_row_of(machine_code())->clamps == clamp_kind::plc_relay) fp0r_create_for_tq03();
    ka_vision_links_install();
    queue = std::make_shared<CProcQueue>(1, 100);
    queue->start();
    ka_procqueue_set(queue);
  }
  std::shared_ptr<CProcQueue> queue;
};

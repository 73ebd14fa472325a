/*
 * Forwards each run-mode request to the engine or run function behind it and returns that
 * function's answer. The mode starts first send a view number, so the user interfaces switch
 * before the start is tried; act_brave_cleanup sends none.
 */
#include "api/act_run.h"

#include "core/view_signal.h"
#include "engine/bnw_cali.h"
#include "engine/bnw_engine.h"
#include "engine/bnw_everest.h"
#include "engine/bnw_packconv.h"
#include "engine/bnw_smoking.h"
#include "run/brave_run.h"

namespace {
// The view numbers the user interfaces show for the modes.
constexpr int32_t view_automatic = 3;
// Shared by the cali, ever and smith starts, so the number alone does not tell a listener which of
// them was requested.
constexpr int32_t view_service = 2;
constexpr int32_t view_pack_conversion = 4;
}  // namespace

Json::Value act_brave_start() {
  view_signal(view_automatic);
  return brave_start();
}

Json::Value act_brave_cleanup() { return brave_cleanup(); }

Json::Value act_cali_start() {
  view_signal(view_service);
  return cali_start();
}

Json::Value act_ever_start() {
  view_signal(view_service);
  return ever_start();
}

Json::Value act_smith_start() {
  view_signal(view_service);
  return smith_start();
}

Json::Value act_smoking_start() {
  view_signal(view_pack_conversion);
  return smoking_start();
}

Json::Value act_cali_info() { return cali_info_json(); }
Json::Value act_ever_info() { return ever_info_json(); }
Json::Value act_smith_info() { return smith_info_json(); }
Json::Value act_bnw_info() { return bnw_status_json(); }

Json::Value act_bnw_release() {
  bnw_release();
  return true;
}

Json::Value act_bnw_reset() { return bnw_reset(); }

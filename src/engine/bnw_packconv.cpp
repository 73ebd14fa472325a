/*
 * The exchanges only choose a label and rule out the automatic tray reset, while the smith body
 * runs two other modes' bodies back to back in one engine run and keeps no state of its own.
 */
#include "engine/bnw_packconv.h"

#include "engine/bnw_cali.h"
#include "engine/bnw_engine.h"
#include "engine/bnw_everest.h"
#include "engine/bnw_exchange.h"

void smoking_sink_exchange(const std::shared_ptr<CKio>& medium) {
  bnw_exchange(medium, "sink exchange", autotray_reset::never);
}

void smoking_source_exchange(const std::shared_ptr<CKio>& medium) {
  bnw_exchange(medium, "source exchange", autotray_reset::never);
}

bool smith_start() {
  return bnw::bnw_try_start(0, [] { return bnw::bnw_start(smith::_smith_loop_, "smith") != nullptr; });
}

void smith::_smith_loop_() {
  cali::_cali_loop_();
  ever::_ever_loop_();
}

Json::Value smith_info_json() {
  Json::Value v(Json::objectValue);
  v["xy"] = cali_info_json();
  v["z"] = ever_info_json();
  return v;
}

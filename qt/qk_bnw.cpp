/*
 * Starts the CPK calibration-style sequence as an engine run named "cpk" and forwards a stop as a
 * pause request. The Qt object holds no state of its own; qk_cpk_run does the work when the engine
 * calls it.
 */
#include "qk_bnw.h"

#include <memory>

#include "config/cpk_mark.h"
#include "core/botex.h"
#include "core/utils.h"
#include "engine/bnw_engine.h"
#include "head/ka_head.h"
#include "machine/ka_avatar.h"
#include "vision/ka_vision.h"

void qk_cpk_run() {
  // Each registry pointer once: a reload meanwhile leaves this run on the parts it began with.
  const auto head = ka_head();
  const auto mark = ka_cpk_mark();
  const auto vision = ka_vision();
  if (!head || !mark || !vision) BOTEX_THROW(BE_GENERIC, botex_info_json("n/a"));
  const triplet_t full_speed{1.0, 1.0, 1.0};
  head->CameraTo(head->zero_position(), 1, full_speed);
  head->CameraTo(mark, 1, full_speed);
  vision->Activate(CKaVision::cpk_mark);
  visiton_pair offset{};
  double angle = 0;
  bool result = false;
  double quality = 0;
  // The four results are dropped here; the id -1 is also what QkVision::calc passes.
  vision->Calc(offset, angle, result, quality, -1);
}

QkBnw::QkBnw(QObject* parent) : QObject(parent) {}

void QkBnw::bnw_cpk_start() {
  bnw::bnw_try_start([] { return bnw::bnw_start(qk_cpk_run, "cpk") != nullptr; });
}

void QkBnw::bnw_stop() { bnw_request_pause(); }

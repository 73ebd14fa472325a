/*
 * Forwards full outputs and exhausted inputs to bnw_exchange under their own labels, reading the
 * reset side from the configuration at each call.
 */
#include "run/brave_exchange.h"

#include "config/config.h"
#include "engine/bnw_exchange.h"

autotray_reset brave_autotray_reset_side() {
  return conf_automatic_instant_refresh() ? autotray_reset::before : autotray_reset::after;
}

void brave_sink_exchange(const std::shared_ptr<CKio>& medium) {
  bnw_exchange(medium, "sink exchange", brave_autotray_reset_side());
}

void brave_source_exchange(const std::shared_ptr<CKio>& medium) {
  bnw_exchange(medium, "source exchange", brave_autotray_reset_side());
}

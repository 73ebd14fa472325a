#include "engine/bnw_exchange.h"

#include <chrono>
#include <cstdint>

#include <json/value.h>

#include "core/botex.h"
#include "engine/bnw_counts.h"
#include "head/ka_head_clock.h"
#include "media/kio.h"
#include "media/kio_automatic_tray.h"
#include "media/kio_manual_tray.h"
#include "media/kio_reelout.h"
#include "media/kio_tubeout.h"
#include "records/events.h"

namespace {

// Seconds since 1970 on the head's clock, so that tests see the journal's times.
int64_t exchange_now() {
  return std::chrono::floor<std::chrono::seconds>(head_utc_now()).time_since_epoch().count();
}

void journal_exchange(const std::string& event, const CKio& medium) {
  log_event(event, "session", exchange_now(), medium.KioTag(), Json::Value(), Json::Value());
}

void reset_exchanged_tray(CKio& medium) {
  medium.Reset();
  medium.Clear_Reset();
}

}  // namespace

void bnw_exchange(const std::shared_ptr<CKio>& medium, const std::string& event, autotray_reset reset) {
  bnw_exchange(medium, event, exchange_shape{true, 1, reset});
}

void bnw_exchange(const std::shared_ptr<CKio>& medium, const std::string& event, const exchange_shape& shape) {
  if (!medium) BOTEX_THROW(BE_GENERIC, botex_info_json("Invalid pointer"));
  // Set first, so that a run ended by the exchange (or by anything before it) still resets the
  // medium at its next check, and the new medium counts as fresh.
  if (shape.request_reset) medium->Next_Reset();
  for (int i = 0; i < shape.head_moves; ++i) f_head_to_zero();
  journal_exchange(event, *medium);
  const autotray_reset reset = shape.reset;

  const bool autotray = dynamic_cast<CAutoTray*>(medium.get()) != nullptr;
  if (autotray && reset == autotray_reset::before) reset_exchanged_tray(*medium);
  medium->eXchng();
  if (autotray && reset == autotray_reset::after) reset_exchanged_tray(*medium);

  journal_exchange(event, *medium);
}

void bnw_apply_pending_reset(const std::shared_ptr<CKio>& medium) {
  if (!medium || !medium->Wait_Reset()) return;
  medium->Reset();
  medium->sig_reset_update();
  medium->sig_counter_update();
}

std::optional<bool> bnw_sink_full(CKio& sink) {
  if (dynamic_cast<const CTubeOut*>(&sink) || dynamic_cast<const CTapeOut*>(&sink))
    return sink.use_iocap_get() && sink.Unoccupied() <= 0;
  if (dynamic_cast<const CManualTray*>(&sink)) return sink.Unoccupied() <= 0;
  return std::nullopt;
}

#include "run/brave_output_stage.h"

#include <chrono>
#include <cmath>
#include <numbers>
#include <sstream>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <fmt/format.h>

#include "config/config.h"
#include "core/botex.h"
#include "core/debug.h"
#include "core/locale.h"
#include "core/utils.h"
#include "engine/bnw_counts.h"
#include "engine/bnw_lists.h"
#include "engine/bnw_ng_ratio.h"
#include "engine/bnw_timer.h"
#include "head/ka_head.h"
#include "head/ka_head_clock.h"
#include "head/ka_nozzle.h"
#include "machine/ka_avatar.h"
#include "media/ka_slot.h"
#include "media/kio.h"
#include "media/sleep_for.h"
#include "options/options.h"
#include "records/parcel.h"
#include "records/production_state.h"
#include "run/brave_input_pick.h"
#include "run/brave_input_stage.h"
#include "run/brave_output_walk.h"
#include "run/brave_recovery.h"
#include "run/brave_seams.h"
#include "run/brave_services.h"

namespace {

// The step's place time: now, in UTC, to the whole second.
boost::posix_time::ptime out_place_time() {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(head_utc_now()).time_since_epoch().count();
  return boost::posix_time::from_time_t(static_cast<std::time_t>(seconds));
}

// The output sinks (never the NG places) around f_out_to_sinks, which brackets them again.
void out_place_all() {
  const bnw_media_t sinks = io_sinks();
  for (const auto& s : sinks)
    if (s) s->BeginPlace();
  f_out_to_sinks();
  for (const auto& s : sinks)
    if (s) s->EndPlace();
}

void out_raise_limit(double x, double y) {
  std::ostringstream text;
  text << "Distance is too large, correction distance (" << x << ", " << y
       << "); Decrease multipick allowed error on the settings page to continue.";
  BOTEX_THROW(BE_GENERIC, botex_info_json(text.str()));
}

}  // namespace

output_angle_t output_angle_rule(double place_angle) {
  // Truncating a value an int cannot hold is undefined: refused like the head refuses a target
  // it cannot convert.
  if (!std::isfinite(place_angle) || place_angle <= -2147483649.0 || place_angle >= 2147483648.0)
    BOTEX_THROW(BE_GENERIC, botex_info_json("bad arguments."));
  output_angle_t r;
  r.truncated = static_cast<int>(place_angle);
  r.trace.push_back("angle (0)" + std::to_string(r.truncated));
  int a = r.truncated;
  if (a < 0) {
    a %= 360;  // the same as adding 360 until it is no longer negative
    if (a < 0) a += 360;
  }
  r.trace.push_back("angle (1)" + std::to_string(a));
  a %= 360;
  r.trace.push_back("angle (2)" + std::to_string(a));
  r.a = a;
  int row = 360;
  if (a < 10)
    row = 0;
  else if (a < 100)
    row = 90;
  else if (a < 190)
    row = 180;
  else if (a < 280)
    row = 270;
  r.theta = -row;
  r.trace.push_back("angle /" + std::to_string(row) + "/" + std::to_string(a));
  return r;
}

std::array<double, 2> output_rotate_offset(double ox, double oy, int theta) {
  const double t = theta * std::numbers::pi / 180.0;
  const double c = std::cos(t), s = std::sin(t);
  return {c * ox + s * oy, -s * ox + c * oy};
}

void from_device_to_output() {
  try {
    head_direction_set("OUT");
    if (ka_nozzles().size() > 1 || options_get_machine_io_model() == "S1")
      f_out_from_devices_spontaneous();
    else
      f_out_from_devices();
    print_nozzles();
    for (const auto& n : ka_nozzles()) {
      const auto chip = n ? n->Payload() : nullptr;
      if (chip) ng_ratio_record(chip->get_dest_socket(), chip->status_code());
    }
    if (conf_gateguard_used() && options_get_automatic_use_gateguard()) f_out_nozzleto_slot_passed();
    out_place_all();
  } catch (const botex& e) {
    if (botex_code(e) != BE_SENSOR) throw;
    BOT_LOG(warning) << "continue ... " << botex_text(e);
    out_place_all();
    throw botex(e);
  }
}

void output_placeto_slot(const std::shared_ptr<CKaNozzle>& nozzle) {
  const auto chip = nozzle ? nozzle->Payload() : nullptr;
  if (!chip) {
    // The NG discard hands on an empty nozzle after its own fatal line; there is nothing to place.
    BOT_LOG(error) << "output_placeto_slot: no chip on " << (nozzle ? nozzle->name() : std::string("<none>"));
    return;
  }
  // Everything the placing decides on is read before anything moves.
  const int32_t code = chip->status_code();
  const auto sink = f_sink_for_code(code);
  const auto slot = sink->Place_Current();
  if (!slot) BOTEX_THROW(BE_GENERIC, botex_info_json("logic error at kio (" + sink->KioName() + "): [place]"));
  const int k = nozzle->index();
  const std::string slot_name = slot->GetSlotName();
  double target_x = slot->x(), target_y = slot->y();
  const ka_point_t offset = chip->get_offset();
  const double place_angle = sink->Place_Angle();

  const output_angle_t angle = output_angle_rule(place_angle);
  for (const auto& line : angle.trace) BOT_LOG(trace) << line;
  const auto [dx, dy] = output_rotate_offset(offset.x(), offset.y(), angle.theta);
  BOT_LOG(trace) << fmt::format("{}, {}, nozzle {}, parcel: {}, output offset: ({}, {}) => {} ({}) => ({}, {})",
                                sink->KioName(), slot_name, k, chip->id(), offset.x(), offset.y(), angle.truncated,
                                angle.a, dx, dy);
  // Enforced also without the correction: an offset this large means the pick went wrong. The
  // offset is dropped so that the next attempt places the chip where the slot is.
  if (std::fabs(dx) > output_offset_limit || std::fabs(dy) > output_offset_limit) {
    chip->set_offset(ka_point_t(0, 0, 0));
    out_raise_limit(dx, dy);
  }
  if (conf_automatic_output_correction()) {
    target_x -= dx;
    target_y -= dy;
    BOT_LOG(trace) << fmt::format("{}, {}, nozzle {}, parcel: {}, ord ({}, {}) corrected to ({}, {})",
                                  sink->KioName(), slot_name, k, chip->id(), slot->x(), slot->y(), target_x, target_y);
  }
  if (code != 0) BOT_LOG(warning) << fmt::format("throwing id {} to {}: {}.", chip->id(), sink->KioName(), slot_name);

  // Every carried chip turns toward its own place while the head travels.
  for (const auto& n : ka_nozzles()) {
    const auto carried = n ? n->Payload() : nullptr;
    if (carried) n->rotate_to(f_sink_for_code(carried->status_code())->Place_Angle());
  }
  const auto head = ka_head_required();
  brave_checkpoint("output_nozzleto_slot+");
  const double xy[2] = {target_x, target_y};
  head->NozzleXYTo(xy, k, triplet_t{1.0, 1.0, 1.0}, 1);
  brave_checkpoint("output_nozzleto_slot-");
  nozzle_rotate_to(nozzle, place_angle);

  if (nozzle->is_not_sucked() && conf_automatic_pick_place_mode() == 0) {
    nozzle->Unload();
    BOTEX_THROW(BE_GENERIC, botex_info_json(translate("Missing IC?") + nozzle->name()));
  }
  sink->BeginCellPlace(k, slot_name);
  brave_checkpoint("output_placeto_slot+");
  std::vector<int> failed;
  head->PlaceToSlot(slot->z() + options_get_motion_pp_place_gap_at_slot(), {k}, failed);
  brave_checkpoint("output_placeto_slot-");
  if (conf_nozzle_check_after_place_at_slot()) {
    nozzle->suck();
    f_sleep_ms(200);
    if (nozzle->is_sucked()) BOTEX_THROW(BE_GENERIC, botex_info_json(translate("Sticking IC?") + nozzle->name()));
  }

  chip->set_out_cell(slot->node_name());
  chip->set_nozzle_out_nid(k);
  chip->place_at(out_place_time());
  const int32_t placed_code = chip->status_code();
  sink->sig_color_update(slot, bnw_result_state(placed_code));
  sink->Place_Next(slot);
  slot_move_payload(*nozzle, *slot);
  // The chip is where it stays: its record is written soon, with the counts it made.
  production_state_chip_placed(chip->id(), [placed_code] { bnw_update_counters(placed_code); });
  sink->sig_counter_update();
  auto_probe_notify();
  sink->EndCellPlace(k, slot_name);
  sink->AfterCellPlace(k, slot_name);
  brave_checkpoint("output_placeto_slot/s-");
}

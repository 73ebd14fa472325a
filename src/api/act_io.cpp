#include "api/act_io.h"

#include <functional>
#include <memory>

#include <boost/algorithm/string/predicate.hpp>

#include "core/botex.h"
#include "core/convert.h"
#include "core/utils.h"
#include "head/ka_head.h"
#include "head/ka_nozzle.h"
#include "machine/ka_avatar.h"
#include "media/kio_automatic_tray.h"
#include "media/kio_manual_tray.h"
#include "media/kio_reelin.h"
#include "media/kio_reelout.h"
#include "motion/ka_alarm.h"
#include "motion/ka_clamp.h"
#include "motion/mileage.h"

namespace {

[[noreturn]] void act_io_refuse(const std::string& info) { BOTEX_THROW(BE_GENERIC, botex_info_json(info)); }

// Looks the clamp up in a copy of the registry, which keeps it alive for the call.
std::shared_ptr<CKaClamp> act_io_clamp(const act_field& clamp) {
  if (!clamp) act_io_refuse("need clamp.");
  const auto clamps = ka_clamps();
  const auto found = clamps.find(*clamp);
  if (found == clamps.end() || !found->second) act_io_refuse("wrong clamp.");
  return found->second;
}

std::shared_ptr<CKaNozzle> act_io_nozzle(const act_field& nozzle) {
  const int n = nozzle ? conv::stoi(*nozzle) : 0;
  const auto nozzles = ka_nozzles();
  if (n < 0 || static_cast<size_t>(n) >= nozzles.size() || !nozzles[n]) act_io_refuse("n/a");
  return nozzles[n];
}

// The step count of a tape request: 1 when absent, else stoi's reading, at most the limit.
int act_io_steps(const act_field& step) {
  const int count = step ? conv::stoi(*step) : 1;
  if (count > act_tape_steps_most) act_io_refuse("wrong step.");
  return count;
}

Json::Value act_io_reelin_step(const std::shared_ptr<CTapeIn>& tape, const act_field& step) {
  if (!tape) act_io_refuse("n/a");
  const int count = act_io_steps(step);
  // Each call queues one step; a failure reported by one ends the loop, the queued stay.
  for (int i = 0; i < count; ++i) tape->Step();
  return true;
}

}  // namespace

bool act_alarm_flag(const act_field& field) {
  return field && (boost::algorithm::iequals(*field, "true") || *field == "1");
}

Json::Value act_air_is_ready() { return machine_air_ensured(); }

Json::Value act_door_is_secured() { return machine_door_ensured(); }

Json::Value act_alarm_with(const act_field& red, const act_field& yellow, const act_field& green,
                           const act_field& buzz) {
  const bool r = act_alarm_flag(red), y = act_alarm_flag(yellow), g = act_alarm_flag(green), b = act_alarm_flag(buzz);
  const auto alarm = ka_alarm();
  if (!alarm) act_io_refuse("n/a");
  alarm->Set(r, y, g, b);
  return true;
}

Json::Value act_clamp_info(const act_field& clamp) { return act_io_clamp(clamp)->State(); }

Json::Value act_clamp_on(const act_field& clamp) {
  act_io_clamp(clamp)->Switch(true);
  return true;
}

Json::Value act_clamp_off(const act_field& clamp) {
  act_io_clamp(clamp)->Switch(false);
  return true;
}

Json::Value act_clamp_wait(const act_field& clamp) {
  act_io_clamp(clamp)->Wait();
  return true;
}

Json::Value act_nozzle_suck(const act_field& nozzle) {
  act_io_nozzle(nozzle)->suck();
  return true;
}

Json::Value act_nozzle_puff(const act_field& nozzle) {
  act_io_nozzle(nozzle)->puff();
  return true;
}

Json::Value act_nozzle_shut(const act_field& nozzle) {
  act_io_nozzle(nozzle)->shut();
  return true;
}

Json::Value act_reelin1_step(const act_field& step) { return act_io_reelin_step(ka_reelin1(), step); }

Json::Value act_reelin2_step(const act_field& step) { return act_io_reelin_step(ka_reelin2(), step); }

Json::Value act_reelout_step(const act_field& step) {
  const auto tape = ka_reelout();
  if (!tape) act_io_refuse("n/a");
  // The output reports a failed earlier stepping before it looks at the count.
  tape->Step(act_io_steps(step));
  return true;
}

Json::Value act_tray_is_ready() {
  const auto tray = ka_tray();
  if (!tray) act_io_refuse("n/a");
  if (std::dynamic_pointer_cast<CAutoTray>(tray)) return auto_tray_ready_p();
  return true;
}

Json::Value act_tray_xchg() {
  const auto tray = ka_tray();
  if (!tray) act_io_refuse("n/a");
  const auto head = ka_head();
  if (!head) act_io_refuse("n/a");
  // The head stands clear before the tray is replaced, by hand or by the exchanger.
  head->CameraTo(head->zero_position(), 1, triplet_t{1.0, 1.0, 1.0});
  tray->eXchng();
  return true;
}

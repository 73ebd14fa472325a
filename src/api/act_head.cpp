/*
 * Turns text fields into calls on the machine's head. The moves check their required fields,
 * convert them, fetch the head and only then start motion, so a missing field is refused with
 * nothing moved. The four picks and places share act_head_pick_place and differ only in the
 * CKaHead member handed to it. act_head_probe does not fetch the head: it posts a signal to the
 * I/O service.
 */
#include "api/act_head.h"

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "api/parse_json_text.h"
#include "core/botex.h"
#include "core/convert.h"
#include "core/head_probe_signal.h"
#include "core/io_service.h"
#include "core/utils.h"
#include "engine/bnw_timer.h"
#include "head/ka_head.h"
#include "machine/ka_avatar.h"

namespace {

// The speed profile unchanged: every move here runs at the machine's current profile.
const triplet_t act_head_profile{1.0, 1.0, 1.0};

// Tests presence only; an empty text counts as given.
void act_head_need(const act_field& field, const char* what) {
  if (!field) BOTEX_THROW(BE_GENERIC, botex_info_json(std::string("need ") + what + "."));
}

// The head, or "n/a" on a machine that has none yet (before the instance exists).
std::shared_ptr<CKaHead> act_head_present() {
  // The returned pointer shares ownership, so the head outlives the caller's move even if the
  // machine drops its own pointer meanwhile.
  auto head = ka_head();
  if (!head) BOTEX_THROW(BE_GENERIC, botex_info_json("n/a"));
  return head;
}

ka_point_p act_head_point(double x, double y) { return std::make_shared<ka_point_t>(x, y, 0.0); }

using act_pp_member = void (CKaHead::*)(double, const std::vector<int>&, std::vector<int>&);

Json::Value act_head_pick_place(const act_field& z, const act_field& nozzles, act_pp_member member) {
  act_head_need(z, "z");
  const std::vector<int> nozzle_set = act_nozzle_set(nozzles);
  double target = conv::atof(*z);
  auto head = act_head_present();
  // A number the head does not have is refused before any guard runs or anything moves.
  for (const int n : nozzle_set) head->nozzle_at(n);
  std::vector<int> result;
  ((*head).*member)(target, nozzle_set, result);
  // Starts as null and becomes an array at the first append: a result of {0, 2} answers [0,2], an
  // empty one null.
  Json::Value payload;
  for (const int n : result) payload.append(n);
  return payload;
}

}  // namespace

// Absent and empty differ: no field gives {0}, while "[]" gives no nozzles, and so does a bare 3.
// The object {"b":1,"a":2} gives {2, 1}. Repeated numbers are kept.
std::vector<int> act_nozzle_set(const act_field& nozzles) {
  if (!nozzles) return {0};
  const Json::Value value = parse_json_text(*nozzles);
  std::vector<int> set;
  if (!value.isArray() && !value.isObject()) return set;
  // Arrays iterate in index order, objects in ascending byte order of their keys.
  for (const auto& element : value) set.push_back(element.asInt());
  return set;
}

Json::Value act_home_probe() {
  auto head = act_head_present();
  head->HomeProbe();
  // Reached only once HomeProbe has returned; if it throws, the clock keeps its value.
  auto_probe_clock.store(0);
  return true;
}

Json::Value act_head_probe() {
  // Asio's post never runs the lambda inside this call, so the answer does not wait for the
  // signal's listeners, and an exception from them cannot reach the caller.
  boost::asio::post(io_service(), [] { head_probe_signal(); });
  return Json::Value();
}

Json::Value act_home_dock() {
  auto head = act_head_present();
  head->CameraTo(head->dock_position(), 1, act_head_profile);
  return true;
}

Json::Value act_head_dock() {
  auto head = act_head_present();
  head->CameraTo(head->dock_position(), 1, act_head_profile);
  return Json::Value();
}

Json::Value act_head_maintenance() {
  auto head = act_head_present();
  head->CameraTo(head->maintenance_position(), 1, act_head_profile);
  return Json::Value();
}

Json::Value act_head_xyto(const act_field& x, const act_field& y) {
  act_head_need(x, "x");
  act_head_need(y, "y");
  const auto point = act_head_point(conv::atof(*x), conv::atof(*y));
  auto head = act_head_present();
  head->CameraTo(point, 1, act_head_profile);
  return Json::Value();
}

Json::Value act_head_nto(const act_field& x, const act_field& y, const act_field& n) {
  // The fields are tested in this order and before the head is looked up, so the first missing one
  // decides the error even on a machine without a head.
  act_head_need(x, "x");
  act_head_need(y, "y");
  act_head_need(n, "n");
  const auto point = act_head_point(conv::atof(*x), conv::atof(*y));
  // A number beyond 32 bits is no nozzle either.
  const int nozzle = conv::atoi(*n).value_or(-1);
  auto head = act_head_present();
  // Called for its refusal alone; the result is dropped. It must stay ahead of NozzleTo: an n of
  // 4294967296 has become -1 above and is turned away here.
  head->nozzle_at(nozzle);
  head->NozzleTo(point, nozzle, ka_point_t(0.0, 0.0, 0.0), 0.0, act_head_profile, 1);
  return Json::Value();
}

Json::Value act_head_zto(const act_field& z) {
  act_head_need(z, "z");
  double target = conv::atof(*z);
  auto head = act_head_present();
  head->ZTo(target);
  return Json::Value();
}

Json::Value act_head_pick_from_socket(const act_field& z, const act_field& nozzles) {
  return act_head_pick_place(z, nozzles, &CKaHead::PickFromSocket);
}
Json::Value act_head_pick_from_slot(const act_field& z, const act_field& nozzles) {
  return act_head_pick_place(z, nozzles, &CKaHead::PickFromSlot);
}
Json::Value act_head_place_to_socket(const act_field& z, const act_field& nozzles) {
  return act_head_pick_place(z, nozzles, &CKaHead::PlaceToSocket);
}
Json::Value act_head_place_to_slot(const act_field& z, const act_field& nozzles) {
  return act_head_pick_place(z, nozzles, &CKaHead::PlaceToSlot);
}

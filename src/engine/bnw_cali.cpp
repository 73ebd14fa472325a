/*
 * Runs a calibration pass that centres the camera on slots by repeated measuring and moving, then
 * writes the head's X and Y back to each slot. The run body goes through the devices first and the
 * used input media second, and both paths meet in cali_socket_result, which wraps cali_slot and
 * its loop cali_centre_on. Outcomes collect in one static result object that the body, its steps
 * and the JSON getter share. Failures inside a step are raised as exceptions, while a device or
 * medium that does not qualify gets an error entry and the pass goes on.
 */
#include "engine/bnw_cali.h"

#include <cmath>
#include <exception>
#include <string>

#include "config/config.h"
#include "core/botex.h"
#include "core/debug.h"
#include "core/locale.h"
#include "device/idevice.h"
#include "device/ka_device.h"
#include "engine/bnw_engine.h"
#include "engine/bnw_lists.h"
#include "engine/bnw_result.h"
#include "head/ka_head.h"
#include "machine/ka_avatar.h"
#include "media/kio.h"
#include "media/kio_manual_tray.h"
#include "media/kio_reelin.h"
#include "media/kio_tubein.h"
#include "motion/ka_sleep.h"
#include "records/project.h"
#include "vision/ka_vision.h"

namespace {

bnw_result_json& cali_result() {
  static bnw_result_json result;
  return result;
}

// The text of a member, or "" when the value is no object or the member no text: a hardware
// entry of another shape reads as naming nothing.
std::string cali_text_member(const Json::Value& v, const char* name) {
  // The object check comes first because JsonCpp's operator[] with a name raises an error on a
  // value such as a string or number.
  if (!v.isObject()) return {};
  const Json::Value& m = v[name];
  return m.isString() ? m.asString() : std::string();
}

// The project's "adapter:0" text; none while no project is open or the text is absent.
std::string cali_wanted_adapter() {
  const auto project = project_current();
  if (!project) {
    BOT_LOG(warning) << "no project is open: every adapter matches.";
    return {};
  }
  // An empty text has the same effect as no open project: the prefix test in cali_match_adapters
  // then accepts any adapter that is named.
  return cali_text_member(project->info, "adapter:0");
}

// The head's X and Y now.
std::pair<double, double> cali_head_xy(CKaHead& head) {
  double x = 0, y = 0;
  head.current_xyz(&x, &y, nullptr);
  return {x, y};
}

}  // namespace

bool cali_start() {
  return bnw::bnw_try_start(0, [] { return bnw::bnw_start(cali::_cali_loop_, "cali") != nullptr; });
}

void cali::_cali_loop_() {
  bnw_result_bracket(cali_result(), [] {
    const bnw_devices_t devices = io_devices();
    cali_match_adapters(devices);
    // The array holds its own shared pointers, so the media stay alive through the loop even if
    // they are replaced elsewhere meanwhile.
    const std::shared_ptr<CKio> inputs[] = {ka_reelin1(), ka_reelin2(), ka_tray(), ka_tubein()};
    for (const auto& medium : inputs)
      if (medium && medium->IsUsed()) cali_medium(medium);
  });
}

Json::Value cali_info_json() { return cali_result().copy(); }

ka_point_t cali_head_position() {
  double x = 0, y = 0, z = 0;
  bnw_result_part(ka_head(), "ka_head")->current_xyz(&x, &y, &z);
  return {x, y, z};
}

Json::Value cali_hardware_info() {
  IDevice_ng ngd;
  auto [status, reply] = ngd.hardware_info();
  // Any nonzero status throws, so in a run neither the sockets nor the input media are reached.
  if (status != 0) {
    Json::Value payload(Json::objectValue);
    payload["info"] = translate("Please check connection with device application; ngd.hardware_info().");
    payload["peer"] = IDevice_ng::peer();
    BOTEX_THROW(BE_NETWORK, payload);
  }
  return reply;
}

void cali_match_adapters(const std::vector<std::shared_ptr<CKaDevice>>& devices) {
  const Json::Value hw = cali_hardware_info();
  if (!hw.isObject()) {
    BOT_LOG(error) << "wtf, this is an error;";
    return;
  }
  // Read once before the loop, so all devices are judged against the same text.
  const std::string wanted = cali_wanted_adapter();
  auto& result = cali_result();
  for (const auto& device : devices) {
    if (!device) continue;
    const std::string& tag = device->KioTag();
    if (!hw.isMember(tag)) {
      BOT_LOG(error) << "wtf, this is an error;";
      continue;
    }
    const Json::Value& entry = hw[tag];
    const std::string adapter = entry.isObject() ? cali_text_member(entry["adapter"], "adapter") : std::string();
    // The tests run from missing device to unused device and the first that fails names the error,
    // so an unused device with a wrong adapter reads "no_match", not "no_used".
    if (cali_text_member(entry, "device").empty()) {
      result.set(tag, bnw_result_error("no_device"));
    } else if (adapter.empty()) {
      // A prefix test: wanted "AB" accepts "AB-2" but refuses "A", since compare clamps the length
      // to the shorter adapter text.
      result.set(tag, bnw_result_error("no_adapter"));
    } else if (adapter.compare(0, wanted.size(), wanted) != 0) {
      result.set(tag, bnw_result_error("no_match"));
    } else if (!device->IsUsed()) {
      result.set(tag, bnw_result_error("no_used"));
    } else {
      for (const auto& socket : device->key_cells()) cali_socket_result(socket, CKaVision::socket_cell);
    }
  }
}

void cali_medium(const std::shared_ptr<CKio>& medium) {
  if (!medium) BOTEX_THROW(BE_GENERIC, botex_info_json("bad arguments."));
  if (!medium->IsUsed()) {
    cali_result().set(medium->KioTag(), bnw_result_error("no_used"));
    return;
  }
  for (const auto& cell : medium->key_cells()) cali_socket_result(cell, CKaVision::output_cell);
}

void cali_socket_result(const std::shared_ptr<CSlot>& slot, int scenario) {
  bnw_result_slot(cali_result(), slot, [&] {
    // The scenario is activated once per slot, ahead of the camera move and of every Calc in the
    // centring loop.
    bnw_result_part(ka_vision(), "ka_vision")->Activate(scenario);
    cali_slot(slot);
  });
}

void cali_slot(const std::shared_ptr<CSlot>& slot) {
  if (!slot) BOTEX_THROW(BE_GENERIC, botex_info_json("bad arguments."));
  const auto head = bnw_result_part(ka_head(), "ka_head");
  head->CameraTo(slot, 1, triplet_t{1.0, 1.0, 1.0});
  cali_centre_on();
  const auto [x, y] = cali_head_xy(*head);
  // X and Y are read from the axes after centring has returned; if centring throws, this line is
  // not reached and the slot keeps its old position.
  slot->set_org(x, y, slot->z());
  slot->update_position();
}

void cali_centre_on() {
  // Checked once per slot before the first measurement; the loop below does not ask again.
  if (bnw_paused()) BOTEX_THROW(BE_NONERROR, botex_info_json(translate("User requested a stop")));
  const auto head = bnw_result_part(ka_head(), "ka_head");
  const auto vision = bnw_result_part(ka_vision(), "ka_vision");
  double previous = cali_initial_previous;
  const auto [x0, y0] = cali_head_xy(*head);
  for (int measured = 1;; ++measured) {
    // The camera settles after the move; the simulated card does not wait.
    ka_sleep_us(conf_carried_camera_stable_time() * 1000);
    visiton_pair offset{0.0, 0.0};
    double angle = 0, quality = 0;
    bool ok = false;
    vision->Calc(offset, angle, ok, quality, -1);
    if (!ok) BOTEX_THROW(BE_GENERIC, botex_info_json(translate("Calc() failed")));
    visiton_pair mm{0.0, 0.0};
    vision->ToMm(offset, &mm);
    const double d = std::hypot(mm.first, mm.second);
    // The first measurement becomes its own reference, so the growth test cannot fail on it.
    if (previous < 0) previous = d;
    // Growth is judged against the preceding step only: after 3.0 mm, 3.9 passes and 4.1 throws.
    if (d - previous > cali_convergence_bound)
      BOTEX_THROW(BE_GENERIC, botex_info_json(translate_text("Failed to converge: {1} -> {2};", previous, d)));
    // Kept because previous is overwritten next, while the message at the measurement limit needs
    // both values.
    const double before = previous;
    previous = d;
    // With the damping of 0.5, a measured 2.0 mm moves the head 1.0 mm. The move comes before the
    // shift test, so a refused step has already been made.
    head->do_x_reversed(cali_damping * mm.first);
    head->do_y(-cali_damping * mm.second);
    const auto [x, y] = cali_head_xy(*head);
    // Measured as a straight line from the start, not as the sum of the steps: 3 mm in X and 4 mm
    // in Y give 5.0 and throw.
    if (std::hypot(x - x0, y - y0) >= cali_shift_bound)
      BOTEX_THROW(BE_GENERIC, botex_info_json(translate("Calc() failed, shifted over 5.0 mm.")));
    // Tests the raw offset from before the move just made, so the last half step is still applied.
    // Both axes must be strictly below 2.0: 1.9 and -1.5 end the loop, 2.0 and 0 do not.
    if (std::fabs(offset.first) < cali_done_threshold && std::fabs(offset.second) < cali_done_threshold) return;
    // Offsets that neither shrink nor break a bound would keep the engine busy for ever.
    if (measured >= cali_max_measurements)
      BOTEX_THROW(BE_GENERIC, botex_info_json(translate_text("Failed to converge: {1} -> {2};", before, d)));
  }
}

/*
 * Runs the input half of a production step: chips are picked from the sources, checked by vision
 * when that is on, and placed into device sockets. from_input_to_device supplies picking and
 * finishing as two functions, and input_stage_guarded decides from the error code whether the
 * chips already carried are still finished, discarded or left alone. The placing functions work
 * from the chip's record, which names its destination, and move that record from nozzle to socket
 * only after the physical place. Vision has to come before placing, since the placing asks for the
 * nozzle's vision correction.
 */
#include "run/brave_input_stage.h"

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <json/value.h>

#include "config/config.h"
#include "core/botex.h"
#include "core/debug.h"
#include "core/locale.h"
#include "device/ka_device.h"
#include "engine/bnw_counts.h"
#include "engine/bnw_lists.h"
#include "head/ka_head.h"
#include "head/ka_nozzle.h"
#include "machine/ka_avatar.h"
#include "media/ka_socket.h"
#include "media/sleep_for.h"
#include "options/options.h"
#include "records/parcel.h"
#include "run/brave_footprint.h"
#include "run/brave_input_pick.h"
#include "run/brave_input_plan.h"
#include "run/brave_output_discard.h"
#include "run/brave_recovery.h"
#include "run/brave_services.h"
#include "run/brave_socket_check.h"
#include "run/brave_step_devices.h"
#include "run/brave_vision_result.h"

namespace {

// Does not return; f_place_to_socket relies on that when it uses the chip, device and socket right
// after its tests.
void raise_place_logic_error() {
  BOTEX_THROW(BE_GENERIC, botex_info_json("oops! This is a logic error, Machine is trying to place an ic into a "
                                          "device without available socket."));
}

// The device's loading event is up while its run decision is made and down after it, on every
// way out.
class loading_event {
 public:
  // The device must not be null. If this first signal throws, the object was never built and its
  // destructor does not run.
  explicit loading_event(std::shared_ptr<CKaDevice> device) : device_(std::move(device)) {
    device_->sig_flag_update(true);
  }
  ~loading_event() {
    // A destructor that lets an exception out ends the process, and this one may run while another
    // exception is on its way. A failed end signal is therefore only logged.
    try {
      device_->sig_flag_update(false);
    } catch (...) {
      BOT_LOG(error) << "the loading event's end failed for " << device_->KioTag();
    }
  }
  // A copy would signal the end a second time.
  loading_event(const loading_event&) = delete;
  loading_event& operator=(const loading_event&) = delete;

 private:
  std::shared_ptr<CKaDevice> device_;
};

// (x, y) turned by `deg` degrees about the origin, counter-clockwise seen from above (X towards Y):
// the way a nozzle's positive turn carries its chip.
ka_point_t turned_xy(const ka_point_t& p, double deg) {
  // With 90 degrees, (2, 0) becomes (0, 2); Z passes through unchanged.
  const double r = deg * std::numbers::pi / 180.0, c = std::cos(r), s = std::sin(r);
  return ka_point_t(p.x() * c - p.y() * s, p.x() * s + p.y() * c, p.z());
}

void nozzle_xy_to(const std::shared_ptr<CKaHead>& head, const ka_point_t& point, int k) {
  const double xy[2] = {point.x(), point.y()};
  head->NozzleXYTo(xy, k, triplet_t{1.0, 1.0, 1.0}, 1);
}

void begin_pick_all(const std::vector<std::shared_ptr<CKaDevice>>& devices) {
  for (const auto& d : devices)
    if (d) d->BeginPick();
}
void end_pick_all(const std::vector<std::shared_ptr<CKaDevice>>& devices) {
  for (const auto& d : devices)
    if (d) d->EndPick();
}

}  // namespace

// `body` may itself run `second_half` as its last step. An error raised there can start it again
// from the handlers below, so it must stand a second start. Whatever it raises inside a handler
// leaves this function in place of the first error.
void input_stage_guarded(const std::function<void()>& body, const std::function<void()>& second_half) {
  try {
    body();
  } catch (const botex& e) {
    const std::string text = botex_text(e);
    switch (botex_code(e)) {
      case BE_IO_END:
      case BE_SENSOR:
        BOT_LOG(warning) << "continue ... " << text;
        // The carried chips are finished first, and only then does the caller learn of the error.
        second_half();
        BOT_LOG(warning) << "throw ... again." << text;
        throw botex(e);
      // After a vision failure the carried chips are not placed: every occupied nozzle is emptied
      // to the sink before the error goes on.
      case BE_VISION: {
        BOT_LOG(warning) << "continue ... " << text;
        const std::vector<std::shared_ptr<CKaNozzle>> nozzles = io_nozzles();
        for (const auto& n : nozzles)
          if (f_slot_occupied(n)) f_discard_to_sink(n);
        BOT_LOG(warning) << "throw ... again." << text;
        throw botex(e);
      }
      // The pick raises this for an empty plan. It counts as a normal end, so nothing is raised
      // again.
      case BE_NEXT:
        BOT_LOG(warning) << "continue ... " << text;
        second_half();
        return;
      default:
        // Any other error leaves at once, with the carried chips still on their nozzles.
        throw botex(e);
    }
  }
}

void from_input_to_device() {
  if (f_source_empty_all()) {
    BOT_LOG(debug) << "f_source_empty_all() -> skip pick ic from input";
    return;
  }
  // What still has to happen to the chips already carried, whatever stopped the picking.
  const auto second_half = [] {
    if (options_get_automatic_vision()) brave::f_do_vision_check();
    // Taken once, so that BeginPick and EndPick go to the same devices even if the list changes in
    // between.
    const bnw_devices_t devices = io_devices();
    begin_pick_all(devices);
    brave::f_in_to_devices();
    end_pick_all(devices);
  };
  input_stage_guarded(
      [&] {
        head_direction_set("IN");
        const bnw_media_t sources = io_sources();
        for (const auto& s : sources)
          if (s) s->BeginPick();
        brave::f_in_from_input();
        for (const auto& s : sources)
          if (s) s->EndPick();
        print_nozzles();
        second_half();
      },
      second_half);
}

namespace brave {

void f_place_to_socket(const std::shared_ptr<CKaNozzle>& nozzle) {
  scope_tracer trace("brave::f_place_to_socket");
  const auto chip = nozzle ? nozzle->Payload() : nullptr;
  if (!chip || chip->get_dest_socket().empty()) raise_place_logic_error();
  // The chip's own record tells where it goes; the nozzle only carries it.
  const auto device = f_payload_device(chip);
  const auto socket = f_payload_device_socket(chip);
  if (!device || !socket) raise_place_logic_error();
  f_place_to_device_socket(device, nozzle, socket);
  // Raised only after the place has returned, so an error while placing means no run decision. A
  // chip discarded for lack of a correction returns normally, and the device is still asked to
  // run.
  loading_event loading(device);
  f_run_if_available(device);
}

// Travels twice: first to the socket's nominal position with the nozzle at 0, then to the position
// corrected by vision with the nozzle turned. The checks of device and vacuum follow the travel,
// so they are made just before the nozzle goes down.
void f_place_to_device_socket(const std::shared_ptr<CKaDevice>& device, const std::shared_ptr<CKaNozzle>& nozzle,
                              const std::shared_ptr<CSocket>& socket) {
  scope_tracer trace("brave::f_place_to_device_socket");
  const auto head = ka_head_required();
  const ka_point_t at(socket->x(), socket->y(), socket->z());
  const int k = nozzle->index();
  const std::string name = socket->GetSlotName();

  // The turns to 0 run during the travel and are only awaited over the socket.
  f_nozzles_to_zero();
  brave_checkpoint("input_nozzleto_socket+");
  nozzle_xy_to(head, at, k);
  brave_checkpoint("input_nozzleto_socket-");
  nozzle_rotate_to(nozzle, 0.0);

  const brave_vision_correction_t r = f_vision_correction(k);
  // Without a usable correction the chip goes to the sink before the device has been told of any
  // place, and this counts as a normal return.
  if (!r.ok) {
    f_discard_to_sink(nozzle);
    return;
  }
  // The offset was measured with the nozzle at 0; the chip turns about the nozzle's axis, so its
  // offset turns with it and the head makes up for the offset as it lies once turned.
  const ka_point_t shift = turned_xy(r.offset, r.angle);
  const ka_point_t corrected(at.x() + shift.x(), at.y() + shift.y(), at.z() + shift.z());
  // Started before the short move and awaited after it, like the turn to 0 above.
  nozzle->rotate_to(r.angle);
  brave_checkpoint("input_nozzleto_socket_vced+");
  nozzle_xy_to(head, corrected, k);
  brave_checkpoint("input_nozzleto_socket_vced-");
  nozzle_rotate_to(nozzle, r.angle);

  // The device's worker includes its own empty-socket check.
  if (!device->Timed_Join()) {
    Json::Value payload(Json::objectValue);
    payload["device"] = device->KioTag();
    payload["info"] = "Timedout while doing empty socket check";
    BOTEX_THROW(BE_DEVICE, payload);
  }
  if (options_get_automatic_device()) raise_unless_device_ready(device);
  if (options_get_automatic_vision_empty_check()) raise_unless_vision_ready(device);

  // In mode 0, missing vacuum means the chip was lost on the way. Its record is taken off the
  // nozzle before the error is raised, or the nozzle would go on counting as loaded.
  if (conf_automatic_pick_place_mode() == 0 && nozzle->is_not_sucked()) {
    nozzle->Unload();
    BOTEX_THROW(BE_GENERIC, botex_info_json(translate("Missing IC?") + nozzle->name()));
  }

  device->BeginCellPlace(k, name);
  brave_checkpoint("input_placeto_socket+");
  std::vector<int> failed;
  // The socket's own height: the vision correction shifts only X and Y.
  head->PlaceToSocket(socket->z() + options_get_motion_pp_place_gap_at_socket(), {k}, failed);
  brave_checkpoint("input_placeto_socket-");

  // Suction is switched on again over the placed chip; if vacuum builds within 200 ms, the chip
  // still hangs on the nozzle. The error comes before the record is moved, so the books still show
  // the chip on the nozzle.
  if (conf_nozzle_check_after_place_at_socket()) {
    nozzle->suck();
    f_sleep_ms(200);
    if (nozzle->is_sucked()) BOTEX_THROW(BE_GENERIC, botex_info_json(translate("Sticking IC?") + nozzle->name()));
  }

  // Fetched before the record moves, because the nozzle no longer holds it afterwards and the
  // socket's name has yet to be written into it.
  const auto chip = nozzle->Payload();
  slot_move_payload(*nozzle, *socket);
  if (chip) chip->set_device_socket(socket->node_name());
  // Both calls come after the record has moved, so the device finds the chip booked on its socket.
  device->EndCellPlace(k, name);
  device->AfterCellPlace(k, name);
}

}  // namespace brave

// Gathers all nozzles into one log entry, so that other messages cannot fall between them. Called
// between picking and placing, it shows what is carried at that point.
void print_nozzles() {
  std::string text = "print_nozzles\n";
  for (const auto& n : ka_nozzles()) {
    if (!n) continue;
    if (const auto chip = n->Payload())
      text += "nozzle: " + n->name() + "\n" + "payload id: " + std::to_string(chip->id()) + "\n";
    else
      text += "empty nozzle: " + n->name() + "\n";
  }
  BOT_LOG(debug) << text;
}

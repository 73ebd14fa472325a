#pragma once
// The input stage of a production step: the head picks blank chips from the sources with its
// free nozzles, has them looked at by the fixed camera, and puts each into the device socket
// the pick chose for it, with the device's empty-socket verdicts and the vacuum checks around
// the place; after each place the device may start programming. A failure of some kinds still
// lets the chips already carried reach their sockets (or the NG place) before it ends the run.
// Also here: the debug dump of the nozzles that both transfer stages log after their picks.
// Engine thread only.
#include <functional>
#include <memory>

class CKaDevice;
class CKaNozzle;
class CSocket;

// Runs the stage; raises when the run has to end.
void from_input_to_device();

// The stage's handling of a botex leaving `body`: BE_IO_END and BE_SENSOR run `second_half`
// (the chips carried still go to their sockets) and then raise a copy of the error; BE_VISION
// discards every carried chip, in head order, and raises a copy; BE_NEXT runs `second_half`
// and returns; any other code is raised again at once. The warning lines "continue ... " and
// "throw ... again." carry the error's text. A failure of `second_half` or of a discard goes
// out in place of the first.
void input_stage_guarded(const std::function<void()>& body, const std::function<void()>& second_half);

namespace brave {
// Places the chip on the nozzle into its destination socket and then lets the device decide
// on its run, with the device's loading event up (1) around the decision and down (0) after
// it, also when it raises. A nozzle without a chip or a chip without a destination raises
// BE_GENERIC "oops! This is a logic error, Machine is trying to place an ic into a device
// without available socket." before anything moves; a broken destination the binding's own
// errors.
void f_place_to_socket(const std::shared_ptr<CKaNozzle>& nozzle);
// The nozzle over the socket, the chip's vision correction (a chip that fails it goes to its
// NG place instead), the corrected approach (the correction's offset, measured with the nozzle
// at 0, turned by the correction's angle as the chip turns with the nozzle: positive counter-
// clockwise seen from above), the device's empty-socket verdicts (worker, ready flag, camera),
// the missing-chip check, the clamp, the place at the socket's height plus
// motion_pp_place_gap_at_socket, the sticking-chip check, and the chip booked on the socket and
// in its record, between the device's cell-place calls.
void f_place_to_device_socket(const std::shared_ptr<CKaDevice>& device, const std::shared_ptr<CKaNozzle>& nozzle,
                              const std::shared_ptr<CSocket>& socket);
}  // namespace brave

// Logs at debug level "print_nozzles" and, per nozzle in head order, "nozzle: <name>" with
// "payload id: <id>" or "empty nozzle: <name>", one line each.
void print_nozzles();

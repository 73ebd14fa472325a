#pragma once
// The output stage of a production step: finished chips come out of the device sockets, are
// counted in the NG-ratio table, the good ones may pass the 3-D pin check, and every carried
// chip goes to the output medium or the NG place its result code selects. Also here: the
// placing of one carried chip, with the place angle's correction of the chip's offset on the
// nozzle, and the two pure steps of that correction. Engine thread only.
#include <array>
#include <memory>
#include <string>
#include <vector>

class CKaNozzle;

// Runs the stage; raises when the run has to end. A BE_SENSOR failure still lets the chips
// already carried reach their places ("continue ..."), then goes on as a copy.
void from_device_to_output();

// The place angle of a medium, read as the correction needs it.
struct output_angle_t {
  int truncated = 0;  // the angle truncated toward zero
  int a = 0;          // brought into 0..359
  int theta = 0;      // the correction: 0, -90, -180, -270 or -360
  std::vector<std::string> trace;  // "angle (0)<t>", "angle (1)<a>", "angle (2)<a>", "angle /<row>/<a>"
};
// A NaN, an infinity or an angle whose truncation does not fit an int raises BE_GENERIC
// "bad arguments.".
output_angle_t output_angle_rule(double place_angle);
// The chip's offset (ox, oy) turned by theta degrees: (cos·ox + sin·oy, −sin·ox + cos·oy).
std::array<double, 2> output_rotate_offset(double ox, double oy, int theta);
// The limit of a turned offset on either axis; beyond it (strictly) the placing refuses.
inline constexpr double output_offset_limit = 3.0;

// output_placeto_slot (declared with the run's seam table) places one nozzle's chip.

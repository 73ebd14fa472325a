#pragma once
// The remote matching service's stand-in: it answers POST ".../scenarios/<name>" with a
// multipart form (template, capture, unique), logs what it was sent and computes an answer
// from the two images: the largest dark region of each, its place and turn in the capture,
// and how far its area is from the template's. A test may fix the quality of a scenario.
// Exposed here for its own tests.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

namespace peersim {

struct form_part {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string data;
};

// The parts of a multipart/form-data body, the boundary taken from the Content-Type; nothing
// when the type is no multipart form or the body does not follow it.
std::optional<std::vector<form_part>> parse_form(const std::string& content_type, const std::string& body);

struct match_result {
  bool result = false;
  double x = 0;
  double y = 0;
  double angle = 0;    // degrees in (-45, 45], + from the picture's x towards its rows
  double quality = 1;  // |capture area - template area| / template area; lower is better
  bool found = false;  // both images have a dark region
};

// From the encoded images; nothing when one of them is no image.
std::optional<match_result> match_images(const std::string& templ, const std::string& capture);

// Sends the vision module on 127.0.0.1:<port> its settings (POST "/sim/vision"):
//   {"quality": {scenario: number or null},
//    "angle": "clockwise" | "counterclockwise" | {"fixed": sense, "carried": sense}}
// A scenario with a number answers that quality over the computed offset and turn, its result
// true while a dark region is found; null gives the scenario back to the computed answer.
// Scenarios not named keep their setting. "angle" is the sense of the turn it answers, set up per
// camera as a real service is for its machine's frame: "clockwise" (the default) as the picture
// turns from its x towards its rows (clockwise on a screen whose rows run down),
// "counterclockwise" the other way; a text sets both cameras, an object the cameras it names, and
// a camera not named stays as it was. The scenarios "footprint" and "bare_nozzle" are the fixed
// camera's, every other the carried camera's. The fixed camera looks up and sees a chip mirrored:
// turned counter-clockwise seen from above, it lies turned from x towards the rows. The carried
// camera looks down and sees a mark as from above: turned counter-clockwise, it lies
// counter-clockwise on the screen too, from the rows towards x. Throws std::invalid_argument when
// the module refuses the settings, a Boost system error when it cannot be reached.
void vision_configure(uint16_t port, const Json::Value& settings);

}  // namespace peersim

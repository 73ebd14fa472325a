#pragma once
// The head outside the automatic run: homing, parking, absolute moves of the camera, a nozzle
// or Z, and picks and places with a set of nozzles. The motion, its guards and its limits are
// the head's; these operations read the fields, refuse what the head must never see (a
// missing field, a nozzle number the head does not have, a machine without a head) before
// anything moves, and answer. Coordinates read as atof reads them ("abc" is 0, never an
// error); a nozzle number as atoi reads it.
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

using act_field = std::optional<std::string>;

// The nozzle set of a pick or place: absent {0}; else the text as JSON (null when it does not
// parse, after the parser's record): an array's elements in order, an object's member values
// in key order, nothing for anything else; each element by the JSON library's integer
// conversion, whose errors pass through. The numbers are not checked here.
std::vector<int> act_nozzle_set(const act_field& nozzles);

// HomeProbe, then the auto-probe clock back to 0; true. The machine-safe flag stays as it is.
Json::Value act_home_probe();
// Posts one job onto the shared I/O service that sends head_probe_signal; null at once.
Json::Value act_head_probe();
// The camera over the dock position (true), the same (null), over the maintenance position
// (null).
Json::Value act_home_dock();
Json::Value act_head_dock();
Json::Value act_head_maintenance();
// The camera over (x, y); "need x.", "need y.". null.
Json::Value act_head_xyto(const act_field& x, const act_field& y);
// Nozzle n over (x, y), turned to 0, Z left where it is; "need x.", "need y.", "need n.". null.
Json::Value act_head_nto(const act_field& x, const act_field& y, const act_field& n);
// Z to z; "need z.". null.
Json::Value act_head_zto(const act_field& z);
// At z with the nozzle set; "need z." before anything else is read. The head's result set,
// null when it is empty.
Json::Value act_head_pick_from_socket(const act_field& z, const act_field& nozzles);
Json::Value act_head_pick_from_slot(const act_field& z, const act_field& nozzles);
Json::Value act_head_place_to_socket(const act_field& z, const act_field& nozzles);
Json::Value act_head_place_to_slot(const act_field& z, const act_field& nozzles);

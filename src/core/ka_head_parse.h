#pragma once
// Readers of the position texts kept in the configuration and the settings
// ("x y z", or four numbers for per-nozzle values).
#include <array>
#include <string>

#include "core/ka_point.h"

// Exactly three numbers separated by single blanks or tabs; otherwise BE_GENERIC
// "unexpected position conf". A field that is no number throws the standard
// conversion error ("invalid stod argument", "stod argument out of range").
ka_point_p ka_point_parse(const std::string& text);

// A point as the text "%.3f %.3f %.3f" (x, y, z): the stored form of a position, and the form
// in which the service modes report positions.
std::string f_point_text(const ka_point_t& point);

// The same for exactly four numbers, in text order.
std::array<double, 4> ka_quad_parse(const std::string& text);

#pragma once
// A stand-ins' world for a test, written in the test's own TMPDIR: every place exactly where it
// was taught and every new chip square and centred in its cell, so that what the test shifts or
// turns is all there is
// (the cameras' noise stays the world's default, as a real camera's).
#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "world.h"

namespace test_world {

// Where a test's world is written: "<TMPDIR>/world".
inline std::string path() { return std::string(std::getenv("TMPDIR")) + "/world"; }

// No errors, no turns and no play; nozzle n (from 1) at offsets[n - 1], turned by card axis axes[n - 1]
// at `deg_per_unit` degrees per unit of that axis.
inline simworld::setup exact(std::vector<std::array<double, 2>> offsets = {}, std::vector<int> axes = {},
                             double deg_per_unit = 360.0 / 12800) {
  simworld::setup s;
  s.error_mm = 0;
  s.turn_deg = 0;
  s.play_mm = 0;
  s.nozzle_offsets = std::move(offsets);
  s.nozzle_axes = std::move(axes);
  s.deg_per_unit = deg_per_unit;
  return s;
}

}  // namespace test_world

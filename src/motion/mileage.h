#pragma once
// Axis odometers: the head's travel on X, Y, in the XY plane and on Z, and its XY and Z move
// counts, kept across program runs in the running-state store. Safe to use from any thread.
#include <cstdint>

namespace mileage {

struct values_t {
  double x = 0;
  double y = 0;
  double xy = 0;
  double z = 0;
  int32_t times_xy = 0;
  int32_t times_z = 0;
};

// Boot, after the motion initialisation: loads the six values from the running store.
void mileage_init();
// End of every engine run: hands the six values to the running store.
void mileage_save();

// What the head adds just before it commands a move (even if the move then fails).
void add_xy_move(double cx, double cy, double tx, double ty);
void add_z_move(double cz, double tz);

// A consistent copy of the six values.
values_t mileage_values();

}  // namespace mileage

// Whether the compressed air and the door are in order; true when the configuration does not
// ask for the check.
bool machine_air_ensured();
bool machine_door_ensured();

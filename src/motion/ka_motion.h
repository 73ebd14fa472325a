#pragma once
// Services every mover uses on top of the card binding: card errors as botex, speed profiles,
// the diagnostic status text, and the machine-safe flag with its one-second safety timer.
#include <cstdint>
#include <string>

#include "core/utils.h"

// A speed profile: the card's speed mode and fractions of the axis's velocity, acceleration and
// deceleration limits.
struct speed_cfg_t {
  int32_t mode = -1;
  double spd = 0.1;
  double acc = 0.1;
  double dec = 0.1;
};

// The profile used when the machine speed names no configured one.
extern const char* const motion_default_speed_cfg;

// Nothing for 0; otherwise logs and throws botex BE_COMIZOA with the card's last error.
void motion_check_rc(int rc);

// "mode spd acc dec": every single blank or tab ends a field.
speed_cfg_t motion_parse_speed_cfg(const std::string& text);

// The profile of an axis kind for the current machine speed (option `machine_speed`).
speed_cfg_t motion_speed_cfg_x();
speed_cfg_t motion_speed_cfg_y();
speed_cfg_t motion_speed_cfg_z();
speed_cfg_t motion_speed_cfg_r();
// The same for a given machine speed (0 slow, 1 medium, 2 fast, other: the built-in default).
speed_cfg_t motion_speed_cfg_x(int machine_speed);
speed_cfg_t motion_speed_cfg_y(int machine_speed);
speed_cfg_t motion_speed_cfg_z(int machine_speed);
speed_cfg_t motion_speed_cfg_r(int machine_speed);

// The pattern with its mode kept and speed, acceleration and deceleration multiplied by the
// first, second and third factor of a motion profile (the per-move speed options).
speed_cfg_t motion_scale_speed_cfg(speed_cfg_t pattern, const triplet_t& profile);

// Scales the profile by the axis's card limits and writes it as the axis's speed pattern.
void motion_set_speed(int axis, speed_cfg_t profile);

// The card's digital I/O words and every axis's status bits, for log records.
std::string motion_status_text();

// False (after logging the axis and the status text) when any axis shows its servo alarm.
bool motion_no_servo_alarm();
// The first axis whose servo alarm is on, after logging it as above; -1 when none is.
int motion_servo_alarm_axis();

bool motion_machine_safe_p();
void motion_set_machine_safe(bool safe);

// The safety timer: while the machine is safe, checks the servo alarms once a second.
void start_machine_safe_update();
void stop_machine_safe_update();

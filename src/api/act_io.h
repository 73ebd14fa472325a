#pragma once
// Single pieces of the machine's I/O outside the automatic run: the air and door inputs, the
// tower light, the socket clamps, the nozzles' air, the tape feeders and the main tray. Each
// operation checks its fields and the part it needs before it switches anything; what a part
// reports (a PLC that refuses, a feeder's failed step, the head's guards) passes through.
#include <cstdint>
#include <optional>
#include <string>

#include <json/value.h>

using act_field = std::optional<std::string>;

// The most steps one tape request may ask for: a manual advance never needs more, and a
// larger count would queue jobs (or hold the feeder) for hours.
inline constexpr int32_t act_tape_steps_most = 10000;

// Whether a tower-light field is on: "true" or "1", letters in any case; absent is off.
bool act_alarm_flag(const act_field& field);

// The inputs' checks as configured; their answers.
Json::Value act_air_is_ready();
Json::Value act_door_is_secured();
// The four outputs and the buzzer timer at once; "n/a" without a tower light. true.
Json::Value act_alarm_with(const act_field& red, const act_field& yellow, const act_field& green,
                           const act_field& buzz);
// The clamp of the site named exactly; "need clamp.", "wrong clamp.". State, or true.
Json::Value act_clamp_info(const act_field& clamp);
Json::Value act_clamp_on(const act_field& clamp);
Json::Value act_clamp_off(const act_field& clamp);
Json::Value act_clamp_wait(const act_field& clamp);
// Nozzle number "nozzle" (0 when absent; stoi and its errors); "n/a" for a number the machine
// does not have. true.
Json::Value act_nozzle_suck(const act_field& nozzle);
Json::Value act_nozzle_puff(const act_field& nozzle);
Json::Value act_nozzle_shut(const act_field& nozzle);
// "step" feed steps (1 when absent; stoi and its errors; none for 0 or less); "n/a" without
// the feeder, "wrong step." above act_tape_steps_most. true once queued.
Json::Value act_reelin1_step(const act_field& step);
Json::Value act_reelin2_step(const act_field& step);
Json::Value act_reelout_step(const act_field& step);
// The automatic tray's ready input, true for any other tray; "n/a" without a tray.
Json::Value act_tray_is_ready();
// The camera over the zero position, then the tray's exchange; "n/a" without a tray. true.
Json::Value act_tray_xchg();

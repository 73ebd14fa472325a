#pragma once
// Opening the motion card and putting every axis of the machine model into a known set-up, and
// undoing it at shutdown. Both run once per machine initialisation on the boot or shutdown
// thread, after the card binding (api_comizoa) and the Lua state exist.
#include <array>

#include <boost/filesystem/path.hpp>

enum class motion_axis_kind { none, linear, rotary };

// Card axes 0 to 7 of one machine model, in axis order.
using motion_axis_list = std::array<motion_axis_kind, 8>;

// The set-up kind of each card axis for a machine code; nullptr for a code the motion layer
// does not know.
const motion_axis_list* motion_axes_of(int machine_code);

// Throws botex: BE_GENERIC when the card is not bound, the model is unknown or the axis counts
// differ (unless motion_ignore_axis_check); BE_COMIZOA when a card call fails. Errors of the
// optional set-up script pass out as they are.
void motion_init();
// Interrupts off, servos off, card unloaded; card status codes are ignored. Acts only on a card
// that motion_init opened (also one whose set-up failed later) and forgets it: without one, or
// run again, it makes no card call.
void motion_uninit();

// The card's interrupt handler.
void motion_error_callback();

// <work>/machine<suffix>_extra_motion_setup.lua: run by motion_init when it exists.
boost::filesystem::path motion_ems_path();

// The thirteen set-up calls of one axis; the first failing call throws botex BE_COMIZOA.
void motion_setup_linear_axis(int axis);
void motion_setup_rotary_axis(int axis);

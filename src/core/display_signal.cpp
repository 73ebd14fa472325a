/*
 * Defines the one signal object that all senders and listeners share.
 */
#include "core/display_signal.h"

display_signal_t display_signal;

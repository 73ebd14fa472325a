/*
 * Defines the single process-wide signal object that senders and listeners share.
 */
#include "core/view_signal.h"

view_signal_t view_signal;

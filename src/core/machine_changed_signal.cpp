/*
 * Defines the one signal object that senders and listeners share.
 */
#include "core/machine_changed_signal.h"

machine_changed_signal_t machine_changed_signal;

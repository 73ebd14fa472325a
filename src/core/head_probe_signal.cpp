/*
 * Defines the single signal instance behind the header's extern declaration.
 */
#include "core/head_probe_signal.h"

head_probe_signal_t head_probe_signal;

#pragma once
// The head-probe signal: sent by a head-probe request from the API or a script, on a worker of
// the shared I/O service. Nothing inside the program listens; a user interface may.
#include <boost/signals2/signal.hpp>

using head_probe_signal_t = boost::signals2::signal<void()>;
extern head_probe_signal_t head_probe_signal;

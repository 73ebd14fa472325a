#pragma once
// The machine-changed signal: sent after the machine has been rebuilt (the options write route
// of the API, the reload actions), so that whoever shows the machine (the user interface,
// scripts) reads it again. Listeners run on the sender's thread.
#include <boost/signals2/signal.hpp>

using machine_changed_signal_t = boost::signals2::signal<void()>;
extern machine_changed_signal_t machine_changed_signal;

#pragma once
// The operator display signal: one line of text for the operator's screen, sent by any part
// of the machine (the automatic tray exchange says when it starts and ends) and shown by
// whoever listens (the action interface, the user interface). Listeners run on the
// sender's thread.
#include <string>

#include <boost/signals2/signal.hpp>

using display_signal_t = boost::signals2::signal<void(const std::string&)>;
extern display_signal_t display_signal;

#pragma once
// The view signal: the number of the view a user interface should show, sent when a run mode
// starts (3 the automatic run, 2 the socket service modes, 4 the pack conversion) and on
// request of the API or a script. Nothing inside the program listens; listeners run on the
// sender's thread.
#include <cstdint>

#include <boost/signals2/signal.hpp>

using view_signal_t = boost::signals2::signal<void(int32_t)>;
extern view_signal_t view_signal;

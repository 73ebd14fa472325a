#pragma once
// The process-wide signals of new production units, emitted under the unit's mutex:
// a listener must not call back into the operations on that unit.
#include <boost/signals2/signal.hpp>

extern boost::signals2::signal<void()> sig_new_project;
extern boost::signals2::signal<void()> sig_new_job;
extern boost::signals2::signal<void()> sig_new_session;

#pragma once
// The pool for jobs that wait: on a peer's answer, a sleep or a card wait (the remote tape
// feeders, the tape output's stepped feed, the air and electric feeder sequences). Kept apart
// from io_service(), whose workers run short jobs only, so a slow peer never holds up a nozzle
// turn, a live-view tick or a settings write. Each feeder or device posts through a strand of
// its own, so its steps run one at a time and in order.
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

// A few workers on a context that lives for the whole process; start again after a stop and
// a join runs the context anew.
void blocking_service_start();
void blocking_service_stop();
void blocking_service_thread_join();
boost::asio::io_context& blocking_service();
// Whether workers run the context: started and not stopped since. Work posted otherwise waits.
bool blocking_service_running();

using blocking_strand = boost::asio::strand<boost::asio::io_context::executor_type>;
// A new strand on the pool, for one feeder or device.
blocking_strand blocking_strand_make();

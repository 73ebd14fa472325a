#pragma once
// The pool for jobs that wait: on a peer's answer, a sleep or a card wait (the remote tape
// feeders, the tape output's stepped feed, the air and electric feeder sequences). Kept apart
// from io_service(), whose workers run short jobs only, so a slow peer never holds up a nozzle
// turn, a live-view tick or a settings write. Each feeder or device posts through a strand of
// its own, so its steps run one at a time and in order.
#include <functional>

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

// Jobs that come many at once and each wait long (a camera check's evaluations, one per socket
// looked into) go through the pool's one lane: at most blocking_lane_width of them run at once,
// the others start in the order posted as those end. The pool keeps that many workers beside
// the ones for the strands, so a full lane never holds up a feeder's step. The job must let
// nothing escape. Like other work, a lane's jobs wait while the pool is stopped and go on once
// it starts again.
inline constexpr unsigned blocking_lane_width = 8;
void blocking_lane_post(std::function<void()> job);

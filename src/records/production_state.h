#pragma once
// The production state: the records a run counts into (project, job, session), the parcels,
// the six period counters and the running state (device states, payloads, media cursors). One
// step saves all of it at every end of the machine's work: a run's end, a reset, the machine's
// release. While a run goes, the records' writer thread writes each chip that has reached its
// destination together with the counts as they stand then, so that a crash loses at most the
// chips in flight. Every write of the project, job, session and counter rows and of the
// parcels goes through one writer and its lock, so no row is written from a copy older than
// what is stored.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

// Writes the whole production state. Each part is written even when another failed; every
// failure is logged and the first one raised at the end. The parcels, the project, job and
// session rows and the counters land in one transaction, so stored counts agree with stored
// parcels.
void production_state_save();
// The same without the running state: the records and the parcels, for what changed them
// outside a run's end (a device's late results, the start of a run).
void production_records_save();

// The one writer's lock. Whoever writes a project, job, session or counter row outside the save
// holds it, taken before any lock of the records it writes (the order the save takes them in).
// On a thread booking a placed chip it is left empty: that chip's batch writes the rows after
// the booking, so a count made there stays in memory for it.
std::unique_lock<std::mutex> production_rows_lock();

// A chip has reached its destination (its output medium or an NG place). `count` books its
// result into the records and counters; the parcel is then queued, and the writer thread soon
// writes the chips queued by then with the project, job and session rows and the counters as
// they stand, in one transaction; a batch never holds a chip without its counts or the other
// way round. The caller waits only for the booking: the batch copies what it writes and writes
// it without the locks the run's threads take (the records connection aside, which every
// writer shares). While no writer thread runs (before a start, after a stop), the caller
// writes the chips queued itself, before it returns; a failure is logged. Without the
// write-behind, only `count` runs.
void production_state_chip_placed(int64_t parcel_id, const std::function<void()>& count);

// Writes the queued chips now; waits for a batch under way.
void production_state_flush();

// How placed chips are written. Measurements compare the settings; the program keeps the usual.
struct production_writer_settings {
  // Whether chips are written as they reach their destination (the run-end write is there
  // either way).
  bool write_behind = true;
  // How long the chips placed are gathered into one batch: at most this much of production is
  // lost to a crash. Shorter, every chip is written on its own, as on a machine that places
  // chips further apart than the wait.
  std::chrono::milliseconds gather{200};
};

// Starts the writer thread with these settings (a running one is stopped first), with an empty
// queue. The records database starts it when it opens and stops it when it closes.
void production_state_start(const production_writer_settings& settings = {});
// Stops and joins the writer thread, then writes what is queued; the usual settings are back
// for the next start.
void production_state_stop();

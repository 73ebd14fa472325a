#pragma once
// The production state: the records a run counts into (project, job, session), the parcels,
// the six period counters and the running state (device states, payloads, media cursors). One
// step saves all of it at every end of the machine's work: a run's end, a reset, the machine's
// release. While a run goes, the records write-behind writes each chip that has reached its
// destination together with the counts as they stand then, so that a crash loses at most the
// chips in flight.
#include <chrono>
#include <cstdint>
#include <functional>

// Writes the whole production state. Each part is written even when another failed; every
// failure is logged and the first one raised at the end. The parcels, the project, job and
// session rows and the counters land in one transaction, so stored counts agree with stored
// parcels.
void production_state_save();

// A chip has reached its destination (its output medium or an NG place). `count` books its
// result into the records and counters; the parcel is then queued, and a batch on the shared
// I/O service soon writes the chips queued by then with the project, job and session rows and
// the counters as they stand, in one transaction; a batch never holds a chip without its counts
// or the other way round. The caller waits only for the booking: the batch copies what it
// writes and writes it without the locks the run's threads take (the records connection aside,
// which every writer shares). With the write-behind switched off, only `count` runs.
void production_state_chip_placed(int64_t parcel_id, const std::function<void()>& count);

// Writes the queued chips now; waits for a batch under way.
void production_state_flush();

// Whether chips are written as they reach their destination (on unless switched off here; the
// run-end write is there either way). Measurements compare runs with and without it.
void production_state_write_behind(bool on);
bool production_state_write_behind();

// How long the chips placed are gathered into one batch (200 ms unless set here): at most this
// much of production is lost to a crash. Measurements shorten it to see every chip written on
// its own, as on a machine that places chips further apart than the wait.
void production_state_gather(std::chrono::milliseconds wait);

#pragma once
// The reel-out check: a station that looks at each pocket after the tape output has stepped
// and answers what it saw. A worker thread keeps one TCP connection to it (address from
// `reelout_check_uri`) and makes one exchange per trigger: it sends the request of
// `reelout_check_string` and keeps the station's answer as the last text. The I/O-stepped
// tape output asks after every step when `reelout_check_enabled`: first wait for the answer,
// then whether it is the expected one. The machine's initialisation starts the worker and its
// uninitialisation stops it.
#include <functional>
#include <string>
#include <utility>

// Reads "g_socket_timeout" (ms, default 1000: each exchange's send and receive time-out) and
// starts the worker; does nothing while a worker runs.
void reelout_check_start();
// Ends the worker (a connect, a pause or an exchange in progress ends at once), joins it and
// writes "g_socket_timeout" back; does nothing without a running worker.
void reelout_check_stop();

// (expected answer, request) from `reelout_check_string`, split at its one ">" and trimmed;
// raises BE_GENERIC "bad reelout check string: <string>" when it has no or several ">".
std::pair<std::string, std::string> reelout_check_parse();

// Triggers one exchange and waits up to `reelout_check_timeout` ms for its answer (or an error
// or disconnect of the worker); returns at once when the worker is not connected. The program's
// quit (quit_stop) ends the wait, and every wait after it, with "the quit ended the reelout
// check wait.". Returns the text the wait ended on, read under the same lock, so a worker's
// later text cannot replace it.
std::string reelout_check_wait_result();

// Waits for the station's next answer (reelout_check_wait_result) and returns the last text
// ("disconnected." while not connected).
std::string reelout_check_wait();
// True when the last text is the expected answer, byte for byte; raises as reelout_check_parse.
bool reelout_check_match();

// Installs a pair in place of the worker's wait and match (tests); empty functions bring the
// worker's back.
void reelout_check_set(std::function<std::string()> wait, std::function<bool()> match);

// The worker thread's body (started by reelout_check_start).
void reelout_check_worker();

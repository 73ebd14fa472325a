#pragma once
// The reel-out check: a station that looks at each pocket after the tape output has stepped
// and answers what it saw. The I/O-stepped tape output asks it after every step when
// `reelout_check_enabled`: first wait for the next answer, then whether that answer is the
// expected one. Until the station's worker is built, the pair answers as a station that is not
// connected; tests (and the worker, when it comes) install their own pair.
#include <functional>
#include <string>

// Waits for the station's next answer and returns it ("disconnected." while not connected).
std::string reelout_check_wait();
// True when the last answer is the expected one.
bool reelout_check_match();

// Replaces the pair; empty functions bring back the default (not connected).
void reelout_check_set(std::function<std::string()> wait, std::function<bool()> match);

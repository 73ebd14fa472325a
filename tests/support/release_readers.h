#pragma once
// Readers on other threads that keep calling what a release empties (a library's entry points)
// while the release runs: each must end on the empty function, with no other error, and none
// may still reach what was released once the release is done.
#include <functional>
#include <span>

// One reader: call() is true while what it calls answers, false once it finds it empty;
// anything else it raises is taken for a failure.
struct release_reader {
  const char* name;
  std::function<bool()> call;
};

// True when call() returns, false when it raises std::bad_function_call (the empty function).
bool answered(const std::function<void()>& call);

// Runs every reader on a thread of its own; once each has answered several times, runs release()
// on this thread, then waits (within a bound) for every reader to end, and fails the test for a
// reader that ended on an error, or still answered at the bound.
void release_under_readers(std::span<const release_reader> readers, const std::function<void()>& release);

#pragma once
// What the program's memory may grow to, set once at its start before any thread runs.
// The allocator would give threads arenas of their own (up to eight per processor), each keeping
// what it once held; the device workers (a thread per operation) and the I/O pools allocate on
// many threads, so the resident memory grew with every job. One arena for all threads keeps it
// level; the threads' own caches keep most allocations off its lock. The databases' page caches
// (two megabytes per connection by default, filled as the records grow) stay within one bound
// for all connections together; past it they reuse their least recently used pages.
#include <cstdint>

inline constexpr int kMemoryArenas = 1;
inline constexpr int64_t kMemoryDatabaseCacheBytes = int64_t{1} << 20;

void memory_bounds_apply();

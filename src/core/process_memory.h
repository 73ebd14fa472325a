#pragma once
// What the program holds in memory now, as it sees itself: for a host or a tool that watches
// the program over a day of jobs, without a debugger. Reading it takes no lock of the program's.
#include <cstdint>

struct process_memory_figures {
  int64_t rss_kb = -1;          // resident, as the kernel counts it ("VmRSS"); -1 when unreadable
  int64_t heap_kb = 0;          // the allocator's arenas and its mapped blocks
  int64_t heap_in_use_kb = 0;   // of which handed out and not yet freed
  int64_t database_kb = 0;      // of which the databases' (their page caches, mostly)
  int threads = -1;             // the process's threads ("Threads"); -1 when unreadable
};

process_memory_figures process_memory_now();

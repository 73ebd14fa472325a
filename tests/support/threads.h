#pragma once
// The threads of this test process as the kernel sees them: whether one waits (for a lock held
// elsewhere, a condition), and how many there are. For tests that must know another thread has
// reached its wait before they go on, never a sleep.
#include <sys/types.h>

// The calling thread's id, as /proc/self/task names it.
pid_t this_thread_tid();
// Whether thread tid of this process sleeps now (state S).
bool thread_asleep(pid_t tid);
int threads_of_this_process();

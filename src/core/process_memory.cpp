#include "core/process_memory.h"

#include <malloc.h>
#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <string>

// Under the address or thread checker every allocation goes through the checker's own
// allocator, which malloc's statistics do not see.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PROCESS_MEMORY_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PROCESS_MEMORY_SANITIZED 1
#endif
#ifdef PROCESS_MEMORY_SANITIZED
#include <sanitizer/allocator_interface.h>
#endif

process_memory_figures process_memory_now() {
  process_memory_figures out;
  // "/proc/self/status" rather than smaps: it is one short read and takes no lock of the
  // kernel's that walks every mapping.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) out.rss_kb = std::strtoll(line.c_str() + 6, nullptr, 10);
    else if (line.rfind("Threads:", 0) == 0) out.threads = static_cast<int>(std::strtol(line.c_str() + 8, nullptr, 10));
  }
#ifdef PROCESS_MEMORY_SANITIZED
  out.heap_in_use_kb = static_cast<int64_t>(__sanitizer_get_current_allocated_bytes() / 1024);
  out.heap_kb = static_cast<int64_t>(__sanitizer_get_heap_size() / 1024);
#else
  const struct mallinfo2 m = mallinfo2();
  out.heap_kb = static_cast<int64_t>((m.arena + m.hblkhd) / 1024);
  out.heap_in_use_kb = static_cast<int64_t>((m.uordblks + m.hblkhd) / 1024);
#endif
  out.database_kb = sqlite3_memory_used() / 1024;
  return out;
}

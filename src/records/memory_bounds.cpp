#include "records/memory_bounds.h"

#include <malloc.h>
#include <sqlite3.h>

void memory_bounds_apply() {
  mallopt(M_ARENA_MAX, kMemoryArenas);
  // A soft bound: past it the databases reuse their least recently used pages instead of
  // taking more; a statement that needs more still gets it.
  sqlite3_soft_heap_limit64(kMemoryDatabaseCacheBytes);
}

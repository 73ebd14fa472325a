#include "records/memory_bounds.h"
#include "program.h"

int main(int argc, char** argv) {
  // Before any thread allocates: the bounds hold for every arena and database cache.
  memory_bounds_apply();
  return program_run(argc, argv);
}

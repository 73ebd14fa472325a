/*
 * Reads the tests' time factor from the environment once; later changes to the variable have no
 * effect.
 */
#include "support/wait.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

double read_time_scale() {
  const char* text = std::getenv("KESTRANE_TIME_SCALE");
  if (!text || !*text) return 1.0;
  char* end = nullptr;
  const double factor = std::strtod(text, &end);
  // The negated comparison also rejects NaN, which strtod accepts.
  if (*end != '\0' || !(factor >= 1.0) || factor > 1000.0) {
    std::fprintf(stderr, "KESTRANE_TIME_SCALE must be a number from 1 to 1000, not \"%s\"\n", text);
    std::exit(2);
  }
  return factor;
}

}  // namespace

double time_scale() {
  static const double factor = read_time_scale();
  return factor;
}

/*
 * Gathers what libcurl delivers into a caller-owned string that grows with each call.
 */
#include "core/idevice_append.h"

#include <string>

std::size_t idevice_append(char* data, std::size_t size, std::size_t count, void* text) {
  if (text == nullptr) return 0;
  const std::size_t n = size * count;
  static_cast<std::string*>(text)->append(data, n);
  return n;
}

#pragma once
// The check that a screenshot shows something: no single colour covers more than 95% of it. On
// packed pixels (one 32-bit value per pixel, any channel order), so that each test program can
// feed it from the image library it links; header only, as the shared support library links none.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

inline bool pixels_not_blank(const std::uint32_t* pixels, std::size_t count) {
  if (count == 0) return false;
  std::unordered_map<std::uint32_t, std::size_t> counts;
  std::size_t most = 0;
  for (std::size_t i = 0; i < count; ++i) most = std::max(most, ++counts[pixels[i]]);
  return most * 100 <= 95 * count;
}

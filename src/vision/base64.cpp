/*
 * Converts bytes to padded base64 text and back. Encoding turns three bytes at a time into four
 * 6-bit characters; decoding looks each character up in a table built at compile time from the
 * same alphabet, collects the bits and emits a byte whenever eight are there. Padding is decoded
 * as zero bits and cut off at the end.
 */
#include "vision/base64.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Six bits of each character; -1 outside the alphabet. '=' reads as zero bits.
constexpr std::array<int8_t, 256> make_values() {
  std::array<int8_t, 256> v{};
  for (auto& x : v) x = -1;
  for (int i = 0; i < 64; ++i) v[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  v[static_cast<uint8_t>('=')] = 0;
  return v;
}
constexpr auto values = make_values();

[[noreturn]] void not_base64() { throw std::runtime_error("attempt to decode a value not in base64 char set"); }

}  // namespace

std::string base64_encode(const std::vector<uint8_t>& bytes) {
  std::string out;
  // Rounded up to whole groups of four: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t group = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += alphabet[(group >> 18) & 63];
    out += alphabet[(group >> 12) & 63];
    out += alphabet[(group >> 6) & 63];
    out += alphabet[group & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t group = uint32_t{bytes[i]} << 16;
    if (rest == 2) group |= uint32_t{bytes[i + 1]} << 8;
    out += alphabet[(group >> 18) & 63];
    out += alphabet[(group >> 12) & 63];
    out += rest == 2 ? alphabet[(group >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::vector<uint8_t> base64_decode(const std::string& text) {
  // Such a text needs bits beyond its end: no encoder writes it.
  if (text.size() % 4 == 1) not_base64();
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t bits = 0;
  int held = 0;
  for (const char c : text) {
    const int8_t v = values[static_cast<uint8_t>(c)];
    if (v < 0) not_base64();
    bits = (bits << 6) | static_cast<uint32_t>(v);
    // At most 12 bits are pending here, so the older bits shifted out of the 32 are already
    // written. Three characters give 18 bits: two bytes, and the last two bits are dropped.
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<uint8_t>((bits >> held) & 0xFF));
    }
  }
  // The padding: one byte for each '=' at the end, never more than there are.
  std::size_t pad = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++pad;
  // "TQ==" decodes to three bytes and loses two, leaving "M"; "====" also yields three, and the
  // limit keeps the size from going below zero.
  out.resize(out.size() - std::min(pad, out.size()));
  return out;
}

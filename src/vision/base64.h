#pragma once
// The base64 text in which the settings keep template images: the standard alphabet,
// padded with '=', one line. Decoding is checked: any other character fails.
#include <cstdint>
#include <string>
#include <vector>

std::string base64_encode(const std::vector<uint8_t>& bytes);
// Each '=' at the end stands for one padding byte, which is dropped; an '=' elsewhere reads
// as six zero bits. A character outside the alphabet, or a length that leaves 1 when
// divided by four, throws std::runtime_error("attempt to decode a value not in base64 char set").
std::vector<uint8_t> base64_decode(const std::string& text);

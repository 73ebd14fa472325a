#pragma once
// The media mode: which input medium feeds chips and which output medium takes them,
// as one number (input kind in the low 16 bits, output kind above) and as text
// ("<input>-to-<output>").
#include <cstdint>
#include <string>

enum KIO_KIND : uint32_t {
  KIO_IN_TRAY = 0x1,
  KIO_IN_TAPE = 0x2,
  KIO_IN_TUBE = 0x4,
  KIO_OUT_TRAY = 0x10000,
  KIO_OUT_TAPE = 0x20000,
  KIO_OUT_TUBE = 0x40000,
};

// "Tray-to-Tray" for any mode that is not exactly one input and one output kind.
std::string kio_mode_name(uint32_t mode);
// Unknown halves of "<in>-to-<out>" fall back to Tray; a text without "-to-" is looked up
// whole on both sides (0 where absent). Never fails.
uint32_t kio_mode_parse(const std::string& text);

// The kind of that exact name on its side, 0 when none.
uint32_t kio_input_kind(const std::string& name);
uint32_t kio_output_kind(const std::string& name);

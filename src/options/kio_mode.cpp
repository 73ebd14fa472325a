#include "options/kio_mode.h"

#include <string>

namespace {

struct kind_row {
  uint32_t value;
  const char* name;
};

// "Tray" stands on both sides; the side of "-to-" tells which is meant.
const kind_row k_inputs[] = {{KIO_IN_TRAY, "Tray"}, {KIO_IN_TAPE, "TapeIn"}, {KIO_IN_TUBE, "TubeIn"}};
const kind_row k_outputs[] = {{KIO_OUT_TRAY, "Tray"}, {KIO_OUT_TAPE, "TapeOut"}, {KIO_OUT_TUBE, "TubeOut"}};

template <std::size_t N>
const char* name_of(const kind_row (&rows)[N], uint32_t value) {
  for (const auto& r : rows)
    if (r.value == value) return r.name;
  return nullptr;
}

template <std::size_t N>
uint32_t value_of(const kind_row (&rows)[N], const std::string& name) {
  for (const auto& r : rows)
    if (name == r.name) return r.value;
  return 0;
}

}  // namespace

uint32_t kio_input_kind(const std::string& name) { return value_of(k_inputs, name); }
uint32_t kio_output_kind(const std::string& name) { return value_of(k_outputs, name); }

std::string kio_mode_name(uint32_t mode) {
  const char* in = name_of(k_inputs, mode & 0xFFFFu);
  const char* out = name_of(k_outputs, mode & 0xFFFF0000u);
  if (!in || !out) return "Tray-to-Tray";
  return std::string(in) + "-to-" + out;
}

uint32_t kio_mode_parse(const std::string& text) {
  // "<input>-to-<output>", both sides non-empty; the last "-to-" that leaves both so splits
  // them. Read on every access to the option, so without a regular expression.
  static const std::string separator = "-to-";
  for (size_t at = text.rfind(separator); at != std::string::npos && at > 0; at = text.rfind(separator, at - 1)) {
    if (at + separator.size() >= text.size()) continue;
    const uint32_t in = kio_input_kind(text.substr(0, at));
    const uint32_t out = kio_output_kind(text.substr(at + separator.size()));
    return (in ? in : KIO_IN_TRAY) | (out ? out : KIO_OUT_TRAY);
  }
  return kio_input_kind(text) | kio_output_kind(text);
}

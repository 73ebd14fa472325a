/*
 * Walks one local copy of the timing tables label by label, so requests recorded meanwhile do not
 * change the text.
 */
#include "boot/site_dump.h"

#include <fmt/format.h>

#include "device/idevice.h"

std::string site_dump() {
  const auto tables = idevice_site_timings().copy_all();
  std::string text;
  for (const std::string& label : idevice_timings::labels()) {
    text += fmt::format("\n{};\n", label);
    auto table = tables.find(label);
    // The heading is already written, so a label without a table still shows its section.
    if (table == tables.end()) continue;
    for (const auto& [site, samples] : table->second) {
      text += fmt::format("{}\n", site);
      for (const idevice_sample& s : samples)
        text += fmt::format("{}, {}, {} [{}, {}]\n", s.entered, s.locked, s.done, s.locked - s.entered,
                            s.done - s.locked);
    }
  }
  return text;
}

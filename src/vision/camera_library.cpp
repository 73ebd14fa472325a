#include "vision/camera_library.h"

#include <boost/dll/shared_library.hpp>
#include <fmt/format.h>

#include "core/botex.h"

void camera_library_unload(boost::dll::shared_library& lib, const camera_library_table& table) {
  if (!lib.is_loaded()) return;
  for (const camera_entry& e : table.entries) e.empty();
  lib.unload();
}

void camera_library_load(boost::dll::shared_library& lib, const camera_library_table& table,
                         const std::string& file) {
  camera_library_unload(lib, table);
  boost::dll::fs::error_code ec;
  lib.load(file, ec, boost::dll::load_mode::search_system_folders);
  if (ec)
    BOTEX_THROW(BE_GENERIC, botex_info_json(fmt::format("{} is not found! code({}), message({})", table.dll_name,
                                                        ec.value(), ec.message())));
  if (!lib.is_loaded())
    BOTEX_THROW(BE_GENERIC, botex_info_json(fmt::format("{} is not loaded!", table.dll_name)));
  for (const camera_entry& e : table.entries) e.bind(lib);
}

const char* camera_entry_name(const camera_library_table& table, int id) {
  return id >= 0 && static_cast<size_t>(id) < table.entries.size() ? table.entries[id].name : nullptr;
}

bool camera_entry_bound(const camera_library_table& table, int id) {
  return id >= 0 && static_cast<size_t>(id) < table.entries.size() && table.entries[id].bound();
}

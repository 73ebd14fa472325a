/*
 * Loads a camera library at run time, binds a table's function objects to its exports and empties
 * them on unload. The handle in camera_library and each bound object share ownership, so the
 * library stays loaded until the last of them, or a call still running, lets go.
 */
#include "vision/camera_library.h"

#include <boost/dll/shared_library.hpp>
#include <fmt/format.h>

#include "core/botex.h"

bool camera_library::is_loaded() const {
  const auto lib = get();
  return lib && lib->is_loaded();
}

void camera_library_unload(camera_library& lib, const camera_library_table& table) {
  // Ours goes last, after the function objects' (a call still inside keeps its own).
  const std::shared_ptr<const boost::dll::shared_library> held = lib.held_.exchange(nullptr);
  if (!held) return;
  for (const camera_entry& e : table.entries) e.empty();
}

void camera_library_load(camera_library& lib, const camera_library_table& table, const std::string& file) {
  // Done before the new file is tried, so a failed load leaves no library held.
  camera_library_unload(lib, table);
  auto loaded = std::make_shared<boost::dll::shared_library>();
  boost::dll::fs::error_code ec;
  loaded->load(file, ec, boost::dll::load_mode::search_system_folders);
  if (ec)
    BOTEX_THROW(BE_GENERIC, botex_info_json(fmt::format("{} is not found! code({}), message({})", table.dll_name,
                                                        ec.value(), ec.message())));
  if (!loaded->is_loaded())
    BOTEX_THROW(BE_GENERIC, botex_info_json(fmt::format("{} is not loaded!", table.dll_name)));
  const std::shared_ptr<const boost::dll::shared_library> held = std::move(loaded);
  // Set before the binding: if an export is missing, the next unload finds a held library and
  // empties the objects already bound.
  lib.held_.set(held);
  for (const camera_entry& e : table.entries) e.bind(held);
}

const char* camera_entry_name(const camera_library_table& table, int id) {
  return id >= 0 && static_cast<size_t>(id) < table.entries.size() ? table.entries[id].name : nullptr;
}

bool camera_entry_bound(const camera_library_table& table, int id) {
  return id >= 0 && static_cast<size_t>(id) < table.entries.size() && table.entries[id].bound();
}

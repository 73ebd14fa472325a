#include "vision/camera_library.h"

#include <boost/dll/shared_library.hpp>
#include <fmt/format.h>

#include "core/botex.h"

void camera_library_close(boost::dll::shared_library& lib, void (*release)()) {
  if (!lib.is_loaded()) return;
  // A call through a function object of a freed library would jump into unmapped code.
  release();
  lib.unload();
}

void camera_library_open(boost::dll::shared_library& lib, const std::string& file, const char* dll_name,
                         void (*release)()) {
  camera_library_close(lib, release);
  boost::dll::fs::error_code ec;
  lib.load(file, ec, boost::dll::load_mode::search_system_folders);
  if (ec)
    BOTEX_THROW(BE_GENERIC, botex_info_json(fmt::format("{} is not found! code({}), message({})", dll_name,
                                                        ec.value(), ec.message())));
  if (!lib.is_loaded()) BOTEX_THROW(BE_GENERIC, botex_info_json(fmt::format("{} is not loaded!", dll_name)));
}

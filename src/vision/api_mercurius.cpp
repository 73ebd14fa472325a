/*
 * Creates the GX library's function objects and the table through which the shared loader binds
 * and empties them; both come from one entry list, so an export cannot be in one and not the
 * other.
 */
#include "vision/api_mercurius.h"

#include <boost/dll/shared_library.hpp>

#include "vision/camera_library.h"

GX_ENTRIES(CAMERA_FUNCTION)

// Never destroyed, so that no static destructor lets go of the library at exit.
camera_library& api_mercurius_library = *new camera_library;

const char* const gx_library_name = "libgxiapi.so";

namespace {

constexpr camera_entry entries[] = {GX_ENTRIES(CAMERA_ENTRY)};
static_assert(std::size(entries) == GX_ENTRY_COUNT);
constexpr camera_library_table table{"GxIAPI.DLL", entries};

}  // namespace

const char* gx_entry_name(int id) { return camera_entry_name(table, id); }

bool gx_entry_bound(int id) { return camera_entry_bound(table, id); }

bool api_mercurius_load_library(const std::string& file) {
  camera_library_load(api_mercurius_library, table, file);
  // Reached only when everything is bound, since a failure leaves by exception.
  return true;
}

bool api_mercurius_load() { return api_mercurius_load_library(gx_library_name); }

void api_mercurius_unload() { camera_library_unload(api_mercurius_library, table); }

/*
 * Defines the HV library's function objects and a table of them, both expanded from one entry
 * list, and leaves loading, binding and unloading to the shared camera_library functions.
 */
#include "vision/api_hv1351.h"

#include <boost/dll/shared_library.hpp>

#include "vision/camera_library.h"

HV_ENTRIES(CAMERA_FUNCTION)

// Never destroyed, so that no static destructor lets go of the library at exit.
camera_library& api_hv1351_library = *new camera_library;

const char* const hv_library_name = "libhvdailt.so";

namespace {

constexpr camera_entry entries[] = {HV_ENTRIES(CAMERA_ENTRY)};
// An id passed to hv_entry_name or hv_entry_bound is an index into this array.
static_assert(std::size(entries) == HV_ENTRY_COUNT);
constexpr camera_library_table table{"HVDAILT.DLL", entries};

}  // namespace

const char* hv_entry_name(int id) { return camera_entry_name(table, id); }

bool hv_entry_bound(int id) { return camera_entry_bound(table, id); }

bool api_hv1351_load_library(const std::string& file) {
  camera_library_load(api_hv1351_library, table, file);
  return true;
}

bool api_hv1351_load() { return api_hv1351_load_library(hv_library_name); }

void api_hv1351_unload() { camera_library_unload(api_hv1351_library, table); }

#include "vision/api_hv1351.h"

#include <boost/dll/shared_library.hpp>

#include "vision/camera_library.h"

#define HV_DEFINE(name, params) std::function<int32_t params> name;
HV_ENTRIES(HV_DEFINE)
#undef HV_DEFINE

// Never destroyed, so that no static destructor frees the library under a thread still inside it.
boost::dll::shared_library& api_hv1351_library = *new boost::dll::shared_library;

const char* const hv_library_name = "libhvdailt.so";

namespace {

#define HV_NAME(name, params) #name,
constexpr const char* entry_names[] = {HV_ENTRIES(HV_NAME)};
#undef HV_NAME
static_assert(std::size(entry_names) == HV_ENTRY_COUNT);

#define HV_IS_BOUND(name, params) [] { return static_cast<bool>(name); },
bool (*const entry_bound[])() = {HV_ENTRIES(HV_IS_BOUND)};
#undef HV_IS_BOUND

void empty_all() {
#define HV_EMPTY(name, params) name = nullptr;
  HV_ENTRIES(HV_EMPTY)
#undef HV_EMPTY
}

}  // namespace

const char* hv_entry_name(int id) { return id >= 0 && id < HV_ENTRY_COUNT ? entry_names[id] : nullptr; }

bool hv_entry_bound(int id) { return id >= 0 && id < HV_ENTRY_COUNT && entry_bound[id](); }

bool api_hv1351_load_library(const std::string& file) {
  camera_library_open(api_hv1351_library, file, "HVDAILT.DLL", empty_all);
  // In list order: a missing export stops here with the loader's error, the later objects stay empty.
#define HV_BIND(name, params) name = api_hv1351_library.get<int32_t params>(#name);
  HV_ENTRIES(HV_BIND)
#undef HV_BIND
  return true;
}

bool api_hv1351_load() { return api_hv1351_load_library(hv_library_name); }

void api_hv1351_unload() { camera_library_close(api_hv1351_library, empty_all); }

#include "vision/api_mercurius.h"

#include <boost/dll/shared_library.hpp>

#include "vision/camera_library.h"

#define GX_DEFINE(name, params) std::function<int32_t params> name;
GX_ENTRIES(GX_DEFINE)
#undef GX_DEFINE

// Never destroyed, so that no static destructor frees the library under a thread still inside it.
boost::dll::shared_library& api_mercurius_library = *new boost::dll::shared_library;

const char* const gx_library_name = "libgxiapi.so";

namespace {

#define GX_NAME(name, params) #name,
constexpr const char* entry_names[] = {GX_ENTRIES(GX_NAME)};
#undef GX_NAME
static_assert(std::size(entry_names) == GX_ENTRY_COUNT);

#define GX_IS_BOUND(name, params) [] { return static_cast<bool>(name); },
bool (*const entry_bound[])() = {GX_ENTRIES(GX_IS_BOUND)};
#undef GX_IS_BOUND

void empty_all() {
#define GX_EMPTY(name, params) name = nullptr;
  GX_ENTRIES(GX_EMPTY)
#undef GX_EMPTY
}

}  // namespace

const char* gx_entry_name(int id) { return id >= 0 && id < GX_ENTRY_COUNT ? entry_names[id] : nullptr; }

bool gx_entry_bound(int id) { return id >= 0 && id < GX_ENTRY_COUNT && entry_bound[id](); }

bool api_mercurius_load_library(const std::string& file) {
  camera_library_open(api_mercurius_library, file, "GxIAPI.DLL", empty_all);
  // In list order: a missing export stops here with the loader's error, the later objects stay empty.
#define GX_BIND(name, params) name = api_mercurius_library.get<int32_t params>(#name);
  GX_ENTRIES(GX_BIND)
#undef GX_BIND
  return true;
}

bool api_mercurius_load() { return api_mercurius_load_library(gx_library_name); }

void api_mercurius_unload() { camera_library_close(api_mercurius_library, empty_all); }

#pragma once
// The one loader of the two camera bindings (api_hv1351, api_mercurius). Each binding is a table
// of its library's functions in binding order, built from its entry list, and the name its error
// texts use; the loader loads the library file at run time by name, binds the table's function
// objects in order, and empties them again before the library is freed.
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace boost::dll {
class shared_library;
}

// One function of a camera library: its export name and its function object's handling.
struct camera_entry {
  const char* name;
  void (*bind)(const boost::dll::shared_library& lib);  // raises the loader's error when missing
  void (*empty)();
  bool (*bound)();
};

struct camera_library_table {
  const char* dll_name;  // in the error texts: "GxIAPI.DLL", "HVDAILT.DLL"
  std::span<const camera_entry> entries;
};

// For an entry list X(name, (parameter types)) whose functions return a 32-bit status: the
// process-wide function object of each name (CAMERA_FUNCTION, extern in CAMERA_FUNCTION_EXTERN)
// and its table row (CAMERA_ENTRY; the file that expands it includes boost/dll).
#define CAMERA_FUNCTION(name, params) std::function<int32_t params> name;
#define CAMERA_FUNCTION_EXTERN(name, params) extern std::function<int32_t params> name;
#define CAMERA_ENTRY(name, params)                                                                 \
  camera_entry{#name, [](const boost::dll::shared_library& lib) { name = lib.get<int32_t params>(#name); }, \
               [] { name = nullptr; }, [] { return static_cast<bool>(name); }},

// Frees what `lib` holds (emptying the table's function objects first), then loads `file`
// through the loader's own search (the program's rpath, LD_LIBRARY_PATH, the system folders;
// never the working folder) and binds the table in order. A failure to load raises botex
// BE_GENERIC "<dll_name> is not found! code(..), message(..)" or "<dll_name> is not loaded!"; a
// missing export stops the binding with the loader's own error, the functions before it bound.
void camera_library_load(boost::dll::shared_library& lib, const camera_library_table& table,
                         const std::string& file);

// Empties the table's function objects (a call through one of a freed library would jump into
// unmapped code), then frees the library, if held.
void camera_library_unload(boost::dll::shared_library& lib, const camera_library_table& table);

// The function at a place of the table: its name (null outside the table) and whether bound.
const char* camera_entry_name(const camera_library_table& table, int id);
bool camera_entry_bound(const camera_library_table& table, int id);

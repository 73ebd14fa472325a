#pragma once
// The one loader of the two camera bindings (api_hv1351, api_mercurius). Each binding is a table
// of its library's functions in binding order, built from its entry list, and the name its error
// texts use; the loader loads the library file at run time by name, binds the table's function
// objects in order, and empties them again when the library is let go.
//
// The function objects are shared_function (core/shared_function.h): the live view, a grab, the
// HV driver's snapshot thread or a camera's close may call one while the back end's stop unloads
// the library. Each bound function holds the loaded library, so a call either meets the library,
// kept loaded until the call returns, or the empty object; the unload waits for no call.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/shared_function.h"
#include "core/shared_slot.h"

namespace boost::dll {
class shared_library;
}

struct camera_library_table;

// A camera library as loaded: held here from its load to its unload, and by every function
// object bound to it.
class camera_library {
 public:
  // Whether a library is held (loaded and not unloaded since; a call may still keep one that
  // is no longer held).
  bool is_loaded() const;
  // The library held now, null when none.
  std::shared_ptr<const boost::dll::shared_library> get() const { return held_.get(); }

 private:
  friend void camera_library_load(camera_library&, const camera_library_table&, const std::string&);
  friend void camera_library_unload(camera_library&, const camera_library_table&);
  shared_slot<const boost::dll::shared_library> held_;
};

// One function of a camera library: its export name and its function object's handling.
struct camera_entry {
  const char* name;
  // Binds the object to the export, holding the library; raises the loader's error when missing.
  void (*bind)(const std::shared_ptr<const boost::dll::shared_library>& lib);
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
#define CAMERA_FUNCTION(name, params) shared_function<int32_t params> name;
#define CAMERA_FUNCTION_EXTERN(name, params) extern shared_function<int32_t params> name;
#define CAMERA_ENTRY(name, params)                                                                   \
  camera_entry{#name,                                                                                \
               [](const std::shared_ptr<const boost::dll::shared_library>& lib) {                    \
                 name = library_export<int32_t params>(lib, #name);                                  \
               },                                                                                    \
               [] { name = nullptr; }, [] { return static_cast<bool>(name); }},

// Lets go of what `lib` holds (emptying the table's function objects first), then loads `file`
// through the loader's own search (the program's rpath, LD_LIBRARY_PATH, the system folders;
// never the working folder) and binds the table in order. A failure to load raises botex
// BE_GENERIC "<dll_name> is not found! code(..), message(..)" or "<dll_name> is not loaded!"; a
// missing export stops the binding with the loader's own error, the functions before it bound
// and the library held.
void camera_library_load(camera_library& lib, const camera_library_table& table, const std::string& file);

// Empties the table's function objects, then lets go of the library, if held: it is freed at
// once, or as the last call still inside it returns. Waits for no call.
void camera_library_unload(camera_library& lib, const camera_library_table& table);

// The function at a place of the table: its name (null outside the table) and whether bound.
const char* camera_entry_name(const camera_library_table& table, int id);
bool camera_entry_bound(const camera_library_table& table, int id);

#pragma once
// Loading of a camera library file for the two camera bindings (api_hv1351, api_mercurius),
// which differ only in the file, the list of functions and the name in their error texts.
#include <string>

namespace boost::dll {
class shared_library;
}

// Frees what `lib` holds, then loads `file` through the loader's own search (the program's
// rpath, LD_LIBRARY_PATH, the system folders; never the working folder). A failure raises
// botex BE_GENERIC "<dll_name> is not found! code(..), message(..)" or "<dll_name> is not
// loaded!". `release` runs before the library is freed, so that the binding can empty the
// function objects that point into it.
void camera_library_open(boost::dll::shared_library& lib, const std::string& file, const char* dll_name,
                         void (*release)());

// Frees the library, if held, after `release` has emptied the function objects.
void camera_library_close(boost::dll::shared_library& lib, void (*release)());

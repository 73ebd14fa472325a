#pragma once
// The GX camera library ("GxIAPI.DLL", here libgxiapi.so) bound at run time: one process-wide
// function object per listed function, named after it, and the library handle. The camera back
// end loads it at its start and unloads it at its stop; the GX back end and the GX driver
// call the library only through these objects. An empty object (never bound, or emptied because
// its library was let go) throws std::bad_function_call. A call made while the unload runs
// meets either the library, kept loaded until the call returns, or the empty object.
#include <string>

#include "vision/camera_library.h"
#include "vision/gx_entries.h"

GX_ENTRIES(CAMERA_FUNCTION_EXTERN)

// Empty until a load succeeds, and again after the unload. Set up during static initialisation,
// so not for use by other static initialisers.
extern camera_library& api_mercurius_library;

// Loads the library by its plain name and binds every listed function in list order; true once
// all are bound. Every failure is raised: a missing library as botex BE_GENERIC, a missing export
// as the loader's own error (the functions before it stay bound, it and the later ones empty).
// A library already held is let go first.
bool api_mercurius_load();
// Empties the function objects and lets go of the library, if held (camera_library_unload).
void api_mercurius_unload();

// The library's file name as the load looks it up.
extern const char* const gx_library_name;
// The load from a given file name or path (tests load variants of the library this way).
bool api_mercurius_load_library(const std::string& file);

// The functions in binding order.
const char* gx_entry_name(int id);
bool gx_entry_bound(int id);

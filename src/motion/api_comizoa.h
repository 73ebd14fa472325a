#pragma once
// The motion card's entry points as global function objects (_<entry point>), bound once per
// process either to the card library's exports or to the built-in simulator. Every other part of
// the program calls the card through these objects. An unbound object throws
// std::bad_function_call. The release empties them while feeders, timers and scripts may still
// call them (core/shared_function.h): a call meets either the library, kept loaded until it
// returns, or the empty object.
#include <string>

#include "core/cmm_error_fns.h"
#include "core/shared_function.h"
#include "motion/cmm_entries.h"

#define CMM_DECLARE(name, params) extern shared_function<int32_t params> _##name;
#define CMM_DECLARE_CORE(name, params) extern shared_function<int32_t params>& _##name;
CMM_ENTRIES(CMM_DECLARE, CMM_DECLARE_CORE)
#undef CMM_DECLARE
#undef CMM_DECLARE_CORE

// Boot: the simulator with its preset inputs when `comizoa_mounted` is "fake", the library
// otherwise (its errors pass to the caller).
void comizoa_init();
// Loads "cmmsdk.dll" (here libcmmsdk.so, found through the program's rpath and the system's
// library search) and binds all entry points in list order.
void RealLoad();
// Binds all entry points to the built-in simulator.
void comizoa_fake_load();
// Shutdown: empties every entry-point function object and the card globals' copies, then lets
// the library go (library mode only; the simulator's objects stay bound). It is freed at once,
// or as the last call still inside it returns; a late call raises the empty-function error
// instead of jumping into freed code. Waits for no call.
void comizoa_uninit();

// The library's file name as RealLoad looks it up.
extern const char* const cmm_library_name;
// RealLoad from a given file name or path (tests load variants of the library this way).
void comizoa_load_library(const std::string& file);

// The entry points in binding order.
const char* cmm_entry_name(int id);
bool cmm_entry_bound(int id);

// Built-in simulator: sets input channel n (bit n + 32 of its I/O array) to 1, as the
// boot's presets do.
void comizoa_fake_preset_input(int channel);

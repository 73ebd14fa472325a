#pragma once
// The machine's one Lua state: created by lua_init for each machine initialisation, filled with
// the bindings of the machine's services, and run under the Lua mutex by whoever loads a
// script file. Every chunk and every bound call runs protected; a Lua error leaves as a
// std::runtime_error "lua: error: <message>".
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/filesystem/path.hpp>

struct lua_State;

// Bootstrap, before motion initialisation: a fresh state (the previous one closes when its
// last holder lets go) with the standard libraries, the globals of the areas above (the card
// globals of the motion layer, ...), sleep, the log functions, jstr and JSON.
void lua_init();

// The areas above the runtime bind their own globals: each binder added here runs on every
// state lua_init makes, in the order added, and runs its registrations protected
// (luab::call_protected). Adding a binder twice keeps the first place.
using lua_binder = void (*)(lua_State* L);
void lua_globals_add(lua_binder bind);
// End of machine initialisation: the API registrations, then print_r and dump.
void lua_init_api();
// Shutdown: drops the state.
void lua_uninit();

// Loads and runs a script file in the shared state under the Lua mutex.
void lua_slurp(const boost::filesystem::path& file);

// The script hook rework_code(device, socket, code), under the Lua mutex: its first result as
// an integer (another number, numeric text too, rounded half away from zero; anything else or
// no result 0), narrowed to 32 bits. Without the global (or without a state) the code comes
// back unchanged. A Lua error raises std::runtime_error "lua: error: ...".
int32_t lua_rework_code(const std::string& device, const std::string& socket, int32_t code);
// The script hook parcel_triage(code, ng_count): where a finished chip goes, 0 the output
// medium, n the n-th NG place. The same conversion as rework_code; without the global (or
// without a state) 0 for code 0 and 1 for any other code.
int32_t lua_parcel_triage(int32_t code, int32_t ng_count);

// The shared state (null outside lua_init .. lua_uninit) and an owning reference for callers
// that work on it for a while (registrations).
lua_State* lua_state();
std::shared_ptr<lua_State> lua_state_shared();

// Held by script-file runs and the script hooks for their whole length; not recursive, so
// nothing a script can reach may take it.
std::mutex& lua_mutex();

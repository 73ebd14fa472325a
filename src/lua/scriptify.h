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

// The registrations, one named slot each, in the order they run: lua_init runs the first
// eighteen, lua_init_api the last three. Each area installs its binder into its own slot
// (the boot installs them all once); empty slots are skipped.
enum class lua_slot {
  point,
  cmm_1,
  cmm_2,
  quantity,
  project,
  session,
  job,
  paths,
  am,
  machine,
  device,
  reelout,
  reelin,
  tubeout,
  tubein,
  tray,
  slot,
  parcel,
  queries,
  actions,
  options,
};
constexpr int kLuaSlotCount = static_cast<int>(lua_slot::options) + 1;
constexpr lua_slot kLuaFirstApiSlot = lua_slot::queries;

// Each binder runs in its own protected call and writes its globals raw (luab::set_global).
// Installing a slot that is filled already changes nothing.
using lua_binder = void (*)(lua_State* L);
void lua_globals_add(lua_slot slot, lua_binder bind);
// End of machine initialisation, and again at each machine reload, under the Lua lock: the API
// registrations (queries, actions, options), then print_r and dump.
void lua_init_api();
// Shutdown: drops the state.
void lua_uninit();

// The quit: every script (a file run by lua_slurp: the start scripts, the machine's own init
// script, the card set-up), running now or started later, for the rest of the process, ends
// with the Lua error "script interrupted: the program is quitting". A sleep wakes at once; Lua
// code stops within a few instructions, and a script that catches the error with pcall meets it
// again at its next instruction outside the protected call. A bound function that is waiting
// runs on until it returns, and so does an error handler given to xpcall (Lua runs it with the
// hook off). The hooks the machine calls (rework_code, parcel_triage) and its registrations are
// not scripts: they answer as before until the machine is released, their sleeps included, and
// one that never returns is bounded by the quit's own limit. A hook reached from a script's
// bound function answers too; the script ends once it is back in its own code.
void lua_interrupt_scripts();
bool lua_scripts_interrupted();

// Loads and runs a script file in the shared state under the Lua lock.
void lua_slurp(const boost::filesystem::path& file);

// The script hook rework_code(device, socket, code), under the Lua lock: its first result as
// an integer (another number, numeric text too, rounded half away from zero; anything else or
// no result 0). A result outside the 32-bit range (NaN and infinities too) fails with
// "lua: error: rework_code: result out of range" rather than wrap. Without the global (or
// without a state) the code comes back unchanged. A Lua error raises std::runtime_error
// "lua: error: ...".
int32_t lua_rework_code(const std::string& device, const std::string& socket, int32_t code);
// The script hook parcel_triage(code, ng_count): where a finished chip goes, 0 the output
// medium, n the n-th NG place. The same conversion as rework_code; without the global (or
// without a state) 0 for code 0 and 1 for any other code.
int32_t lua_parcel_triage(int32_t code, int32_t ng_count);

// The shared state (null outside lua_init .. lua_uninit) and an owning reference for callers
// that work on it for a while (registrations).
lua_State* lua_state();
std::shared_ptr<lua_State> lua_state_shared();

// The mutex under the Lua lock. Take it through lua_lock only.
std::mutex& lua_mutex();

// The Lua lock: held by script-file runs, the hooks, lua_init_api and lua_set_machine_objects
// for their whole length. A thread that holds it passes through (a reload asked by a script, a
// hook reached from a bound function on the script's own thread); any other thread waits. Lock
// order: a bound function may wait for the machine's other locks, so nothing may wait for this
// one while holding such a lock.
class lua_lock {
 public:
  lua_lock();
  ~lua_lock();
  lua_lock(const lua_lock&) = delete;
  lua_lock& operator=(const lua_lock&) = delete;
  // Whether the calling thread holds the lock.
  static bool held_here();

 private:
  bool took_;
};

// Lets the Lua lock go while it lives, when the calling thread holds it, and takes it back at
// its end: for a thread that waits for another that may need the lock for a hook (a device's
// close joining its workers, the engine's release joining its run). A script that closes a
// device or releases the engine from one of its bound functions would otherwise wait for ever
// on a worker or a run that waits for the script. Meanwhile the script's state stands between
// two of its calls, as when a hook is reached from a bound function on the script's own thread.
// Nothing happens on a thread that does not hold the lock.
class lua_lock_lent {
 public:
  lua_lock_lent();
  ~lua_lock_lent();
  lua_lock_lent(const lua_lock_lent&) = delete;
  lua_lock_lent& operator=(const lua_lock_lent&) = delete;

 private:
  bool lent_;
};

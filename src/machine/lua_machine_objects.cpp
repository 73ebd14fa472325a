#include "machine/lua_machine_objects.h"

// Interim: the parts are not bound for scripts yet; the bring-up and the reload already call it
// at the places where the globals must be refreshed.
void lua_set_machine_objects() {}

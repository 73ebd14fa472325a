#pragma once
// The machine's lifecycle lock: held for the whole of a bring-up, an initialisation, the
// readiness, an uninitialisation and a shutdown, and by whoever runs such steps as one
// sequence. Recursive, so that a start script asking for a reload during the initialisation
// runs it on the same thread. The reload only tries it and refuses when another thread holds
// it, so nothing a script can reach ever waits for it. A task that also holds the engine's
// claim takes the claim first and this lock second; nobody waits for a claim while holding it.
#include <mutex>

std::recursive_mutex& brellund_lifecycle_mutex();

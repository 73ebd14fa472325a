/*
 * Keeps one replaceable callback behind a mutex and runs it on request, each run holding its own
 * shared reference so that the callback may be replaced meanwhile.
 */
#include "api/am_reload.h"

#include <memory>
#include <mutex>

#include "core/debug.h"

namespace {
std::mutex reload_mutex;
std::shared_ptr<const std::function<void()>> reload_hook;
}  // namespace

void am_reload_hook_set(std::function<void()> hook) {
  // An empty function is stored as null, which uninstalls the reload.
  auto installed = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
  std::lock_guard<std::mutex> lock(reload_mutex);
  reload_hook = std::move(installed);
}

void am_reload_machine() {
  std::shared_ptr<const std::function<void()>> hook;
  {
    // Held for the copy only: a hook that installs another one would otherwise deadlock.
    std::lock_guard<std::mutex> lock(reload_mutex);
    hook = reload_hook;
  }
  if (!hook) {
    BOT_LOG(debug) << "machine reload: none installed; nothing reloaded.";
    return;
  }
  (*hook)();
}

#include "core/shared_slot.h"

#include <cstdlib>
#include <vector>

#include "core/debug.h"

namespace {

// Made once and never destroyed: the last handler at exit still finds it.
struct exit_releases {
  std::mutex mutex;
  std::vector<std::function<void()>> pending;
};

exit_releases& releases() {
  static auto* all = new exit_releases;
  return *all;
}

// One handler per release; the exit runs handlers in the reverse order of their
// registration, so each takes the latest release still pending.
void run_latest_release() {
  std::function<void()> release;
  {
    std::lock_guard<std::mutex> lock(releases().mutex);
    if (releases().pending.empty()) return;
    release = std::move(releases().pending.back());
    releases().pending.pop_back();
  }
  release();
}

}  // namespace

void release_at_exit(std::function<void()> release) {
  klog::open_core();
  std::lock_guard<std::mutex> lock(releases().mutex);
  releases().pending.push_back(std::move(release));
  // Without a handler the release stays pending and the part goes with its entry, as before.
  if (std::atexit(run_latest_release) != 0) releases().pending.pop_back();
}

#include "engine/reelout_check.h"

#include <mutex>
#include <utility>

namespace {

struct check_pair {
  std::mutex mutex;
  std::function<std::string()> wait;
  std::function<bool()> match;
};

check_pair& pair() {
  static check_pair p;
  return p;
}

}  // namespace

std::string reelout_check_wait() {
  std::function<std::string()> wait;
  {
    std::lock_guard<std::mutex> lock(pair().mutex);
    wait = pair().wait;
  }
  return wait ? wait() : std::string("disconnected.");
}

bool reelout_check_match() {
  std::function<bool()> match;
  {
    std::lock_guard<std::mutex> lock(pair().mutex);
    match = pair().match;
  }
  return match ? match() : false;
}

void reelout_check_set(std::function<std::string()> wait, std::function<bool()> match) {
  std::lock_guard<std::mutex> lock(pair().mutex);
  pair().wait = std::move(wait);
  pair().match = std::move(match);
}

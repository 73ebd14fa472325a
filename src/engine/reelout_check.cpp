#include "engine/reelout_check.h"

#include <memory>
#include <utility>

#include "core/shared_slot.h"
#include "media/kio_reelout_io.h"

namespace {

shared_slot<const reelout_check_pair>& pair() {
  static shared_slot<const reelout_check_pair> slot;
  return slot;
}

}  // namespace

std::string reelout_check_wait() {
  const std::shared_ptr<const reelout_check_pair> p = pair().get();
  return p && p->wait ? p->wait() : std::string("disconnected.");
}

bool reelout_check_match() {
  const std::shared_ptr<const reelout_check_pair> p = pair().get();
  return p && p->match ? p->match() : false;
}

void reelout_check_set(std::function<std::string()> wait, std::function<bool()> match) {
  pair().set(std::make_shared<const reelout_check_pair>(reelout_check_pair{std::move(wait), std::move(match)}));
}

#include "run/brave_publisher.h"

#include <memory>
#include <utility>

#include "core/shared_slot.h"

namespace {

shared_slot<brave_publisher_fn>& publisher_slot() {
  static shared_slot<brave_publisher_fn> slot;
  return slot;
}

}  // namespace

void brave_publisher_set(brave_publisher_fn publisher) {
  publisher_slot().set(publisher ? std::make_shared<brave_publisher_fn>(std::move(publisher)) : nullptr);
}

void brave_publish(const Json::Value& message) {
  // Called on a copy taken out of the slot, so the publisher never runs under the slot's lock.
  if (const auto publisher = publisher_slot().get()) (*publisher)(message);
}

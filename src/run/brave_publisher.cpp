#include "run/brave_publisher.h"

#include "core/shared_slot.h"

namespace {
shared_slot<brave_publisher_fn>& brave_publisher_slot() {
  static shared_slot<brave_publisher_fn> slot;
  return slot;
}
}  // namespace

void brave_publisher_set(brave_publisher_fn publisher) {
  brave_publisher_slot().set(publisher ? std::make_shared<brave_publisher_fn>(std::move(publisher)) : nullptr);
}

void brave_publish(const Json::Value& message) {
  // A copy taken out of the slot: the publisher runs without the slot's lock held.
  if (auto publisher = brave_publisher_slot().get()) (*publisher)(message);
}

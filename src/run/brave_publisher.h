#pragma once
// Where the automatic run announces its start and its end. The API server registers its
// broadcast here when it starts, so the run reaches the WebSocket clients without knowing the
// server; with nothing registered an announcement goes nowhere.
#include <functional>

#include <json/value.h>

using brave_publisher_fn = std::function<void(const Json::Value&)>;

// Registers the publisher; an empty function removes the one registered. Any thread.
void brave_publisher_set(brave_publisher_fn publisher);

// Hands the message to the registered publisher, on the calling thread; nothing without one.
void brave_publish(const Json::Value& message);

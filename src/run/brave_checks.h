#pragma once
// The end of a run by one of the cycle's checks: the head parked at its zero position, then the
// raise. The stop checks, the exchange checks and the device check share it. Engine thread.
#include <string>

#include <json/value.h>

#include "core/botex.h"

// Parks the head, then raises `code` with the payload.
[[noreturn]] void brave_stop_with(BOT_ERROR code, const Json::Value& payload);
// Parks the head, then raises `code` with {"info": the message as the catalogue translates it}.
[[noreturn]] void brave_stop(BOT_ERROR code, const std::string& message);

#pragma once
// The UPS monitor: the supply's monitoring software publishes its state as a JSON page; the
// application shell's one-second tick polls it and reduces it to one status line, "#UPS: "
// followed by the input voltage or a word for what went wrong. The automatic run reads the line
// at every step.
#include <string>

#include <json/value.h>

#include "engine/spot_check.h"

void ups_init();
// Releases the handle once a running poll has ended; a later poll reports "#UPS: offline".
void ups_uninit();
// The GET of `url` on the UPS handle (10 s for the whole transfer); raises botex on every failure.
http_reply_t ups_http_get(const std::string& url);
// The text read as JSON; null (after a fatal "bad json: " record) when it is not JSON.
Json::Value ups_parse_json(const std::string& text);
// The status line of a page body: the voltage, "NO-INPUTV" or "NO-WORKINFO" after "#UPS: ".
// A body or member of the wrong JSON kind raises the JSON library's error.
std::string ups_status_text(const std::string& body);
// One poll; false (after setting "#UPS: N/A") when `ups_enabled` is off. Never raises.
bool ups_poll();
// A copy of the status line; empty before the first poll.
std::string ups_status();

#pragma once
// The description of the media a session runs with, stored as the session's "info": the
// engine's output, input, NG and device lists, one {"name", "tag", "used"} object per medium in
// list order, and the machine-io mode. A list without media is null.
#include <json/value.h>

Json::Value brave_media_json();

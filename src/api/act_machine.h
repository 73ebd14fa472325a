#pragma once
// The machine as a whole: its rebuild, optionally after adopting the device application's
// layout and adapter. Both hold the engine for the whole rebuild (the engine's scoped claim,
// never a wait): a run, a reset or another rebuild in progress refuses them with BE_GENERIC
// "Machine is busy." before anything changes, and no run starts while they rebuild. Scripts
// call them without the route's busy check, so the refusal is theirs.
#include <json/value.h>

// Rebuilds the machine through the installed reload, then sends machine_changed_signal;
// {"ack":"pass","model":<machine_io_model>,"name":<machine_io_label>}, both read after the
// rebuild. A failed rebuild passes its error on and sends nothing.
Json::Value reload_machine_reply();

Json::Value act_machine_reload();
// CKaDevice::Connect (its errors pass through), then BE_GENERIC "There isn't adapter label."
// when the label option is empty, else the rebuild as reload_machine_reply.
Json::Value act_machine_connect();

#pragma once
// The add-on program started beside the machine when "addon_enable" is set. The id of the one
// started last is kept in a small named shared-memory record, so that the next start, also after
// this program ended abnormally, first ends an add-on left over from before.
#include <string>

void qubel_start_addon();
void qubel_stop_addon();

// The shared-memory record's name ("Cool"); tests give each run a name of its own.
std::string addon_record_name();
void addon_set_record_name(const std::string& name);

#pragma once
// The add-on program started beside the machine when "addon_enable" is set.

void qubel_start_addon();
void qubel_stop_addon();

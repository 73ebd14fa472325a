#pragma once
// The clamp PLC service of the tq05 family: one thread owns the PLC's serial port, writes
// one text command at a time and hands the PLC's reply back to the clamp that asked.
#include <string>

void fp0r_start_srv_for_tq05();
void fp0r_stop_srv_for_tq05();
// True when the PLC acknowledged the command within one second.
bool clamp05_plc_switch(const std::string& clamp_name, bool on);

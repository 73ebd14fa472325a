#pragma once
// Which machine model this process drives, decided by the executable's name.
#include <string>

#include "core/ptime_fwd.h"

// The program (and tests) hand argv[0] here at start; without it /proc/self/exe is used.
void machine_set_argv0(const std::string& argv0);

void machine_code_init();
int machine_code();
std::string machine_exec();
std::string machine_code_s();
std::string machine_model();
std::string machine_model_s();
std::string machine_model_norm();
int machine_agent_code();
std::string machine_agent_name_short();
std::string machine_agent_name_long();
std::string machine_produced_by();
std::string machine_produced_at();
std::string machine_serial_number();
std::string machine_distributor();
std::string machine_host_name();
std::string machine_user_name();
void machine_start();
boost::posix_time::ptime machine_start_time();
// Text of the model table, "{code} = {model};\n" per row in code order.
std::string model_dump_text();

// For tests: the distributor code is otherwise fixed at build time.
void machine_agent_code_override(int code);
// For tests: the machine code of a model no executable name selects (110, 111); negative
// removes it. Nothing in the program sets it. Paths, the configuration file and the settings
// database need a model suffix, so tests set those up under another model first.
void machine_code_override(int code);

#pragma once
// Small values that must survive a restart (holder payloads, media cursors, device states,
// odometers): typed caches filled from table `running` on first read, written back as one
// batch at the end of an automatic run.
#include <cstdint>
#include <string>

int64_t running_get_int(const std::string& name, int64_t def);
double running_get_double(const std::string& name, double def);
std::string running_get_string(const std::string& name, const std::string& def);

void running_set_int(const std::string& name, int64_t value);
void running_set_double(const std::string& name, double value);
void running_set_string(const std::string& name, const std::string& value);

// Writes every cached name; the caches stay as they are.
void running_persist();

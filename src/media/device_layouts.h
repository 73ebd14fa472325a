#pragma once
// The socket layouts: for each layout name (the option machine_io_model) the names of the
// sockets a programmer site gets, in the order the sites and the fixer station build them.
// The programmer devices and the fixer read the one table; it is fixed at build time.
#include <string>
#include <utility>
#include <vector>

using device_layout_t = std::pair<std::string, std::vector<std::string>>;

// The layouts in their fixed order: S1, S4, S8, H2, H4, V2, V4, M1, M2, M4, M8.
const std::vector<device_layout_t>& device_layouts();

// The socket names of a layout; empty for a name that is not in the table.
std::vector<std::string> device_layout_sockets(const std::string& layout);

#pragma once
// The built-in positions written into the settings database at every open.
#include <string>

// Rows "('<name>', '<x> <y> 0', datetime('now')), " of one programmer site for one
// socket layout ("S1", "M1", "V2", "H2", "M2", "V4", "H4", "M4", "S4", "M8", "S8").
// S1 and M1 use p and q; V2, H2, V4 and H4 also r; the rest all four.
std::string seed_socket_rows(const std::string& layout, const std::string& site, const int& p, const int& q,
                             const int& r = 0, const int& s = 0);

// The whole seeding text of a machine: one INSERT OR REPLACE of all socket rows of the
// model, then the INSERT OR IGNORE statements of the head and media positions.
std::string settings_seed_sql(int machine_code);

#pragma once
// The programmer devices' request profile as text: the five timing tables in their fixed
// order, each "\n<table>;\n", then per site (ascending) "<site>\n" and one line per request
// "<begin>, <lock>, <end> [<lock-begin>, <end-lock>]\n". The tables are not cleared.
#include <string>

std::string site_dump();

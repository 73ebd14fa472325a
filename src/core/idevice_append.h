#pragma once
// The append callback every HTTP exchange of the machine hands to libcurl for headers and
// bodies alike, through the one HTTP client (core/remote_query).
#include <cstddef>

// Appends size * count bytes to the std::string given as user data and returns the number
// appended; with no user data it returns 0, which makes libcurl abort the transfer.
std::size_t idevice_append(char* data, std::size_t size, std::size_t count, void* text);

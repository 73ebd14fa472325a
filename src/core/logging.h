#pragma once
// The program log: files under <output>/logs, a new one at each start and whenever the one
// being written reaches its size, filtered by a minimum severity. A write that fails erases
// nothing: the log goes on in the next file once it can, saying how many records it lost.
#include <cstdint>

// How the log folder stays bounded. The folder holds at most `folder_size` bytes and leaves
// at least `free_space` bytes free on its disk, the file being written included: at the start
// and at each new file the oldest log files go until both hold with room for the new one to
// reach its size. The folder's size takes the oldest of any start; the free space only files of
// earlier starts, so a disk that something else fills never erases what this start has
// written. Files of other names are left alone.
struct log_file_limits {
  std::uintmax_t rotation_size = 16ull << 20;
  std::uintmax_t folder_size = 128ull << 20;
  std::uintmax_t free_space = 1ull << 30;
};

void log_init();
// The same with other limits, for tests.
void log_init(const log_file_limits& limits);
void log_set_filter(int level);
void log_uninit();

// Drops every record until the next log_init. The program runs so before its log exists and
// after it is closed: with no sink of its own, the logging library would print each record to
// the console.
void log_off();
// False between log_off and the next log_init.
bool log_on();

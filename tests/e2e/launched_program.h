#pragma once
// What the end-to-end tests of the real program share: it runs through the launcher with a
// test home of its own (tools/launch, support/process.h), and they read its pid from the
// launcher's line and its log files.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <regex>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "support/process.h"

namespace e2e_test {

// The program's pid from the launcher's line; -1 when the line does not come.
inline pid_t program_pid(const child_process& launcher) {
  if (!launcher.out_has("program pid ")) return -1;
  std::smatch m;
  const std::string out = launcher.out();
  if (!std::regex_search(out, m, std::regex("program pid ([0-9]+)"))) return -1;
  return static_cast<pid_t>(std::stol(m[1]));
}

// Every program log file in the folder, one after the other; empty while there is none.
inline std::string program_log_in(const boost::filesystem::path& logs) {
  std::string text;
  if (!boost::filesystem::is_directory(logs)) return text;
  for (const auto& entry : boost::filesystem::directory_iterator(logs)) text += file_text_of(entry.path());
  return text;
}

}  // namespace e2e_test

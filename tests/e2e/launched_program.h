#pragma once
// What the end-to-end tests of the real program share: it runs through the launcher with a
// test home of its own (tools/launch, support/process.h), and they read its pid from the
// launcher's line and its log files.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <optional>
#include <regex>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "support/free_port.h"
#include "support/process.h"

namespace e2e_test {

using env_map = std::map<std::string, std::optional<std::string>>;

// The environment of the program that the launcher starts in a test home: no display, the
// home's run folder, a discovery port and the API's port of its own, the leak suppressions, and
// every record in the log. `extra` adds to it and replaces what it names.
inline env_map launcher_env(const boost::filesystem::path& root, const std::string& model, const api_port& api,
                            const env_map& extra = {}) {
  env_map env = {
      {"QUBEL_HOME_PATH", std::nullopt},
      {"QUBEL_QT_PATH", std::nullopt},
      {"DISPLAY", std::nullopt},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"MODEL", model},
      {"KESTRANE_RUN_DIR", (root / "run").string()},
      {"logger_severity", "0"},
      {"discovery_port", std::to_string(free_udp_port())},
      api.env(),
      {"LSAN_OPTIONS", "suppressions=" KESTRANE_SOURCE_DIR "/.ci/lsan.supp:print_suppressions=0"},
  };
  for (const auto& [name, value] : extra) env[name] = value;
  return env;
}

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

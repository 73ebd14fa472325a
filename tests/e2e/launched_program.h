#pragma once
// What the end-to-end tests of the real program share: it runs through the launcher with a
// test home of its own (tools/launch, support/process.h), and they read its pid from the
// launcher's line and its log files.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include <json/value.h>

#include "core/json_utils.h"
#include "support/api/api_clients.h"
#include "support/free_port.h"
#include "support/json_text.h"
#include "support/process.h"
#include "support/wait.h"

namespace e2e_test {

using env_map = std::map<std::string, std::optional<std::string>>;

// How often a test that waits seconds for the program looks at it (a request to its API, a read
// of its logs): each look costs the program, which runs sanitized beside other tests, an answer.
constexpr std::chrono::milliseconds kLookPeriod{100};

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

// Whether the program's API answers "/hello" on its port within the (scaled) bound.
inline bool api_answers(const api_port& api, std::chrono::seconds bound) {
  return eventually([&] { return api_test::http_request(api.port, "GET", "/hello").status == 200; }, bound);
}

// The control port of the peers' stand-in the launcher started in the test home, from the
// line the stand-in printed.
inline uint16_t peers_control_port(const boost::filesystem::path& root) {
  const Json::Value ready = parse_json(file_text_of(root / "run" / "peers.out"));
  return static_cast<uint16_t>(ready["control"].asUInt());
}

// The program's pid from the launcher's line; -1 when the line does not come.
inline pid_t program_pid(const child_process& launcher) {
  if (!launcher.out_has("program pid ")) return -1;
  std::smatch m;
  const std::string out = launcher.out();
  if (!std::regex_search(out, m, std::regex("program pid ([0-9]+)"))) return -1;
  return static_cast<pid_t>(std::stol(m[1]));
}

// The program's log files in a folder as they grow. Each look reads only what the files gained
// since the last one, so a test can wait on a line of a log of many megabytes, written at every
// level, without reading it whole at every poll.
class log_watch {
 public:
  explicit log_watch(boost::filesystem::path logs) : logs_(std::move(logs)) {}

  // Whether a file holds the text. Asked again for the same text (a wait's every look), it
  // searches only what the files gained since, so a wait costs the size of what is new.
  bool has(const std::string& text) {
    look();
    if (text != sought_) {
      sought_ = text;
      searched_.clear();
    }
    for (const auto& [file, content] : files_) {
      std::size_t& searched = searched_[file];
      if (searched > content.size()) searched = 0;
      const std::size_t from = searched >= text.size() ? searched - text.size() + 1 : 0;
      if (content.find(text, from) != std::string::npos) return true;
      searched = content.size();
    }
    return false;
  }
  // Every file, one after the other in the order of their names (the time each was begun).
  std::string text() {
    look();
    std::string all;
    for (const auto& [file, content] : files_) all += content;
    return all;
  }
  // The last lines of at least the given level (or continuing such a line), for a failure's
  // message: what the program said last, without its trace.
  std::string notable_tail(std::size_t lines = 60) {
    std::vector<std::string> kept;
    std::istringstream in(text());
    bool keeping = false;
    for (std::string line; std::getline(in, line);) {
      const bool record = line.find(": <") != std::string::npos && line.find("> - ") != std::string::npos;
      if (record)
        keeping = line.find("<trace>") == std::string::npos && line.find("<debug>") == std::string::npos;
      if (keeping) kept.push_back(line);
    }
    std::string out;
    for (std::size_t i = kept.size() > lines ? kept.size() - lines : 0; i < kept.size(); ++i) out += kept[i] + "\n";
    return out;
  }

 private:
  // Only the files there now, each read on from where the last look ended (from its start
  // again should it have shrunk).
  void look() {
    std::map<std::string, std::string> now;
    if (boost::filesystem::is_directory(logs_)) {
      for (const auto& entry : boost::filesystem::directory_iterator(logs_)) {
        const std::string name = entry.path().filename().string();
        std::string& content = now[name];
        if (const auto known = files_.find(name); known != files_.end()) content = std::move(known->second);
        std::ifstream in(entry.path().string(), std::ios::binary);
        if (!in) continue;
        in.seekg(0, std::ios::end);
        if (static_cast<std::size_t>(in.tellg()) < content.size()) {
          content.clear();
          searched_.erase(name);
        }
        in.seekg(static_cast<std::streamoff>(content.size()));
        content.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
    }
    for (auto it = searched_.begin(); it != searched_.end();)
      it = now.count(it->first) ? std::next(it) : searched_.erase(it);
    files_ = std::move(now);
  }

  boost::filesystem::path logs_;
  std::map<std::string, std::string> files_;
  // The text has() was last asked for, and how far into each file it is known to be absent.
  std::string sought_;
  std::map<std::string, std::size_t> searched_;
};

}  // namespace e2e_test

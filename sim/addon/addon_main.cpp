// The add-on stand-in. It first lists its open descriptors (those it was started with), then
// writes one JSON object {"pid": n, "args": [...], "fds": [...]} to the file named by
// KESTRANE_ADDON_SIM_REPORT (written beside it and renamed, so a reader never sees half of it),
// and waits until it is killed; with KESTRANE_ADDON_SIM_EXIT set it exits right after writing.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<int> open_descriptors() {
  std::vector<int> out;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return out;
  const int own = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own) out.push_back(fd);
  }
  closedir(dir);
  return out;
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<int> fds = open_descriptors();
  std::string text = "{\"pid\": " + std::to_string(getpid()) + ", \"args\": [";
  for (int i = 1; i < argc; ++i) text += (i > 1 ? ", " : "") + json_string(argv[i]);
  text += "], \"fds\": [";
  for (size_t i = 0; i < fds.size(); ++i) text += (i ? ", " : "") + std::to_string(fds[i]);
  text += "]}\n";

  if (const char* report = std::getenv("KESTRANE_ADDON_SIM_REPORT")) {
    const std::string part = std::string(report) + ".part";
    if (FILE* f = std::fopen(part.c_str(), "w")) {
      std::fputs(text.c_str(), f);
      std::fclose(f);
      std::rename(part.c_str(), report);
    }
  }
  if (std::getenv("KESTRANE_ADDON_SIM_EXIT")) return 0;
  for (;;) pause();
}

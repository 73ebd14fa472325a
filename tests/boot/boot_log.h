#pragma once
// The program log files the boot wrote, read after the log is closed.
#include <fstream>
#include <iterator>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "core/logging.h"
#include "core/paths.h"

inline std::string boot_log_text() {
  log_uninit();
  std::string text;
  for (const auto& entry : boost::filesystem::directory_iterator(path_output() / "logs")) {
    std::ifstream in(entry.path().string(), std::ios::binary);
    text += std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return text;
}

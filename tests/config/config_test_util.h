#pragma once
// Helpers for the configuration tests: a fresh home for a model and file writing.
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "config/config.h"
#include "core/paths.h"
#include "support/test_env.h"

inline std::unique_ptr<test_home> conf_test_home(const std::string& model = "tq05a") {
  auto home = std::make_unique<test_home>(model);
  paths_setup();
  return home;
}

inline void conf_write_text(const boost::filesystem::path& file, const std::string& text) {
  boost::filesystem::create_directories(file.parent_path());
  std::ofstream out(file.string(), std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string conf_read_text(const boost::filesystem::path& file) {
  std::ifstream in(file.string(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes the machine file of the running model and loads it.
inline void conf_load_text(const std::string& yaml) {
  conf_write_text(conf_file_path(), yaml);
  conf_load_file();
}

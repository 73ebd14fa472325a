#pragma once
// The set-up every benchmark run shares: a fresh folder of its own as data and temp home,
// the machine identity, the paths, warnings-only logging and the settings database.
#include <cstdlib>

#include <boost/filesystem/operations.hpp>

#include "config/settings_db.h"
#include "core/logging.h"
#include "core/machine_id.h"
#include "core/paths.h"

// `pattern` names the folder under the temp directory (with %%%% for random characters).
inline void bench_env_open(const char* pattern, const char* argv0 = "tq05a") {
  namespace fs = boost::filesystem;
  const fs::path root = fs::temp_directory_path() / fs::unique_path(pattern);
  fs::create_directories(root);
  ::setenv("XDG_DATA_HOME", root.string().c_str(), 1);
  ::setenv("TMPDIR", root.string().c_str(), 1);
  machine_set_argv0(argv0);
  machine_code_init();
  paths_setup();
  log_set_filter(3);  // warnings only: debug records would dominate the timings
  db_settings_init();
}

/*
 * Decides where the machine's folders are, creates them and hands out copies of their paths.
 * paths_setup takes the home folder from the environment or the executable, and names the work and
 * temporary folders after the model, so the model must be known first. The results sit in globals
 * under one mutex; until paths_setup has run, path_work and path_temp return empty paths. path_bin
 * is worked out afresh at each call.
 */
#include "core/paths.h"

#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include <pwd.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include "core/json_utils.h"
#include "core/utils.h"
#include "core/machine_id.h"

namespace fs = boost::filesystem;
using boost::filesystem::path;

namespace {

// Scripts may run paths_setup again while other threads read the paths.
std::mutex paths_mutex;
path g_home, g_temp, g_work, g_output;

// Where machines keep their persistent data: $XDG_DATA_HOME, else ~/.local/share.
path data_home() {
  std::string xdg = env_text("XDG_DATA_HOME");
  if (!xdg.empty()) return path(xdg);
  std::string home = env_text("HOME");
  // With no HOME either, the password entry of the effective user decides; if that fails too, the
  // path stays relative and paths_setup makes it absolute from the current folder.
  if (home.empty()) {
    struct passwd pw;
    struct passwd* result = nullptr;
    char storage[4096];
    if (getpwuid_r(geteuid(), &pw, storage, sizeof storage, &result) == 0 && result && pw.pw_dir) home = pw.pw_dir;
  }
  return path(home) / ".local" / "share";
}

void create_basic(const path& p) {
  boost::system::error_code ec;
  // A folder that already exists is no error, so paths_setup can be repeated.
  fs::create_directories(p, ec);
  if (ec) throw std::runtime_error("I cannot create this basic path.");
}

}  // namespace

void paths_setup() {
  std::string home_env = env_text("QUBEL_HOME_PATH");
  // For /opt/m/bin/prog, path_bin is /opt/m/bin and the home folder /opt/m.
  path home = home_env.empty() ? path_bin().parent_path() : path(home_env);
  {
    std::lock_guard<std::mutex> lock(paths_mutex);
    // Stored before machine_model, which may throw, so path_system and path_lib work even when no
    // model is known.
    g_home = home;
  }
  const std::string model = machine_model();
  path temp = fs::absolute(fs::temp_directory_path() / model);
  path work = fs::absolute(data_home() / model);
  {
    std::lock_guard<std::mutex> lock(paths_mutex);
    g_temp = temp;
    g_work = work;
    g_output = temp;
  }
  create_basic(work);
  create_basic(temp);
  create_basic(temp);  // the output folder, which is the temporary folder
  create_basic(temp / "logs");
}

path path_work() {
  std::lock_guard<std::mutex> lock(paths_mutex);
  return g_work;
}

path path_temp() {
  std::lock_guard<std::mutex> lock(paths_mutex);
  return g_temp;
}

path path_output() {
  std::lock_guard<std::mutex> lock(paths_mutex);
  return g_output;
}

path path_system() {
  std::lock_guard<std::mutex> lock(paths_mutex);
  return g_home;
}

path path_inst() { return path_system(); }

path path_lib() { return path_system() / "lib"; }

path path_bin() {
  boost::system::error_code ec;
  path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? path() : exe.parent_path();
}

Json::Value paths_info_json() {
  Json::Value out(Json::objectValue);
  out["path_work()"] = path_work().string();
  out["path_lib()"] = path_lib().string();
  out["path_temp()"] = path_temp().string();
  out["path_output()"] = path_output().string();
  out["path_bin()"] = path_bin().string();
  out["path_system()"] = path_system().string();
  out["path_inst()"] = path_inst().string();
  return out;
}

std::string paths_info() { return json_compact(paths_info_json()); }

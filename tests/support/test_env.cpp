/*
 * Changes the process's environment for a test and puts it back through destructors. The first
 * change to a variable records its earlier value, and the folder classes hold such a recorder as a
 * member, so their folder is removed before the variables are restored. A home built while the
 * shared-folder variable is set joins that folder and leaves its removal to the owner.
 */
#include "support/test_env.h"

#include <cstdlib>

#include <boost/filesystem/operations.hpp>

#include "core/machine_id.h"

namespace fs = boost::filesystem;

namespace {

fs::path fresh_root() { return fs::temp_directory_path() / fs::unique_path("kestrane-test-%%%%-%%%%-%%%%"); }

void remove_root(const fs::path& root) {
  boost::system::error_code ec;
  // The error_code overload reports failure without throwing, as the destructors that call this
  // need.
  fs::remove_all(root, ec);
}

}  // namespace

void scoped_env::save(const std::string& name) {
  // Only the first value counts: after two sets of one name, the destructor restores what stood
  // before both.
  if (saved_.count(name)) return;
  const char* v = std::getenv(name.c_str());
  saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
}

void scoped_env::set(const std::string& name, const std::string& value) {
  save(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void scoped_env::unset(const std::string& name) {
  save(name);
  ::unsetenv(name.c_str());
}

scoped_env::~scoped_env() {
  for (const auto& [name, value] : saved_) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
}

private_runtime_dir::private_runtime_dir(fs::path dir) {
  // dir_ stays empty here, so the destructor removes nothing.
  if (std::getenv("XDG_RUNTIME_DIR")) return;
  fs::create_directories(dir);
  fs::permissions(dir, fs::owner_all);
  dir_ = std::move(dir);
  env_.set("XDG_RUNTIME_DIR", dir_.string());
}

private_runtime_dir::~private_runtime_dir() {
  if (!dir_.empty()) remove_root(dir_);
}

void process_runtime_dir() {
  static const private_runtime_dir dir(fs::temp_directory_path() / fs::unique_path("kestrane-runtime-%%%%-%%%%-%%%%"));
}

test_home::test_home(const std::string& model) {
  if (const char* shared = std::getenv(k_shared_home_variable)) {
    root_ = shared;
    owned_ = false;
  } else {
    root_ = fresh_root();
  }
  // Folders that already exist are accepted, as happens when several homes share one root.
  fs::create_directories(root_ / "tmp");
  fs::create_directories(root_ / "data");
  fs::create_directories(root_ / "home");
  env_.set("TMPDIR", (root_ / "tmp").string());
  env_.set("XDG_DATA_HOME", (root_ / "data").string());
  env_.set("QUBEL_HOME_PATH", (root_ / "home").string());
  env_.set("TZ", "UTC");
  env_.set("LANG", "C");
  env_.unset("LC_ALL");
  env_.unset("LC_MESSAGES");
  env_.unset("TQANY");
  runtime_ = std::make_unique<private_runtime_dir>(root_ / "runtime");
  machine_set_argv0("/opt/kestrane/bin/" + model);
  machine_code_init();
}

test_home::~test_home() {
  // runtime_ is destroyed after this and finds its folder already gone, which remove_root
  // tolerates.
  if (owned_) remove_root(root_);
}

death_test_root::death_test_root() {
  // In the child the variable is its parent's already.
  if (std::getenv(k_shared_home_variable)) return;
  root_ = fresh_root();
  fs::create_directories(root_);
  owned_ = true;
  env_.set(k_shared_home_variable, root_.string());
}

death_test_root::~death_test_root() {
  if (owned_) remove_root(root_);
}

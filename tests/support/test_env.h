#pragma once
// Gives a test its own TMPDIR, XDG_DATA_HOME, QUBEL_HOME_PATH, TZ and LANG under a fresh
// folder (and a runtime folder there where XDG_RUNTIME_DIR is not set), restoring the previous
// values when it ends.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/filesystem/path.hpp>

class scoped_env {
 public:
  scoped_env() = default;
  ~scoped_env();
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
  void save(const std::string& name);
};

// Where XDG_RUNTIME_DIR is not set, Qt makes one runtime folder for all the user's programs in
// the temporary folder ("runtime-<user>"), leaves it there and says so on stderr. While this
// lives, such a process has a private one instead: `dir`, made with mode 0700 (as Qt requires)
// and named in XDG_RUNTIME_DIR, removed with what it holds at the end. Where the variable is set
// it does nothing.
class private_runtime_dir {
 public:
  explicit private_runtime_dir(boost::filesystem::path dir);
  ~private_runtime_dir();
  private_runtime_dir(const private_runtime_dir&) = delete;
  private_runtime_dir& operator=(const private_runtime_dir&) = delete;

 private:
  boost::filesystem::path dir_;
  scoped_env env_;
};

// For a Qt application made before any test home and kept to the end of the process: a private
// runtime folder under the temporary folder, made at the first call and removed at exit.
void process_runtime_dir();

// Names the folder a child test shares with its parent.
inline constexpr const char* k_shared_home_variable = "KESTRANE_TEST_SHARED_HOME";

class test_home {
 public:
  // model: the executable name handed to the identity module ("tq05a", "tq05ex_cpk", ...).
  // In a child test started by child_test (support/process.h) the folder is its parent's,
  // and is left for the parent to remove.
  explicit test_home(const std::string& model = "tq05a");
  ~test_home();
  const boost::filesystem::path& root() const { return root_; }
  boost::filesystem::path home() const { return root_ / "home"; }
  scoped_env& env() { return env_; }

 private:
  boost::filesystem::path root_;
  bool owned_ = true;
  scoped_env env_;
  std::unique_ptr<private_runtime_dir> runtime_;
};

// For a death test in the "threadsafe" style, made before its statement: the child is the test
// run again, and it ends without running its destructors, so the homes it makes take the folder
// this object names (through k_shared_home_variable) and this process removes it.
class death_test_root {
 public:
  death_test_root();
  ~death_test_root();

 private:
  boost::filesystem::path root_;
  bool owned_ = false;
  scoped_env env_;
};

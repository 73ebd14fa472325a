/*
 * Checks which folders paths_setup derives from the environment, the model name and the binary's
 * location, and which of them it creates. Each test arranges the environment, mostly through
 * test_home, then calls paths_setup and reads the path getters, whose values stay until the next
 * setup. The home is settled first, then the temp and work paths that need the model, and folders
 * are made last, so a failure leaves the paths already computed readable.
 */
#include "core/paths.h"

#include <fstream>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "core/json_utils.h"
#include "core/machine_id.h"
#include "support/test_env.h"
#include "support/expect.h"

namespace fs = boost::filesystem;
using boost::filesystem::path;

namespace {

// On Linux this link names the running binary, so the result does not depend on the program name a
// test pretends to have.
path exe_folder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

TEST(Paths, SetupComputesAndCreatesTheFolders) {
  test_home h("tq05ex_cpk");
  paths_setup();
  const path model = "kestrane-tq05ex";
  EXPECT_EQ(path_system(), h.home());
  EXPECT_EQ(path_inst(), h.home());
  EXPECT_EQ(path_lib(), h.home() / "lib");
  EXPECT_EQ(path_temp(), h.root() / "tmp" / model);
  EXPECT_EQ(path_work(), h.root() / "data" / model);
  EXPECT_EQ(path_output(), path_temp());
  EXPECT_EQ(path_bin(), exe_folder());
  // Output equals temp, so "logs" lies in the temp folder of the model.
  for (const path& p : {path_work(), path_temp(), path_output() / "logs"}) EXPECT_TRUE(fs::is_directory(p)) << p;
  // The home folder is neither created nor checked.
  EXPECT_FALSE(fs::exists(path_lib()));

  // A second run recomputes the same paths without error.
  const Json::Value first = paths_info_json();
  EXPECT_NO_THROW(paths_setup());
  EXPECT_EQ(paths_info_json(), first);
}

TEST(Paths, InfoJsonHasSevenMembers) {
  test_home h;
  paths_setup();
  const Json::Value j = paths_info_json();
  const struct {
    const char* key;
    path value;
  } rows[] = {
      {"path_work()", path_work()},     {"path_lib()", h.home() / "lib"}, {"path_temp()", path_temp()},
      {"path_output()", path_output()}, {"path_bin()", exe_folder()},     {"path_system()", h.home()},
      {"path_inst()", h.home()},
  };
  // The size check catches an additional member; a missing one would read as null and fail the
  // comparison below.
  EXPECT_EQ(j.size(), std::size(rows));
  for (const auto& r : rows) EXPECT_EQ(j[r.key].asString(), r.value.string()) << r.key;
  Json::Value back;
  ASSERT_TRUE(json_parse(paths_info(), back));
  EXPECT_EQ(back, j);
  EXPECT_EQ(paths_info().find('\n'), std::string::npos);
}

// An empty value counts as unset, and the variable name is case-sensitive. A relative home is kept
// as given, not made absolute.
TEST(Paths, HomeFromEnvironment) {
  test_home h;
  // The default home is the folder above the binary's own: a binary in /a/bin gives /a.
  const path default_home = exe_folder().parent_path();
  const struct {
    const char* name;
    const char* value;
    path home;
  } rows[] = {
      {"QUBEL_HOME_PATH", "", default_home},
      {"qubel_home_path", "/elsewhere", default_home},
      {"Qubel_Home_Path", "/elsewhere", default_home},
      {"QUBEL_HOME_PATH", "relative/home", "relative/home"},
      {"QUBEL_HOME_PATH", "/opt/qubel", "/opt/qubel"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.name) + "=" + r.value);
    scoped_env env;
    // Cleared first so that in the rows with another spelling no value under the exact name can
    // supply the home.
    env.unset("QUBEL_HOME_PATH");
    env.set(r.name, r.value);
    paths_setup();
    EXPECT_EQ(path_system(), r.home);
    EXPECT_EQ(path_system().is_relative(), r.home.is_relative());
  }
}

TEST(Paths, DataFolderFallsBackToHome) {
  test_home h;
  scoped_env env;
  env.unset("XDG_DATA_HOME");
  env.set("HOME", (h.root() / "user").string());
  paths_setup();
  EXPECT_EQ(path_work(), h.root() / "user" / ".local" / "share" / "kestrane-tq05a");
  EXPECT_TRUE(fs::is_directory(path_work()));
}

TEST(Paths, FolderThatCannotBeMadeFails) {
  test_home h;
  // A file where the data folder should be: the work folder cannot be created.
  std::ofstream(h.root() / "blocker").put('x');
  // A directory cannot be created beneath a regular file, whatever rights the user has, so this
  // failure does not depend on permissions.
  h.env().set("XDG_DATA_HOME", (h.root() / "blocker").string());
  EXPECT_EQ(thrown_what<std::runtime_error>([&] { paths_setup(); }), "I cannot create this basic path.");
  // The work folder comes first; the folders after it are not tried.
  EXPECT_FALSE(fs::exists(h.root() / "tmp" / "kestrane-tq05a"));
  // The path is set before its folder is made, so it stays readable after the failure.
  EXPECT_EQ(path_work(), h.root() / "blocker" / "kestrane-tq05a");
}

// The empty temp and work paths also require that no earlier setup in this process has filled
// them.
TEST(Paths, UnknownModelFailsBeforeTempAndWork) {
  scoped_env env;
  env.set("QUBEL_HOME_PATH", "/opt/q");
  // No machine_code_init: the code is 0 and has no model.
  EXPECT_THROW(paths_setup(), std::runtime_error);
  EXPECT_EQ(path_system(), path("/opt/q"));
  EXPECT_TRUE(path_temp().empty());
  EXPECT_TRUE(path_work().empty());
}

}  // namespace

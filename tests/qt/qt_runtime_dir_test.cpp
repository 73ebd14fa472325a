// A Qt test where XDG_RUNTIME_DIR is not set: the Qt application has a private runtime folder,
// so Qt neither makes its shared one in the temporary folder nor warns about it.
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/test_env.h"

namespace fs = boost::filesystem;

namespace {

TEST(QtRuntimeDir, ATestWithoutOneLeavesNothingInItsTemporaryFolder) {
  test_home home;
  const fs::path tmp = home.root() / "child-tmp";
  fs::create_directories(tmp);
  // One of this program's own tests that builds the application and loads QML, run alone as
  // CTest runs it, in a temporary folder of its own and with no runtime folder named.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  child_process run({self, "--gtest_filter=QmlObjects.RegisteredAsTheMainProgramDoesIt"},
                    {{"XDG_RUNTIME_DIR", std::nullopt}, {"TMPDIR", tmp.string()}}, home.root() / "child");
  ASSERT_EQ(run.wait_exit(std::chrono::seconds(120)), 0) << run.out() << run.err();
  EXPECT_NE(run.out().find("[  PASSED  ] 1 test."), std::string::npos) << run.out();

  for (const std::string& text : {run.out(), run.err()})
    EXPECT_EQ(text.find("XDG_RUNTIME_DIR"), std::string::npos) << text;
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(tmp)) left.push_back(entry.path().filename().string());
  EXPECT_TRUE(left.empty()) << "left in the temporary folder: " << testing::PrintToString(left);
}

}  // namespace

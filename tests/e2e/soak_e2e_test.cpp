// tools/soak as an operator runs it to see whether the program's memory stays level, here
// briefly: a few jobs of two chips on the launcher's fast stand-ins. What it prints after each
// job and its last line have the shape a reader of its figures relies on, the jobs ran in the
// program it started in a work folder of its own, and the program was stopped in order.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "launched_program.h"
#include "support/free_port.h"
#include "support/process.h"
#include "support/sqlite_rows.h"
#include "support/test_env.h"

namespace fs = boost::filesystem;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class soak_tool : public ::testing::Test {
 protected:
  std::unique_ptr<child_process> soak(const std::vector<std::string>& args, const std::string& name) {
    std::vector<std::string> argv{KESTRANE_SOURCE_DIR "/tools/soak", "--build", KESTRANE_BUILD_DIR};
    argv.insert(argv.end(), args.begin(), args.end());
    // The tool gives the program its own folders and port; the rest is the launcher's usual
    // environment for a test.
    return std::make_unique<child_process>(argv, e2e_test::launcher_env(home_.root(), "tq05a", free_api_port()),
                                           home_.root() / name);
  }

  test_home home_{"tq05a"};
};

TEST_F(soak_tool, RunsItsJobsAndPrintsTheMemoryAfterEachAndTheGrowth) {
  auto tool = soak({"4", "2"}, "soak");
  ASSERT_EQ(tool->wait_exit(std::chrono::seconds(900)), 0) << tool->out() << tool->err();
  EXPECT_EQ(tool->err(), "");
  const auto lines = lines_of(tool->out());
  ASSERT_EQ(lines.size(), 7u) << tool->out();

  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m,
                               std::regex("soak: 4 jobs of 2 chips, fast stand-ins, API http://127\\.0\\.0\\.1:[0-9]+ "
                                          "in (a network namespace of its own|the shared network), work folder (.+)")))
      << lines[0];
  const fs::path work = m[2].str();
  // Its work folder lies in the caller's TMPDIR, and the program kept its files there.
  EXPECT_EQ(work.parent_path(), home_.root() / "tmp");
  EXPECT_FALSE(fs::exists(home_.root() / "data" / "kestrane-tq05a"));

  const std::regex job("job ([0-9]+)/4: Job done\\. passed=2 failed=0 seconds=[0-9]+\\.[0-9] "
                       "rss_kb=([0-9]+) heap_kb=([0-9]+) threads=([0-9]+)");
  for (int n = 1; n <= 4; ++n) {
    const std::string& line = lines[static_cast<std::size_t>(n)];
    ASSERT_TRUE(std::regex_match(line, m, job)) << line;
    EXPECT_EQ(std::stoi(m[1]), n);
    EXPECT_GT(std::stol(m[2]), 0) << line;
    EXPECT_GT(std::stol(m[3]), 0) << line;
    EXPECT_GT(std::stoi(m[4]), 1) << line;
  }
  EXPECT_TRUE(std::regex_match(lines[5], std::regex("soak: 4 jobs in [0-9]+ s, 0 with an error; "
                                                    "the program stopped with status 0")))
      << lines[5];
  EXPECT_TRUE(std::regex_match(lines[6], std::regex("heap_growth_kb_per_job=-?[0-9]+ rss_growth_kb_per_job=-?[0-9]+")))
      << lines[6];

  // Four sessions of the program's records, two chips each.
  const auto sessions = sqlite_rows(work / "data" / "kestrane-tq05a" / "sessions8.db",
                                    "SELECT sid, count(*) FROM parcel GROUP BY sid");
  ASSERT_EQ(sessions.size(), 4u);
  for (const auto& s : sessions) EXPECT_EQ(s[1], "2") << s[0];
  EXPECT_EQ(file_text_of(work / "launch.err").find("Sanitizer"), std::string::npos) << file_text_of(work / "launch.err");
}

// Too few jobs for a growth from the third job on: refused before anything starts.
TEST_F(soak_tool, RefusesFewerThanFourJobs) {
  auto tool = soak({"3", "2"}, "soak-three");
  EXPECT_EQ(tool->wait_exit(std::chrono::seconds(60)), 2);
  EXPECT_NE(tool->err().find("JOBS must be at least 4"), std::string::npos) << tool->err();
  EXPECT_EQ(tool->out(), "");
}

}  // namespace

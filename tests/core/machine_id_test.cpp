/*
 * Checks how the program name in argv0 becomes a machine code, which names are then derived from
 * that code, and what form the build texts take. A typical test sets argv0, runs machine_code_init
 * and reads the getters. These work on state kept between calls: the stem, the code, the two
 * overrides and the start time. Some expectations hold only while that state is untouched, so
 * those tests need a process in which no earlier test has set it.
 */
#include "core/machine_id.h"

#include <stdexcept>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <gtest/gtest.h>

#include "core/build_info.h"
#include "support/test_env.h"
#include "support/expect.h"

namespace {

// Runs one init for the given program name and returns the error text, or an empty string on
// success. thrown_what reports a call that did not throw as "<no exception>", which is mapped to
// "" so that tables can write success as an empty failure.
std::string init_failure(const std::string& argv0) {
  machine_set_argv0(argv0);
  const std::string what = thrown_what<std::runtime_error>(machine_code_init);
  return what == "<no exception>" ? "" : what;
}

TEST(MachineIdentity, EveryDesignator) {
  const struct {
    const char* exe;
    int code;
    const char* suffix;
    const char* model;
  } rows[] = {
      {"tq03", 6, "03", "kestrane-tq03"},       {"tq02", 8, "02", "kestrane-tq02"},
      {"tq02m", 9, "02m", "kestrane-tq02m"},    {"tq05", 22, "05", "kestrane-tq05"},
      {"tq05e", 23, "05e", "kestrane-tq05e"},   {"tq05ex", 24, "05ex", "kestrane-tq05ex"},
      {"tq05x", 25, "05x", "kestrane-tq05x"},   {"tq05a", 30, "05a", "kestrane-tq05a"},
      {"tq07", 31, "07", "kestrane-tq07"},
  };
  scoped_env env;
  env.unset("TQANY");
  for (const auto& r : rows) {
    // The tails do not change the model, but they differ in the stem: ".exe" is cut off while
    // "_cpk" stays. For "tq05ex_cpk.exe" machine_exec gives "tq05ex_cpk", yet the code is 24 and
    // the suffix "05ex".
    for (const std::string tail : {"", "_cpk", ".exe", "_cpk.exe"}) {
      const std::string exe = std::string(r.exe) + tail;
      SCOPED_TRACE(exe);
      machine_set_argv0("/opt/x/bin/" + exe);
      // Without ".exe" rfind returns npos, and substr then takes the whole string, so one
      // expression serves all four tails.
      EXPECT_EQ(machine_exec(), exe.substr(0, exe.rfind(".exe")));
      ASSERT_NO_THROW(machine_code_init());
      EXPECT_EQ(machine_code(), r.code);
      EXPECT_EQ(machine_code_s(), r.suffix);
      EXPECT_EQ(machine_model(), r.model);
      EXPECT_EQ(machine_model_s(), std::string("-") + r.exe);
    }
  }
}

// The value of TQANY replaces "tqany" in the stem before the lookup: "tqany_cpk" with "tq03" is
// looked up as tq03 and gives 6. Unset and empty both fall back to code 30. Matching is
// case-sensitive for the stem, the value and the "_cpk" tail.
TEST(MachineIdentity, TqanyTakesTheModelFromTheEnvironment) {
  const struct {
    const char* exe;
    const char* tqany;  // nullptr: unset
    int code;           // 0: fails
    const char* failure;
  } rows[] = {
      {"tqany", nullptr, 30, ""},
      {"tqany", "", 30, ""},
      {"tqany", "tq07", 31, ""},
      {"tqany_cpk", "tq03", 6, ""},
      {"tqany.exe", "tq05ex", 24, ""},
      {"tqany", "tq99", 0, "bad key tq99;"},
      {"tqany", "TQ05", 0, "bad key TQ05;"},
      // Every occurrence is replaced once the stem begins with it.
      {"tqanytqany", "x", 0, "bad key xx;"},
      {"tqany_tqany", "tq", 0, "bad key tq_tq;"},
      // Only a stem that begins with it counts.
      {"my_tqany", "tq05", 0, "bad key my_tqany;"},
      {"Tqany", "tq05", 0, "bad key Tqany;"},
      {"TQ05", nullptr, 0, "bad key TQ05;"},
      {"tq09", nullptr, 0, "bad key tq09;"},
      {"tq05_CPK", nullptr, 0, "bad key tq05_CPK;"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.exe) + " TQANY=" + (r.tqany ? r.tqany : "(unset)"));
    scoped_env env;
    if (r.tqany)
      env.set("TQANY", r.tqany);
    else
      env.unset("TQANY");
    // Start from a known code so a failure can be seen to keep it.
    ASSERT_EQ(init_failure("/bin/tq02m"), "");
    EXPECT_EQ(init_failure(std::string("/somewhere/") + r.exe), r.failure);
    // Rows that fail carry code 0 and so expect 9, the code the tq02m init above has just set.
    EXPECT_EQ(machine_code(), r.code ? r.code : 9);
    // The stem itself is not rewritten.
    EXPECT_EQ(machine_exec(), std::string(r.exe).substr(0, std::string(r.exe).rfind(".exe")));
  }
}

// Needs a process where no init has succeeded yet. Two getters still answer then, with 0 and
// "n/a", while the suffix and model lookups throw.
TEST(MachineIdentity, LookupsBeforeInitFail) {
  EXPECT_EQ(machine_code(), 0);
  EXPECT_EQ(machine_model_norm(), "n/a");
  EXPECT_EQ(thrown_what<std::runtime_error>([&] { machine_code_s(); }), "bad key 0;");
  // The dump is sorted by code and leaves out 110 and 111, which have no model name. Model lookups
  // append it to their error; the suffix lookup does not.
  const std::string dump =
      "6 = kestrane-tq03;\n8 = kestrane-tq02;\n9 = kestrane-tq02m;\n22 = kestrane-tq05;\n"
      "23 = kestrane-tq05e;\n24 = kestrane-tq05ex;\n25 = kestrane-tq05x;\n30 = kestrane-tq05a;\n"
      "31 = kestrane-tq07;\n";
  EXPECT_EQ(model_dump_text(), dump);
  for (auto f : {&machine_model, &machine_model_s}) {
    EXPECT_EQ(thrown_what<std::runtime_error>([&] { f(); }), "bad key 0;\n" + dump);
  }
}

// Agent 5 renames five of the nine models; the others keep their plain name under every agent
// tried.
TEST(MachineIdentity, DisplayNamesPerDistributor) {
  const struct {
    const char* exe;
    const char* plain;
    const char* agent5;
  } rows[] = {
      {"tq03", "kestrane-tq03", "TQ03-X400"},   {"tq02", "kestrane-tq02", "kestrane-tq02"},
      {"tq02m", "kestrane-tq02m", "kestrane-tq02m"}, {"tq05", "kestrane-tq05", "LW-350"},
      {"tq05e", "kestrane-tq05e", "LW-350E"},   {"tq05ex_cpk", "kestrane-tq05ex", "LW-350EX"},
      {"tq05x", "kestrane-tq05x", "LW-350X"},   {"tq05a", "kestrane-tq05a", "kestrane-tq05a"},
      {"tq07", "kestrane-tq07", "kestrane-tq07"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.exe);
    ASSERT_EQ(init_failure(r.exe), "");
    // From the second row on, the override is still 5 when this loop starts, so the plain name
    // also proves that the display name follows the current agent. Agent 0 has no distributor
    // name, but that does not make this lookup fail.
    for (int agent : {0, 6}) {
      machine_agent_code_override(agent);
      EXPECT_EQ(machine_model_norm(), r.plain);
    }
    machine_agent_code_override(5);
    EXPECT_EQ(machine_model_norm(), r.agent5);
  }
}

TEST(MachineIdentity, DistributorNames) {
  // Has to come before the first override, because only until then does the agent code equal the
  // one from the build.
  EXPECT_EQ(machine_agent_code(), build_distributor_code());
  const struct {
    int agent;
    const char* short_name;
    const char* long_name;
  } rows[] = {{5, "vtr", "Vantor Systems"}, {6, "hlv", "Halvaro ..."}, {0, nullptr, nullptr}, {7, nullptr, nullptr}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.agent);
    machine_agent_code_override(r.agent);
    EXPECT_EQ(machine_agent_code(), r.agent);
    // A null short_name marks an agent code without names; both lookups must then throw, for 7
    // with "bad key 7;".
    if (r.short_name) {
      EXPECT_EQ(machine_agent_name_short(), r.short_name);
      EXPECT_EQ(machine_agent_name_long(), r.long_name);
    } else {
      const std::string text = "bad key " + std::to_string(r.agent) + ";";
      for (auto f : {&machine_agent_name_short, &machine_agent_name_long}) {
        EXPECT_EQ(thrown_what<std::runtime_error>([&] { f(); }), text);
      }
    }
  }
}

TEST(MachineIdentity, FixedTextsNamesAndStartTime) {
  for (auto f : {&machine_produced_by, &machine_produced_at, &machine_serial_number, &machine_distributor})
    EXPECT_EQ(f(), "D/C");
  const std::string host = machine_host_name();
  EXPECT_FALSE(host.empty());
  EXPECT_LE(host.size(), 15u);
  EXPECT_FALSE(machine_user_name().empty());

  // Holds only before the first machine_start of the process.
  EXPECT_TRUE(machine_start_time().is_not_a_date_time());
  // The first start time must lie between two readings of the UTC clock, so a start time kept in
  // local time would fail wherever the zone has an offset.
  const auto before = boost::posix_time::microsec_clock::universal_time();
  machine_start();
  const auto first = machine_start_time();
  EXPECT_GE(first, before);
  EXPECT_LE(first, boost::posix_time::microsec_clock::universal_time());
  machine_start();
  // Equality is allowed, since both calls may fall in the same microsecond.
  EXPECT_GE(machine_start_time(), first);
}

TEST(BuildInfo, Forms) {
  EXPECT_EQ(build_revision(), "8.7.4.3");
  EXPECT_EQ(build_date().size(), 10u);
  EXPECT_EQ(build_date()[4], '-');
  EXPECT_EQ(build_time().size(), 8u);
  EXPECT_EQ(build_time()[2], ':');
  const std::string git = build_git_revision();
  const auto comma = git.find(", ");
  // Stops the test here, because the length sum below means nothing when comma is npos.
  ASSERT_NE(comma, std::string::npos);
  // What follows the comma and space must be 40 characters long: with the comma at 6 and a total
  // size of 48, 48 - 6 - 2 = 40.
  EXPECT_EQ(git.size() - comma - 2, 40u);
}

}  // namespace

namespace {

// The code override stands for the models no executable name selects; removing it brings the
// executable's code back.
TEST(MachineIdentity, CodeOverrideForModelsWithoutAnExecutableName) {
  // Sets code 8 beneath the overrides, the value expected again at the end.
  ASSERT_EQ(init_failure("tq02"), "");
  struct row {
    int code;
    const char* display;
  };
  for (const row& r : {row{110, "kestrane-tq01"}, row{111, "kestrane-tq01p"}}) {
    SCOPED_TRACE(r.code);
    machine_code_override(r.code);
    EXPECT_EQ(machine_code(), r.code);
    EXPECT_EQ(machine_model_norm(), r.display);
    // No suffix and no model name: whatever names files fails.
    EXPECT_EQ(thrown_what<std::runtime_error>([] { machine_code_s(); }), "bad key " + std::to_string(r.code) + ";");
    // Only the throw is checked here, not its text.
    EXPECT_NE(thrown_what<std::runtime_error>([] { machine_model(); }), "<no exception>");
  }
  // Passing -1 clears the override. The code from init was kept meanwhile, so 8 and "02" return
  // without another init.
  machine_code_override(-1);
  EXPECT_EQ(machine_code(), 8);
  EXPECT_EQ(machine_code_s(), "02");
}

}  // namespace

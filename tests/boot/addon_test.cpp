// The add-on process through its stand-in: the command as configured, no shell and no inherited
// descriptor, the record of its id, the stop, the left-over add-on of an earlier start, and the
// failures shown as boxes or raised.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <json/reader.h>
#include <json/value.h>

#include "boot/addon.h"
#include "config/config.h"
#include "core/message_box.h"
#include "support/expect.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace fs = boost::filesystem;
namespace bip = boost::interprocess;

namespace {

struct box {
  std::string title, text;
};

struct addon_fixture : ::testing::Test {
  addon_fixture() {
    // The process id in the name keeps test programs running at the same time from sharing a
    // record. Ids are used again over time, so an old object of that name is removed first.
    record = "kestrane-addon-test-" + std::to_string(::getpid());
    bip::shared_memory_object::remove(record.c_str());
    addon_set_record_name(record);
    home.env().set("KESTRANE_ADDON_SIM_REPORT", report_path().string());
    home.env().unset("KESTRANE_ADDON_SIM_EXIT");
    machine_conf.addon_exe = ADDON_SIM_PROGRAM;
    machine_conf.addon_dir = home.root().string();
    machine_conf.addon_args = {"-x", "1"};
    message_box_set_presenter([this](const std::string& title, const std::string& text) {
      boxes.push_back({title, text});
    });
  }
  ~addon_fixture() override {
    // The stop comes first because it needs the record and may still show a box, which the
    // presenter stores in this object. The presenter is then dropped, since it holds a pointer to
    // the fixture.
    qubel_stop_addon();
    message_box_set_presenter({});
    bip::shared_memory_object::remove(record.c_str());
  }

  fs::path report_path() const { return home.root() / "addon-report.json"; }

  // The stand-in's report once it has written it (its pid, arguments and descriptors).
  Json::Value report() {
    Json::Value out;
    EXPECT_TRUE(eventually([&] { return fs::exists(report_path()); })) << "the stand-in wrote no report";
    std::ifstream in(report_path().string());
    Json::CharReaderBuilder builder;
    std::string errors;
    EXPECT_TRUE(Json::parseFromStream(builder, in, &out, &errors)) << errors;
    return out;
  }
  // Call this before a second start in the same test; otherwise report() finds the old file at
  // once and returns the earlier pid.
  void forget_report() { fs::remove(report_path()); }

  // The recorded id; nothing recorded when the shared memory does not exist.
  int32_t recorded() const {
    // Opening without creating throws when the record is missing, so a test that reads it also
    // proves that it exists.
    bip::shared_memory_object shm(bip::open_only, record.c_str(), bip::read_only);
    bip::mapped_region region(shm, bip::read_only);
    return *static_cast<const int32_t*>(region.get_address());
  }
  void record_id(int32_t id) const {
    bip::shared_memory_object shm(bip::open_or_create, record.c_str(), bip::read_write);
    // A newly created object has size 0 and cannot be mapped until it is given a length.
    shm.truncate(1000);
    bip::mapped_region region(shm, bip::read_write);
    *static_cast<int32_t*>(region.get_address()) = id;
  }

  // A stand-in the test starts itself, as a program that ended without stopping its add-on
  // would have left it.
  child_process left_over(const std::string& program) {
    // The left-over process writes to a report file of its own, so report() still speaks only for
    // the add-on started by the code under test.
    return child_process({program}, {{"KESTRANE_ADDON_SIM_REPORT", (home.root() / "left-over.json").string()}},
                         home.root() / "left-over");
  }

  test_home home;
  std::string record;
  std::vector<box> boxes;
};

std::vector<std::string> strings_of(const Json::Value& list) {
  std::vector<std::string> out;
  for (const auto& v : list) out.push_back(v.asString());
  return out;
}

// Checks one full cycle of start, stop, second stop and new start, with a socket open that a
// careless start would pass on to the add-on.
TEST_F(addon_fixture, TheCommandArrivesUnchangedWithOnlyTheStandardStreamsAndTheIdIsRecorded) {
  // A listening socket of this program, inheritable (no close-on-exec), as the API's would be.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at 0, so the system picks a free one and the test cannot collide with
  // another listener.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);

  // A shell would change each of these except -x: it would split "a b", expand * and $HOME, run ls
  // as a second command and drop the empty argument.
  const std::vector<std::string> args{"-x", "a b", "*", "$HOME", "; ls", ""};
  machine_conf.addon_args = args;
  log_capture log;
  qubel_start_addon();
  const Json::Value started = report();
  ::close(listener);

  EXPECT_EQ(strings_of(started["args"]), args);
  std::vector<int> fds;
  for (const auto& fd : started["fds"]) fds.push_back(fd.asInt());
  // The listener is still open while the report is made, so it would appear here as a further
  // number if it had been inherited.
  EXPECT_EQ(fds, (std::vector<int>{0, 1, 2}));
  const int32_t pid = started["pid"].asInt();
  EXPECT_EQ(recorded(), pid);
  EXPECT_TRUE(process_alive(pid));

  // One debug line per element of the command, in order.
  std::vector<std::string> lines;
  // Keeps the debug lines of the command. Skipping 3 of the 4 characters found leaves the last
  // dash in place, so the argument -x is collected as "--x", as in the expected list.
  for (const auto& r : log.records())
    if (r.severity == 1 && r.message.find(" - -") != std::string::npos)
      lines.push_back(r.message.substr(r.message.find(" - -") + 3));
  std::vector<std::string> expected{std::string("-") + ADDON_SIM_PROGRAM};
  for (const auto& a : args) expected.push_back("-" + a);
  EXPECT_EQ(lines, expected);

  qubel_stop_addon();
  // The process must be gone by the time the stop returns; there is no waiting here.
  EXPECT_FALSE(process_alive(pid));
  EXPECT_EQ(recorded(), 0);
  // A second stop only clears the record again.
  qubel_stop_addon();
  EXPECT_EQ(recorded(), 0);
  EXPECT_TRUE(boxes.empty());

  // And it starts again in the same process.
  forget_report();
  qubel_start_addon();
  const int32_t again = report()["pid"].asInt();
  EXPECT_NE(again, pid);
  EXPECT_EQ(recorded(), again);
  qubel_stop_addon();
  EXPECT_FALSE(process_alive(again));
  EXPECT_TRUE(boxes.empty());
}

TEST_F(addon_fixture, AnAddOnThatEndedByItselfIsNotKilledAndTheRecordIsCleared) {
  home.env().set("KESTRANE_ADDON_SIM_EXIT", "1");
  qubel_start_addon();
  const int32_t pid = report()["pid"].asInt();
  EXPECT_EQ(recorded(), pid);
  // Waits until the add-on has ended by itself; a stop made earlier would be an ordinary one and
  // would not test this case.
  ASSERT_TRUE(eventually([&] { return !process_alive(pid); }));
  qubel_stop_addon();
  EXPECT_EQ(recorded(), 0);
  EXPECT_TRUE(boxes.empty());
}

TEST_F(addon_fixture, ALeftOverAddOnIsKilledBeforeTheNewOneStarts) {
  child_process old = left_over(ADDON_SIM_PROGRAM);
  ASSERT_TRUE(eventually([&] { return fs::exists(home.root() / "left-over.json"); }));
  record_id(old.pid());

  qubel_start_addon();
  // Ended by SIGKILL: no exit code of its own can be imposed.
  EXPECT_EQ(old.wait_exit(std::chrono::seconds(10)), 128 + SIGKILL);
  const int32_t pid = report()["pid"].asInt();
  EXPECT_NE(pid, old.pid());
  EXPECT_EQ(recorded(), pid);
  EXPECT_TRUE(boxes.empty());
}

// The copy has the same content under another path, so the start must tell programs apart by where
// they lie. This keeps an id that the system has since given to another program from getting that
// program killed.
TEST_F(addon_fixture, ARecordedIdOfAnotherProgramIsLeftRunning) {
  const fs::path copy = home.root() / "another-program";
  fs::copy_file(ADDON_SIM_PROGRAM, copy);
  fs::permissions(copy, fs::owner_all);
  child_process other = left_over(copy.string());
  ASSERT_TRUE(eventually([&] { return fs::exists(home.root() / "left-over.json"); }));
  record_id(other.pid());

  qubel_start_addon();
  const int32_t pid = report()["pid"].asInt();
  EXPECT_TRUE(other.running());
  EXPECT_NE(pid, other.pid());
  EXPECT_EQ(recorded(), pid);
  EXPECT_TRUE(boxes.empty());
}

TEST_F(addon_fixture, ARecordedIdNamingNoProcessShowsABoxKillsNothingAndTheAddOnStarts) {
  int64_t pid_max = 4194304;
  // The preset value stays in place if the file cannot be opened. Process ids stay below this
  // limit, so the limit plus one names no process.
  std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
  for (const int32_t id : {static_cast<int32_t>(pid_max + 1), int32_t{-1}}) {
    SCOPED_TRACE(id);
    boxes.clear();
    forget_report();
    record_id(id);
    log_capture log;
    qubel_start_addon();
    const int32_t pid = report()["pid"].asInt();
    EXPECT_EQ(recorded(), pid);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "std exception");
    EXPECT_EQ(boxes[0].text.rfind("Exception: OpenProcess() failed", 0), 0u) << boxes[0].text;
    EXPECT_TRUE(boxes[0].text.ends_with(" while trying to kill: " + std::to_string(id))) << boxes[0].text;
    EXPECT_TRUE(log.contains("qubel_start_addon:OpenProcess() failed"));
    // The next round overwrites the record, so this add-on has to be stopped while its id is still
    // there.
    qubel_stop_addon();
  }
  // This program is still here: a -1 never reached kill, where it names every process.
  EXPECT_TRUE(process_alive(::getpid()));
}

TEST_F(addon_fixture, AnAddOnThatCannotStartRaisesWithTheCommandAndRecordsNothing) {
  const std::string missing = (home.root() / "no-such-addon").string();
  machine_conf.addon_exe = missing;
  // Creates the record with no add-on in it, so that recorded() can open it after the failed start
  // and nothing is looked up as a left-over.
  record_id(0);
  log_capture log;
  const raised r = catch_botex([] { qubel_start_addon(); });
  ASSERT_TRUE(r.thrown);
  EXPECT_EQ(r.code, BE_GENERIC);
  // The error text ends with the program and its arguments, each after "; ". The -x and 1 come
  // from the fixture's configuration.
  const std::string tail = "; " + missing + "; -x; 1";
  ASSERT_GT(r.info.size(), tail.size());
  EXPECT_TRUE(r.info.ends_with(tail)) << r.info;
  // What remains is the system's own message, whose wording is not fixed here; the test only asks
  // that the same text was logged after "child:".
  const std::string message = r.info.substr(0, r.info.size() - tail.size());
  EXPECT_TRUE(log.contains("child:" + message)) << message;
  EXPECT_EQ(recorded(), 0);
}

// Without the record the stop cannot know which process to end, so it reports this in a box and in
// the log, and returns without throwing.
TEST_F(addon_fixture, AStopWithoutTheSharedMemoryShowsABox) {
  bip::shared_memory_object::remove(record.c_str());
  log_capture log;
  qubel_stop_addon();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "process exception");
  EXPECT_EQ(boxes[0].text, "Exception: shm not found?");
  EXPECT_TRUE(log.contains("shm not found?"));
}

}  // namespace

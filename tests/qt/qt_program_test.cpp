// The main program's own pieces in process: the single-instance lock, where the QML file is
// looked up, the Qt log's lines, the engine's reload and the application's fatal end.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QGuiApplication>
#include <QMessageLogger>
#include <QProcessEnvironment>
#include <QQmlContext>
#include <QWindow>

#include <boost/filesystem/operations.hpp>

#include "enhanced_application.h"
#include "qml_root.h"
#include "qt_log.h"
#include "single_instance.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace fs = boost::filesystem;

namespace {

std::string file_text(const fs::path& file) {
  std::ifstream in(file.string(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Lines come without their newline, and a file that cannot be opened gives an empty list, so
// callers check the count before they index.
std::vector<std::string> file_lines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file.string());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The check's result in a process of its own (a lock is per process).
int check_in_child() {
  const pid_t pid = ::fork();
  // _exit skips the exit handlers and stdio buffers the child copied from the test process, so no
  // test output is written twice. The check's result travels as the exit status.
  if (pid == 0) ::_exit(single_instance_check());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // -1 stands for a child ended by a signal; an exit status is 0 to 255, so the two cannot be
  // confused.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A child that takes the lock, says so through a pipe and holds it until killed.
pid_t lock_holder() {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const char result = static_cast<char>(single_instance_check());
    [[maybe_unused]] auto n = ::write(ready[1], &result, 1);
    // The child must not return into the test's code, and pause comes back after a handled signal,
    // hence the loop.
    for (;;) ::pause();
  }
  // Starts as a value that is not success, so a read that delivers nothing fails the expectation
  // below.
  char result = -1;
  // Blocks until the child has written, which it does after its check; once this returns, the lock
  // has already been tried and the caller needs no wait.
  [[maybe_unused]] auto n = ::read(ready[0], &result, 1);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_EQ(result, 0);
  return pid;
}

// SIGKILL cannot be caught, so the holder gets no chance to clean up. Waiting for it makes sure
// the process is gone before the next check runs.
void end_holder(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// An application on the offscreen platform, as the program runs headless.
struct offscreen_app {
  offscreen_app() {
    // Both variables must be set before the application is constructed, because the platform
    // plugin is chosen in its constructor.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_BACKEND", "software");
    app = std::make_unique<EnhancedApplication>(argc, argv);
  }
  // Qt keeps a reference to argc and the argv pointer for the application's whole life. They are
  // members declared before app, so they are destroyed after it.
  int argc = 1;
  char name[8] = "tq05a";
  char* argv[2] = {name, nullptr};
  std::unique_ptr<EnhancedApplication> app;
};

}  // namespace

TEST(SingleInstance, ReasonsFollowTheLockAndItsFolder) {
  test_home home;
  const fs::path tmp = home.root() / "tmp";
  // Free: this process takes it; another process is then refused.
  EXPECT_EQ(check_in_child(), 0);
  const pid_t holder = lock_holder();
  // 2 is the answer while another process holds the lock; 3 and 4 in the table below are for a
  // lock that cannot be made at all.
  EXPECT_EQ(check_in_child(), 2);
  // The lock goes with its holder, however it ends.
  end_holder(holder);
  EXPECT_EQ(check_in_child(), 0);

  struct folder_case {
    const char* label;
    void (*prepare)(scoped_env&, const fs::path& tmp);
    int reason;
  };
  const folder_case cases[] = {
      {"the lock file is a folder",
       [](scoped_env&, const fs::path& tmp) {
         fs::remove(tmp / "any.lock");
         // The folder stays for the next case, which does not meet it: that case points TMPDIR at
         // a path that is never created.
         fs::create_directory(tmp / "any.lock");
       },
       3},
      {"no temporary folder", [](scoped_env& env, const fs::path& tmp) { env.set("TMPDIR", (tmp / "none").string()); },
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    scoped_env env;
    // Runs in this process before the fork, so the child inherits both the changed folder and the
    // changed environment.
    c.prepare(env, tmp);
    EXPECT_EQ(check_in_child(), c.reason);
  }
}

TEST(QmlRoot, RootComesFromTheProgramFolderOrTheEnvironment) {
  test_home home;
  // Results are compared as plain text below, so symbolic links in the test folder's path are
  // resolved first.
  const QString base = QString::fromStdString(fs::canonical(home.root()).string());
  QDir().mkpath(base + "/build/bin");
  // The folder is made without a main.qml, so "home only" is located there yet reported as not
  // present.
  QDir().mkpath(base + "/home/ui");
  QDir().mkpath(base + "/qt/ui/main.qml");  // a folder counts as present
  const QString app_dir = base + "/build/bin";

  struct root_case {
    const char* label;
    std::vector<std::pair<QString, QString>> vars;
    QString qml;
    bool present;
  };
  const root_case cases[] = {
      {"neither", {}, base + "/build/ui/main.qml", false},
      {"home only", {{"QUBEL_HOME_PATH", base + "/home"}}, base + "/home/ui/main.qml", false},
      {"both: the Qt path wins",
       {{"QUBEL_HOME_PATH", base + "/home"}, {"QUBEL_QT_PATH", base + "/qt"}},
       base + "/qt/ui/main.qml",
       true},
      {"Qt path empty", {{"QUBEL_QT_PATH", ""}}, "/ui/main.qml", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A default QProcessEnvironment is empty rather than a copy of the process's own, so variables
    // set on the machine cannot change a case.
    QProcessEnvironment env;
    for (const auto& [name, value] : c.vars) env.insert(name, value);
    const qml_location where = qml_locate(app_dir, env);
    // The parent of the program folder, whatever the variables say: they move the QML path and
    // leave this one alone.
    EXPECT_EQ(where.relative, base + "/build");
    EXPECT_EQ(where.qml, c.qml);
    EXPECT_EQ(qml_present(where), c.present);
  }

  QProcessEnvironment env;
  env.insert("QUBEL_QT_PATH", "/nonexistent");
  const qml_location where = qml_locate(app_dir, env);
  // The home variable is not set here, yet it keeps its line in the text, with nothing after the
  // tab.
  EXPECT_EQ(qml_missing_text(where, env),
            "RELATIVE:\t" + base + "/build\nQUBEL_QT_PATH:\t/nonexistent\nQUBEL_HOME_PATH:\t\nQML:\t/nonexistent/ui/main.qml");
}

TEST(QtLog, LinesCarryTimeLevelSourceCategoryAndText) {
  test_home home;
  const fs::path file = home.root() / "qt.log";
  ASSERT_EQ(qt_log_open(QString::fromStdString(file.string())), 0);
  qInstallMessageHandler(qt_log_message_handler);
  QMessageLogger bare(nullptr, 0, nullptr);
  // The stream hands over its message when the temporary dies at the end of the statement. A plain
  // C string is streamed without quotes, so the expected text has none.
  bare.info() << "*Path*";
  // The percent sign comes in through an argument and must reach the file unchanged; text used as
  // a format a second time could lose it.
  QMessageLogger(nullptr, 0, nullptr).info("%s", "100% info");
  QMessageLogger("/src/a/where.cpp", 42, nullptr, "machine").debug("d");
  QMessageLogger(nullptr, 0, nullptr).warning("w");
  QMessageLogger(nullptr, 0, nullptr).critical("c");
  // A message of several lines is one line of the log, as in the program log.
  QMessageLogger(nullptr, 0, nullptr).critical("ex: %s.", "lua: error: [string]:1: a\nb");
  // The handler is removed before the log closes, so later Qt messages go to Qt's default handler
  // again.
  qInstallMessageHandler(nullptr);
  qt_log_close();

  const auto lines = file_lines(file);
  ASSERT_EQ(lines.size(), 6u) << file_text(file);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(^\d\d:\d\d:\d\d\.\d{3} Info, , 0, default -> \*Path\*$)")))
      << lines[0];
  // The prefix "HH:MM:SS.mmm " is 8 + 1 + 3 + 1 = 13 characters; the first line's pattern has
  // checked its form, so the rest compare what follows.
  EXPECT_EQ(lines[1].substr(13), "Info, , 0, default -> 100% info");
  // The source folder is dropped: /src/a/where.cpp is logged as where.cpp.
  EXPECT_EQ(lines[2].substr(13), "Debug, where.cpp, 42, machine -> d");
  EXPECT_EQ(lines[3].substr(13), "Warning, , 0, default -> w");
  EXPECT_EQ(lines[4].substr(13), "Critical, , 0, default -> c");
  // The line break inside the message is written as a backslash and an n, which keeps the count at
  // six lines.
  EXPECT_EQ(lines[5].substr(13), "Critical, , 0, default -> ex: lua: error: [string]:1: a\\nb.");
}

TEST(QtLog, WithoutADeviceNothingIsWrittenAndNothingFails) {
  test_home home;
  // A folder where the file should be: the open fails with Qt's open error.
  const fs::path folder = home.root() / "taken.log";
  fs::create_directory(folder);
  EXPECT_EQ(qt_log_open(QString::fromStdString(folder.string())), 5);
  // The handler is called directly, once after a failed open and once after a close; in both
  // states it has to drop the message without failing.
  qt_log_message_handler(QtInfoMsg, QMessageLogContext(), "dropped");
  qt_log_close();
  qt_log_message_handler(QtWarningMsg, QMessageLogContext(), "dropped too");
  EXPECT_TRUE(fs::is_directory(folder));
}

TEST(QtLog, ManyThreadsLeaveOnlyWholeLines) {
  test_home home;
  const fs::path file = home.root() / "qt.log";
  ASSERT_EQ(qt_log_open(QString::fromStdString(file.string())), 0);
  const std::string payload(200, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop changes it while threads start; payload can be shared by
    // reference since it outlives the joins.
    threads.emplace_back([t, &payload] {
      for (int i = 0; i < 200; ++i)
        qt_log_message_handler(QtInfoMsg, QMessageLogContext(nullptr, 0, nullptr, "default"),
                               QString::fromStdString("t" + std::to_string(t) + " " + payload));
    });
  }
  for (auto& thread : threads) thread.join();
  qt_log_close();

  const auto lines = file_lines(file);
  EXPECT_EQ(lines.size(), 8u * 200u);
  // Mixed pieces of two messages would break the exact run of 200 x or the single thread number,
  // and a lost line would break the count of 8 * 200 = 1600. The order of lines is left open.
  const std::regex whole(R"(^\d\d:\d\d:\d\d\.\d{3} Info, , 0, default -> t[0-7] x{200}$)");
  for (const auto& line : lines) ASSERT_TRUE(std::regex_match(line, whole)) << line;
}

TEST(QmlEngine, DeepLoadTwiceLeavesOneWindow) {
  test_home home;
  // Declared before the engine, so the engine and its window are destroyed while the application
  // still exists.
  offscreen_app app;
  const fs::path qml = home.root() / "main.qml";
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // loaded.
  std::ofstream(qml.string()) << "import QtQuick 2.15\nimport QtQuick.Window 2.15\nWindow { width: 64; height: 48 }\n";
  EnhancedQmlApplicationEngine engine;
  const QString path = QString::fromStdString(qml.string());
  engine.deep_load(path);
  engine.deep_load(QUrl::fromLocalFile(path));
  // Objects given to deleteLater go when their DeferredDelete event is delivered. No event loop
  // runs here, so those events are sent by hand before the windows are counted.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(engine.rootObjects().size(), 1);
  EXPECT_EQ(QGuiApplication::topLevelWindows().size(), 1);
  EXPECT_TRUE(engine.property("foo").toBool());
  engine.ppp();
}

namespace {

class throwing_object : public QObject {
 public:
  // sendEvent calls this synchronously through the application's notify, so the exception surfaces
  // on the sender's stack, inside the application object.
  bool event(QEvent*) override { throw std::runtime_error("boom"); }
};

}  // namespace

TEST(EnhancedApplicationDeathTest, ExceptionFromAHandlerEndsTheProcessAfterTheQtLog) {
  // Forked, not run again: the child writes to this test's own folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  test_home home;
  const fs::path file = home.root() / "qt.log";
  // The statement runs in the forked child, so this process never has an application or an open
  // log. The log file carries the evidence back.
  EXPECT_DEATH(
      {
        offscreen_app app;
        qt_log_open(QString::fromStdString(file.string()));
        qInstallMessageHandler(qt_log_message_handler);
        throwing_object object;
        QEvent event(QEvent::User);
        QCoreApplication::sendEvent(&object, &event);
      },
      "");
  const auto lines = file_lines(file);
  ASSERT_FALSE(lines.empty());
  // The fatal line has to be the last one: nothing may be logged after it.
  EXPECT_TRUE(std::regex_match(lines.back(), std::regex(R"(^.* Fatal, .* -> fatal: boom$)"))) << lines.back();
}

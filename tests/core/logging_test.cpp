#include "core/logging.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "core/debug.h"
#include "core/logging_internal.h"
#include "core/paths.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/test_env.h"

namespace fs = boost::filesystem;
using boost::filesystem::path;

void log_from_odd_file();

namespace {

std::vector<path> log_files() {
  std::vector<path> out;
  for (const auto& e : fs::directory_iterator(path_output() / "logs")) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

std::string read(const path& p) {
  std::ifstream in(p.string());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> lines_of(const path& p) {
  std::vector<std::string> out;
  std::istringstream in(read(p));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

struct logging_test : ::testing::Test {
  test_home home;
  void SetUp() override { paths_setup(); }
  void TearDown() override { log_uninit(); }
};

TEST_F(logging_test, FileNameAndRecordFormat) {
  log_init();
  const int line = __LINE__ + 1;
  BOT_LOG(info) << "hello " << 42;
  BOT_LOG(error) << "with trailing newline\n";

  auto files = log_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0].filename().string(), std::regex(R"(file_\d{8}_\d{6}\.log)")))
      << files[0];
  auto lines = lines_of(files[0]);
  ASSERT_EQ(lines.size(), 2u);
  const std::string stamp = R"(\d{4}-[A-Z][a-z]{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6})";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(stamp + R"(: <info> - "logging_test\.cpp":)" +
                                                    std::to_string(line) + " - hello 42")))
      << lines[0];
  // A final line feed is written escaped as any other: the record stays one line.
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(stamp + R"(: <error> - .* - with trailing newline\\n)"))) << lines[1];
}

// A record's time reads as the date library's own output of it, which the records had before
// the time was written directly: the fraction only when it is not zero, every month's name.
TEST(LogStamp, ReadsAsTheDateLibraryWritesIt) {
  using namespace boost::posix_time;
  using boost::gregorian::date;
  const ptime times[] = {
      ptime(date(2026, 12, 25), hours(22) + minutes(30) + seconds(1) + microseconds(123456)),
      ptime(date(2026, 1, 5), hours(0) + minutes(0) + seconds(0)),
      ptime(date(2027, 2, 28), hours(23) + minutes(59) + seconds(59) + microseconds(999999)),
      ptime(date(2026, 7, 9), hours(7) + minutes(5) + seconds(3) + microseconds(1)),
      ptime(date(1999, 9, 30), hours(12) + microseconds(500000)),
  };
  for (const ptime& t : times) {
    std::ostringstream streamed;
    streamed << t;
    EXPECT_EQ(klog::stamp_text(t), streamed.str());
    EXPECT_EQ(klog::stamp_text(t), to_simple_string(t));
  }
  for (int month = 1; month <= 12; ++month) {
    const ptime t(date(2026, month, 1), hours(1));
    EXPECT_EQ(klog::stamp_text(t), to_simple_string(t)) << month;
  }
  EXPECT_EQ(klog::stamp_text(ptime()), to_simple_string(ptime()));
}

// Every record is one line: its line breaks and other control characters but tab are written
// escaped, in the file as in memory, and its backslashes doubled, a quote's escapes' too.
TEST_F(logging_test, EveryRecordIsOneLine) {
  const struct {
    const char* label;
    std::string message;
    std::string written;
  } cases[] = {
      {"a line break", "a\nb", "a\\nb"},
      {"other control characters", std::string("a\r\nb\x01\x7f\0c", 8), "a\\r\\nb\\x01\\x7f\\x00c"},
      {"a tab stays", "a\tb", "a\tb"},
      {"a final line break too", "a\nb\n", "a\\nb\\n"},
      {"a written backslash and n", "a\\nb", "a\\\\nb"},
      {"a quote's escapes, as text of the message", "got " + log_quote_text("x\ny"), "got x\\\\ny"},
      {"the program's own lines", [] {
         std::ostringstream os;
         os << log_quote_lines("{\n\t\"a\" : \"b\\nc\"\n}\n");
         return os.str();
       }(),
       "{\\n\t\"a\" : \"b\\\\nc\"\\n}\\n"},
  };
  log_init();
  log_capture capture;
  for (const auto& c : cases) BOT_LOG(info) << c.message;

  const auto files = log_files();
  ASSERT_EQ(files.size(), 1u);
  const auto lines = lines_of(files[0]);
  const auto messages = capture.messages();
  ASSERT_EQ(lines.size(), std::size(cases)) << read(files[0]);
  ASSERT_EQ(messages.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].label);
    const std::string tail = " - " + cases[i].written;
    EXPECT_TRUE(boost::algorithm::ends_with(lines[i], tail)) << lines[i];
    EXPECT_TRUE(boost::algorithm::ends_with(messages[i], tail)) << messages[i];
  }
}

namespace {

// A record's one line read back: "\\", "\n", "\r" and "\xHH" are its only escapes; anything
// else after a backslash, or a control character but tab, is no record's form.
std::optional<std::string> one_line_decoded(const std::string& line) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t at = 0; at < line.size(); ++at) {
    const auto b = static_cast<unsigned char>(line[at]);
    if ((b < 0x20 && b != '\t') || b == 0x7f) return std::nullopt;
    if (b != '\\') {
      out += line[at];
      continue;
    }
    if (++at == line.size()) return std::nullopt;
    switch (line[at]) {
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 'x': {
        if (at + 2 >= line.size()) return std::nullopt;
        const int high = hex(line[at + 1]), low = hex(line[at + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        at += 2;
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

}  // namespace

// A record's line reads back as its message, and two messages that differ give lines that
// differ: a line break and a written backslash and "n" are not the same record.
TEST(LogOneLine, EveryFormReadsBackAsItsMessageAndDiffersWhereTheMessageDoes) {
  const std::string smile = "\xf0\x9f\x98\x80", e_acute = "\xc3\xa9";
  const struct {
    const char* label;
    std::string message;
    std::string written;
  } cases[] = {
      {"a line break", "a\nb", "a\\nb"},
      {"a backslash and n", "a\\nb", "a\\\\nb"},
      {"a backslash and a line break", "a\\\nb", "a\\\\\\nb"},
      {"a carriage return", "a\rb", "a\\rb"},
      {"a backslash and r", "a\\rb", "a\\\\rb"},
      {"an escape's text", "a\\x0ab", "a\\\\x0ab"},
      {"the byte that escape names", "\x0a", "\\n"},
      {"a path", "C:\\new\\table", "C:\\\\new\\\\table"},
      {"two backslashes", "\\\\", "\\\\\\\\"},
      {"a final backslash", "end\\", "end\\\\"},
      {"a tab stays", "a\tb", "a\tb"},
      {"UTF-8 stays whole", "caf" + e_acute + " " + smile, "caf" + e_acute + " " + smile},
      {"other control characters", std::string("\x01\x1b[0m\x7f\0.", 8), "\\x01\\x1b[0m\\x7f\\x00."},
      {"a byte that is no UTF-8", "\xff\x80", "\xff\x80"},
      {"plain", "plain text", "plain text"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string line = klog::one_line(c.message);
    EXPECT_EQ(line, c.written);
    EXPECT_EQ(one_line_decoded(line), std::optional<std::string>(c.message));
  }
  for (const auto& a : cases)
    for (const auto& b : cases)
      if (a.message != b.message)
        EXPECT_NE(klog::one_line(a.message), klog::one_line(b.message)) << a.label << " | " << b.label;
}

// With no sink of the program's, the logging library's own console sink writes the record: one
// line there too.
TEST(LogConsoleDeathTest, ARecordIsOneLineOnTheConsole) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        log_uninit();
        // The library writes to standard output; the death test reads standard error.
        ::dup2(2, 1);
        BOT_LOG(info) << "console a\nb";
        std::fflush(nullptr);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "- console a\\\\nb");
}

TEST_F(logging_test, FilterDropsLowerSeveritiesUnformed) {
  log_init();
  log_set_filter(3);
  int evaluated = 0;
  auto touch = [&](const char* s) {
    ++evaluated;
    return s;
  };
  BOT_LOG(trace) << touch("m-trace");
  BOT_LOG(debug) << touch("m-debug");
  BOT_LOG(info) << touch("m-info");
  BOT_LOG(warning) << touch("m-warning");
  BOT_LOG(error) << touch("m-error");
  BOT_LOG(fatal) << touch("m-fatal");
  EXPECT_EQ(evaluated, 3);
  {
    scope_tracer t("quiet");
    scope_stopwatch w("quiet too");
  }
  auto files = log_files();
  ASSERT_EQ(files.size(), 1u);
  const std::string text = read(files[0]);
  for (const char* gone : {"m-trace", "m-debug", "m-info", "quiet"}) EXPECT_EQ(text.find(gone), std::string::npos);
  EXPECT_NE(text.find("<warning> - \"logging_test.cpp\""), std::string::npos);
  EXPECT_NE(text.find("<error> - "), std::string::npos);
  EXPECT_NE(text.find("<fatal> - "), std::string::npos);
  EXPECT_EQ(lines_of(files[0]).size(), 3u);

  log_set_filter(0);
  BOT_LOG(trace) << "m-trace-again";
  EXPECT_NE(read(files[0]).find("<trace> - \"logging_test.cpp\""), std::string::npos);
}

TEST_F(logging_test, SecondStartNeverTruncatesTheFirstFile) {
  log_init();
  BOT_LOG(warning) << "first run";
  log_init();
  BOT_LOG(warning) << "second run";
  log_uninit();
  auto files = log_files();
  ASSERT_EQ(files.size(), 2u);
  const std::string a = files[0].stem().string(), b = files[1].stem().string();
  // Same second: the later one carries a suffix; else the names differ by their time.
  if (b.rfind(a, 0) == 0) {
    EXPECT_EQ(b, a + "_1");
  }
  EXPECT_NE(read(files[0]).find("first run"), std::string::npos);
  EXPECT_EQ(read(files[0]).find("second run"), std::string::npos);
  EXPECT_NE(read(files[1]).find("second run"), std::string::npos);
}

TEST_F(logging_test, TakenNameGetsASuffix) {
  // Files of an earlier start in this second (and the next, in case the clock ticks).
  const std::time_t now = std::time(nullptr);
  std::vector<path> taken;
  std::set<std::string> taken_stamps;
  for (std::time_t t : {now, now + 1}) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "file_%Y%m%d_%H%M%S", &tm);
    taken_stamps.insert(stamp);
    for (const char* tail : {".log", "_1.log"}) {
      taken.push_back(path_output() / "logs" / (std::string(stamp) + tail));
      std::ofstream(taken.back().string()) << "earlier\n";
    }
  }
  // Nothing kept free, so that the earlier files stay on a disk short of space too.
  log_init({16ull << 20, 128ull << 20, 0});
  BOT_LOG(info) << "mine";
  log_uninit();
  for (const path& p : taken) EXPECT_EQ(read(p), "earlier\n") << p;
  auto files = log_files();
  ASSERT_EQ(files.size(), taken.size() + 1);
  int mine = 0;
  for (const path& p : files) {
    if (read(p).find("mine") == std::string::npos) continue;
    ++mine;
    std::smatch m;
    const std::string name = p.filename().string();
    ASSERT_TRUE(std::regex_match(name, m, std::regex(R"((file_\d{8}_\d{6})(_\d+)?\.log)"))) << name;
    // Only a stalled machine reaches a later second, whose name is still free.
    EXPECT_EQ(m[2].str(), taken_stamps.count(m[1].str()) ? "_2" : "") << name;
  }
  EXPECT_EQ(mine, 1);
}

TEST_F(logging_test, RecordsAfterUninitGoNowhere) {
  log_init();
  BOT_LOG(info) << "kept";
  log_uninit();
  BOT_LOG(info) << "lost";
  auto files = log_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(read(files[0]).find("kept"), std::string::npos);
  EXPECT_EQ(read(files[0]).find("lost"), std::string::npos);
}

// The files' names in the order they were begun: by their second, then by their number.
std::vector<path> log_files_in_order() {
  std::vector<std::pair<std::pair<std::string, int>, path>> named;
  for (const path& p : log_files()) {
    std::smatch m;
    const std::string name = p.filename().string();
    EXPECT_TRUE(std::regex_match(name, m, std::regex(R"((file_\d{8}_\d{6})(?:_(\d+))?\.log)"))) << name;
    named.push_back({{m[1].str(), m[2].matched ? std::stoi(m[2].str()) : 0}, p});
  }
  std::sort(named.begin(), named.end());
  std::vector<path> out;
  for (auto& [key, p] : named) out.push_back(p);
  return out;
}

TEST_F(logging_test, FilesTurnAtTheirSizeAndTheOldestGoOnceTheFolderIsFull) {
  struct limit_case {
    const char* label;
    log_file_limits limits;
    std::size_t files;
  };
  // Records of about 100 bytes: 40 to a file, four files to the folder. Kept free: more than any
  // disk has, which takes none of this start's own files: the folder's size bounds them alike.
  const limit_case cases[] = {
      {"folder size", {4096, 16384, 0}, 4},
      {"free space", {4096, 16384, std::uintmax_t(1) << 60}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(path_output() / "logs");
    fs::create_directories(path_output() / "logs");
    log_init(c.limits);
    const int records = 1000;
    for (int i = 0; i < records; ++i) BOT_LOG(info) << "record " << std::setw(5) << i << ' ' << std::string(40, 'x');
    log_uninit();

    const std::vector<path> files = log_files_in_order();
    ASSERT_FALSE(files.empty());
    EXPECT_EQ(files.size(), c.files);
    std::uintmax_t folder = 0;
    std::vector<int> kept;
    for (const path& p : files) {
      folder += fs::file_size(p);
      EXPECT_LE(fs::file_size(p), c.limits.rotation_size) << p;
      for (const std::string& line : lines_of(p)) {
        std::smatch m;
        if (std::regex_search(line, m, std::regex(R"(record +(\d+) )"))) kept.push_back(std::stoi(m[1]));
      }
    }
    EXPECT_LE(folder, c.limits.folder_size);
    // What is left is the newest part, whole and in order: the oldest files went first.
    ASSERT_FALSE(kept.empty());
    EXPECT_GT(kept.front(), 0);
    EXPECT_EQ(kept.back(), records - 1);
    for (std::size_t i = 1; i < kept.size(); ++i) ASSERT_EQ(kept[i], kept[i - 1] + 1) << i;
  }
}

TEST_F(logging_test, FilesOfEarlierStartsCountAgainstTheFolder) {
  const path earlier = path_output() / "logs" / "file_20000101_000000.log";
  std::ofstream(earlier.string()) << std::string(3000, 'e') << '\n';
  log_init({1024, 4096, 0});
  for (int i = 0; i < 100; ++i) BOT_LOG(info) << "record " << i << ' ' << std::string(40, 'x');
  log_uninit();
  EXPECT_FALSE(fs::exists(earlier));
}

std::uintmax_t folder_size() {
  std::uintmax_t total = 0;
  for (const path& p : log_files()) total += fs::file_size(p);
  return total;
}

// A folder filled to its size by the files of earlier starts (the last one a run's that ended
// with no last rotation) keeps its limits from the first record on: the oldest go at the start
// as many as the first file needs, and none beyond the limits is held while it grows, before
// the first rotation as after it. Kept free: more than any disk has, so every earlier file goes.
TEST_F(logging_test, TheFolderKeepsItsLimitsFromTheStart) {
  struct limit_case {
    const char* label;
    log_file_limits limits;
    std::size_t earlier_kept;  // at the start, of the four earlier files
  };
  const limit_case cases[] = {
      {"folder size", {4096, 16384, 0}, 3},
      {"free space", {4096, 1 << 20, std::uintmax_t(1) << 60}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(path_output() / "logs");
    fs::create_directories(path_output() / "logs");
    std::vector<path> earlier;
    for (int i = 0; i < 4; ++i) {
      earlier.push_back(path_output() / "logs" / ("file_20000101_00000" + std::to_string(i) + ".log"));
      std::ofstream(earlier.back().string()) << std::string(4095, 'e') << '\n';
    }
    log_init(c.limits);
    // Before the first record: the newest of the earlier files stay, the oldest went.
    for (std::size_t i = 0; i < earlier.size(); ++i) {
      EXPECT_EQ(fs::exists(earlier[i]), i >= earlier.size() - c.earlier_kept) << earlier[i];
    }
    // Records of about 100 bytes: 40 to a file, five rotations.
    for (int i = 0; i < 200; ++i) {
      BOT_LOG(info) << "record " << std::setw(5) << i << ' ' << std::string(40, 'x');
      ASSERT_LE(folder_size(), c.limits.folder_size) << "after record " << i;
    }
    log_uninit();
    // The files turned: the newest holds the last record and not the first.
    const std::string newest = read(log_files_in_order().back());
    EXPECT_NE(newest.find("record   199 "), std::string::npos);
    EXPECT_EQ(newest.find("record     0 "), std::string::npos);
  }
}

constexpr rlim_t k_file_size_limit = 4096;

// The limited part of the next test, in a process of its own, as the limit would hold for the
// test runner's files too.
TEST_F(logging_test, DISABLED_WritesUnderAFileSizeLimit) {
  std::signal(SIGXFSZ, SIG_IGN);
  log_init({1 << 20, 16 << 20, 0});
  for (int i = 0; i < 10; ++i) BOT_LOG(info) << "before " << i << ' ' << std::string(40, 'x');
  rlimit was{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
  rlimit low = was;
  low.rlim_cur = k_file_size_limit;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
  // About 100 bytes each: they fill the first file to the limit and go on in the next.
  for (int i = 0; i < 60; ++i) BOT_LOG(info) << "limited " << i << ' ' << std::string(40, 'x');
  // Larger than any file may grow: lost.
  for (int i = 0; i < 2; ++i) BOT_LOG(info) << "too large " << i << ' ' << std::string(5000, 'y');
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &was), 0);
  BOT_LOG(info) << "after the limit " << std::string(5000, 'z');
  log_uninit();
}

// The texts of the folder's records, file by file in the order they were begun, each cut to
// its first 60 bytes; a line that is not a whole record fails the test.
std::vector<std::string> record_texts() {
  const std::regex record(R"re(\d{4}-[A-Z][a-z]{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6}: <(\w+)> - "(.*?)":\d+ - (.*))re");
  std::vector<std::string> texts;
  for (const path& file : log_files_in_order()) {
    for (const std::string& line : lines_of(file)) {
      std::smatch m;
      if (std::regex_match(line, m, record)) {
        texts.push_back(m[3].str().substr(0, 60));
      } else {
        ADD_FAILURE() << file << ": " << line.substr(0, 200);
      }
    }
  }
  return texts;
}

// A write the file takes no more (the size limit here, as a full disk or an I/O error would)
// erases nothing written before: the log goes on in the next file, every line in the folder is
// a whole record, and once the limit is lifted, a record says how many records were lost.
TEST_F(logging_test, AFailedWriteErasesNothingAndTheLogGoesOnOnceItCan) {
  const auto child = child_test("logging_test.DISABLED_WritesUnderAFileSizeLimit", home.root(), "limited");
  ASSERT_EQ(child->wait_exit(), 0) << child->out() << child->err();

  const std::vector<path> files = log_files_in_order();
  for (std::size_t f = 0; f < files.size(); ++f) {
    // No file begun for nothing while the writes failed; each but the last within the limit.
    EXPECT_GT(fs::file_size(files[f]), 0u) << files[f];
    if (f + 1 < files.size()) EXPECT_LE(fs::file_size(files[f]), k_file_size_limit) << files[f];
  }
  const std::vector<std::string> texts = record_texts();
  std::vector<std::string> expected;
  for (int i = 0; i < 10; ++i) expected.push_back("before " + std::to_string(i) + ' ' + std::string(40, 'x'));
  for (int i = 0; i < 60; ++i) expected.push_back("limited " + std::to_string(i) + ' ' + std::string(40, 'x'));
  for (std::string& e : expected) e = e.substr(0, 60);
  expected.push_back("2 records could not be written to the log before this one");
  expected.push_back(("after the limit " + std::string(5000, 'z')).substr(0, 60));
  EXPECT_EQ(texts, expected);
}

// Mounts a tmpfs of `bytes` over `at`, in a mount namespace of this process's own (with a user
// namespace where it is not root), so that nothing outside it sees the mount. Nothing when it
// is mounted, else why it could not be.
std::optional<std::string> mount_small_tmpfs(const path& at, std::size_t bytes) {
  const auto failed = [](const std::string& what) { return what + ": " + std::strerror(errno); };
  if (::unshare(CLONE_NEWNS) != 0) {
    if (errno != EPERM) return failed("unshare(CLONE_NEWNS)");
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return failed("unshare(CLONE_NEWUSER | CLONE_NEWNS)");
    const std::pair<const char*, std::string> maps[] = {{"/proc/self/setgroups", "deny"},
                                                        {"/proc/self/uid_map", "0 " + std::to_string(uid) + " 1"},
                                                        {"/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"}};
    for (const auto& [file, text] : maps) {
      std::ofstream out(file);
      if (!(out << text << std::flush)) return std::string("cannot write ") + file;
    }
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("making / private");
  const std::string options = "size=" + std::to_string(bytes);
  if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    return failed("mounting a tmpfs");
  }
  return std::nullopt;
}

constexpr const char* k_no_tmpfs = "no tmpfs could be mounted: ";
constexpr int k_full_records = 600;

// The full disk of the next test, in a process of its own, whose mount namespace the tmpfs
// stays in.
TEST_F(logging_test, DISABLED_WritesOnADiskAnotherWriterFills) {
  const path logs = path_output() / "logs";
  fs::create_directories(logs);
  if (const auto why = mount_small_tmpfs(logs, 1 << 20)) {
    std::cout << k_no_tmpfs << *why << std::endl;
    GTEST_SKIP() << *why;
  }
  const path earlier = logs / "file_20000101_000000.log";
  std::ofstream(earlier.string()) << std::string((32 << 10) - 1, 'e') << '\n';
  // A quarter of the disk kept free, which holds at the start.
  log_init({64 << 10, 128 << 20, 256 << 10});
  ASSERT_TRUE(fs::exists(earlier));
  for (int i = 0; i < 100; ++i) BOT_LOG(info) << "before " << i << ' ' << std::string(40, 'x');

  const path filler = logs / "filler";
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::string block(4096, 'f');
  int error = 0;
  for (;;) {
    const ssize_t n = ::write(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : 0;
      break;
    }
  }
  ASSERT_EQ(error, ENOSPC) << std::strerror(error);
  // The first of these fill the file's last page; the next one's write fails, and its new file
  // gets the room the earlier start's file leaves, until that is full too.
  for (int i = 0; i < k_full_records; ++i) BOT_LOG(info) << "full " << i << ' ' << std::string(40, 'x');
  ::close(fd);
  fs::remove(filler);
  BOT_LOG(info) << "after the disk was full";
  log_uninit();

  EXPECT_FALSE(fs::exists(earlier));
  const std::vector<std::string> texts = record_texts();
  const auto starting = [&](const char* head) {
    return std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.rfind(head, 0) == 0; });
  };
  EXPECT_EQ(starting("before "), 100) << "records written before the disk was full are gone";
  const auto written = starting("full ");
  // Both ways of the full disk were taken: records went on in the room made, some found none.
  EXPECT_GT(written, 0);
  EXPECT_LT(written, k_full_records);
  std::vector<std::string> expected;
  for (int i = 0; i < 100; ++i) expected.push_back("before " + std::to_string(i) + ' ' + std::string(40, 'x'));
  for (int i = 0; i < written; ++i) expected.push_back("full " + std::to_string(i) + ' ' + std::string(40, 'x'));
  for (std::string& e : expected) e = e.substr(0, 60);
  expected.push_back(std::to_string(k_full_records - written) +
                     " records could not be written to the log before this one");
  expected.push_back("after the disk was full");
  EXPECT_EQ(texts, expected);
}

// A disk that another program fills takes none of the records this start has written: the
// free space is made from an earlier start's file only, never from the file the failed write
// was going to, and the records that found no room are counted.
TEST_F(logging_test, AFullDiskErasesNothingThisStartWrote) {
  const auto child = child_test("logging_test.DISABLED_WritesOnADiskAnotherWriterFills", home.root(), "full");
  ASSERT_EQ(child->wait_exit(), 0) << child->out() << child->err();
  const std::string out = child->out();
  if (const std::size_t at = out.find(k_no_tmpfs); at != std::string::npos) {
    GTEST_SKIP() << out.substr(at, out.find('\n', at) - at);
  }
}

TEST(LogQuote, WritesATextThatFitsWholeAndCutsALongerOneWithItsLength) {
  const std::string k(1024, 'a');
  const std::string e_acute = "\xc3\xa9", euro = "\xe2\x82\xac";
  struct quote_case {
    const char* label;
    std::string text;
    std::string quoted;
  };
  const quote_case cases[] = {
      {"short", "not json", "not json"},
      {"empty", "", ""},
      {"UTF-8 and a tab", "caf" + e_acute + "\t" + euro, "caf" + e_acute + "\t" + euro},
      {"exactly the limit", k, k},
      {"one byte over", k + "b", k + "... (1025 bytes)"},
      {"two kibibytes", std::string(2048, 'q'), std::string(1024, 'q') + "... (2048 bytes)"},
      {"a sequence across the cut", k.substr(1) + e_acute, k.substr(1) + "... (1025 bytes)"},
      {"three bytes across the cut", k.substr(2) + euro, k.substr(2) + "... (1025 bytes)"},
      {"a sequence just after the cut", k + e_acute, k + "... (1026 bytes)"},
      {"a sequence just before the cut", k.substr(2) + e_acute + "b", k.substr(2) + e_acute + "... (1025 bytes)"},
      {"no UTF-8 at the cut", k.substr(4) + std::string(8, '\x80'), k.substr(4) + std::string(4, '\x80') + "... (1028 bytes)"},
      // Line breaks and the other control characters but tab are written escaped.
      {"line breaks", "one\r\ntwo\nthree\r", "one\\r\\ntwo\\nthree\\r"},
      {"other control characters", std::string("a\0b", 3) + "\x1b[2J\x7f\x01", "a\\x00b\\x1b[2J\\x7f\\x01"},
      // An escape counts as the bytes it is written as, and is never split.
      {"an escape that fits", k.substr(2) + "\n", k.substr(2) + "\\n"},
      {"an escape across the cut", k.substr(1) + "\n", k.substr(1) + "... (1024 bytes)"},
      {"escapes only", std::string(300, '\x02'), [] {
         std::string s;
         for (int i = 0; i < 256; ++i) s += "\\x02";
         return s + "... (300 bytes)";
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::ostringstream os;
    os << log_quote(c.text);
    EXPECT_EQ(os.str(), c.quoted);
    EXPECT_EQ(log_quote_text(c.text), c.quoted);
  }
  // In a record, as a log statement writes it.
  log_capture capture;
  BOT_LOG(info) << "got: " << log_quote(std::string(900000, 'z')) << " [ done ]";
  ASSERT_EQ(capture.records().size(), 1u);
  const std::string message = capture.records()[0].message;
  EXPECT_NE(message.find("got: " + std::string(1024, 'z') + "... (900000 bytes) [ done ]"), std::string::npos);
  EXPECT_LT(message.size(), 1200u);

  // There the record escapes the quote's text once, with the rest of the message: a line break
  // and a written backslash and "n" from outside read differently, and a backslash counts as the
  // two bytes the record writes.
  capture.clear();
  BOT_LOG(info) << "got: " << log_quote("x\ny\\n\r\x01") << "|" << log_quote(std::string(1030, '\\')) << "|"
                << log_quote_lines("{\n\t\"a\" : \"b\\nc\"\n}");
  ASSERT_EQ(capture.records().size(), 1u);
  const std::string escaped = capture.records()[0].message;
  const std::string backslashes = [] {
    std::string out;
    for (int i = 0; i < 512; ++i) out += "\\\\";
    return out;
  }();
  EXPECT_TRUE(boost::algorithm::ends_with(
      escaped, "got: x\\ny\\\\n\\r\\x01|" + backslashes + "... (1030 bytes)|{\\n\t\"a\" : \"b\\\\nc\"\\n}"))
      << escaped;
}

// The program's own lines (a JSON writer's, whose strings are escaped already) keep their layout
// and are bounded the same way; their other control characters are still escaped.
TEST(LogQuote, TheProgramsOwnLinesKeepTheirLayout) {
  const std::string pretty = "{\n\t\"info\" : \"motor\\nstalled\"\n}";
  std::ostringstream os;
  os << log_quote_lines(pretty) << '|' << log_quote_lines("a\r\x01") << '|'
     << log_quote_lines(std::string(1023, 'j') + "\n\n");
  EXPECT_EQ(os.str(), pretty + "|a\\r\\x01|" + std::string(1023, 'j') + "\n... (1025 bytes)");
}

TEST(LogStatement, PrefixQuotesTheBareFileName) {
  log_capture capture;
  log_from_odd_file();
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].message, "\"a&&b&\"c.cpp\":7 - odd");
  EXPECT_EQ(capture.records()[0].severity, 2);
}

TEST(LogStatement, StandsAsTheBodyOfAnUnbracedIf) {
  log_capture capture;
  bool else_taken = false;
  if (capture.records().size() == 99)
    BOT_LOG(info) << "never";
  else
    else_taken = true;
  EXPECT_TRUE(else_taken);
  EXPECT_TRUE(capture.records().empty());
}

TEST(ScopeTracer, FramesTheScopeAlsoOnException) {
  log_capture capture;
  try {
    scope_tracer t("leaving_by_throw");
    BOT_LOG(info) << "inside";
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  auto r = capture.records();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].severity, 0);
  EXPECT_TRUE(std::regex_match(r[0].message, std::regex(R"("debug\.cpp":\d+ - Entered into:leaving_by_throw)")))
      << r[0].message;
  EXPECT_NE(r[1].message.find(" - inside"), std::string::npos);
  EXPECT_EQ(r[2].severity, 0);
  EXPECT_TRUE(std::regex_match(r[2].message, std::regex(R"("debug\.cpp":\d+ - Exited from:leaving_by_throw)")))
      << r[2].message;
}

TEST(ScopeStopwatch, ReportsWholeMilliseconds) {
  log_capture capture;
  std::string name = "A1:device::run";
  {
    scope_stopwatch w(name);
    name = "changed";  // the stopwatch keeps its own copy
  }
  auto r = capture.records();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_NE(r[0].message.find(" - Entered into: A1:device::run"), std::string::npos);
  EXPECT_TRUE(std::regex_search(r[1].message, std::regex(R"( - Exited from: A1:device::run cost: (0|[1-9]\d*)\[ms\]$)")))
      << r[1].message;
}

}  // namespace

// Placed last: the directive renames the file for the rest of this unit.
#line 7 "some/dir/a&b\"c.cpp"
void log_from_odd_file() { BOT_LOG(info) << "odd"; }

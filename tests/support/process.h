#pragma once
// Child processes for end-to-end tests: started with the test's environment plus overrides,
// their output in files, signalled, waited for with a deadline and never left behind (the
// destructor ends one still running, first gently, then with SIGKILL).
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

class child_process {
 public:
  // argv[0] is the program's path. Output goes to <output>.out and <output>.err. An override
  // with no value removes that variable.
  child_process(const std::vector<std::string>& argv,
                const std::map<std::string, std::optional<std::string>>& env_overrides,
                const boost::filesystem::path& output);
  ~child_process();
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  void signal(int number);
  // The exit code (0..255) once the process has ended within the (scaled) bound; a process
  // ended by a signal gives 128 + its number; nothing when it still runs.
  std::optional<int> wait_exit(std::chrono::milliseconds bound = std::chrono::seconds(60));
  std::string out() const;
  std::string err() const;
  // Waits until the standard output holds the text; false after the (scaled) bound.
  bool out_has(const std::string& text, std::chrono::milliseconds bound = std::chrono::seconds(60)) const;
  // The same for the standard error.
  bool err_has(const std::string& text, std::chrono::milliseconds bound = std::chrono::seconds(60)) const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  boost::filesystem::path out_, err_;
};

// This test program again as a child, running only `test` ("Suite.DISABLED_Name": a disabled
// test, which an ordinary run leaves out) in the home folder `root` of the calling test, with
// its output in <root>/<name>.out and .err.
std::unique_ptr<child_process> child_test(const std::string& test, const boost::filesystem::path& root,
                                          const std::string& name,
                                          const std::map<std::string, std::optional<std::string>>& env = {});

// The whole text of a file, empty when it cannot be read.
std::string file_text_of(const boost::filesystem::path& file);

// Whether something listens on 127.0.0.1:port.
bool tcp_port_open(unsigned short port);

// Whether a process of this id exists (a zombie counts as gone).
bool process_alive(pid_t pid);

// Whether the process of this id is stopped (SIGSTOP).
bool process_stopped(pid_t pid);

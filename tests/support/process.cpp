/*
 * Starts a program as a child with its output sent to files, and reads process states and loopback
 * ports for assertions. The constructor merges the environment, opens both files, forks and
 * executes. Later polls reap the child and keep its exit status, which the signalling and waiting
 * calls consult before they touch the process id again. Output checks reread the whole file at
 * each poll, so a test can follow a child that is still writing.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include <boost/filesystem/operations.hpp>

#include "support/test_env.h"
#include "support/wait.h"

extern char** environ;

child_process::child_process(const std::vector<std::string>& argv,
                             const std::map<std::string, std::optional<std::string>>& env_overrides,
                             const boost::filesystem::path& output)
    : out_(output.string() + ".out"), err_(output.string() + ".err") {
  // Keyed by name, so an override replaces or drops the inherited entry and no variable reaches
  // the child twice.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq) env[std::string(static_cast<const char*>(*e), eq)] = eq + 1;
  }
  for (const auto& [name, value] : env_overrides) {
    if (value)
      env[name] = *value;
    else
      env.erase(name);
  }
  // All strings and pointer arrays are made before the fork: if other threads run, the child may
  // make only async-signal-safe calls until execve, and allocating is not one. Each vector is
  // filled before its data() pointers are taken, since growth could move the strings.
  std::vector<std::string> env_texts;
  for (const auto& [name, value] : env) env_texts.push_back(name + "=" + value);
  std::vector<char*> envp, args;
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& arg : argv_copy) args.push_back(arg.data());
  args.push_back(nullptr);

  // O_CLOEXEC drops these descriptors at execve; the copies dup2 makes at 1 and 2 lack the flag
  // and stay open.
  const int out_fd = ::open(out_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  const int err_fd = ::open(err_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only the child runs this block. When execve fails, _exit ends it with 127 without running
    // the parent's exit handlers or flushing its copied buffers.
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_fd);
  ::close(err_fd);
}

child_process::~child_process() {
  // With a status kept, the child is already reaped and its id may belong to another process, so
  // nothing is signalled.
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGTERM);
  if (!wait_exit(std::chrono::seconds(30))) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool child_process::running() {
  if (status_) return false;
  int status = 0;
  // A child can be reaped only once, so its result is stored for later calls. An end by SIGKILL
  // (9) is stored as 137.
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return r == 0;
}

void child_process::signal(int number) {
  // Asking running() first reaps a child that has ended, so the signal cannot reach a reused id.
  if (running()) ::kill(pid_, number);
}

std::optional<int> child_process::wait_exit(std::chrono::milliseconds bound) {
  eventually([this] { return !running(); }, bound);
  return status_;
}

std::string file_text_of(const boost::filesystem::path& file) {
  // A file under /proc of a process that ends while it is read fails the read itself (the
  // stream library throws for it): that file cannot be read either.
  try {
    std::ifstream in(file.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return std::string();
  }
}

std::string child_process::out() const { return file_text_of(out_); }
std::string child_process::err() const { return file_text_of(err_); }

bool child_process::out_has(const std::string& text, std::chrono::milliseconds bound) const {
  return eventually([&] { return out().find(text) != std::string::npos; }, bound);
}

bool child_process::err_has(const std::string& text, std::chrono::milliseconds bound) const {
  return eventually([&] { return err().find(text) != std::string::npos; }, bound);
}

bool tcp_port_open(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return open;
}

namespace {

// The state letter of a process (R, S, T, Z, ...); 0 when there is no such process.
char process_state(pid_t pid) {
  const std::string text = file_text_of("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself hold spaces or ')', so the last one
  // counts: "12 (a) b) S 1" gives 'S', two characters past it.
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : 0;
}

}  // namespace

bool process_alive(pid_t pid) {
  const char state = process_state(pid);
  return state != 0 && state != 'Z';
}

bool process_stopped(pid_t pid) { return process_state(pid) == 'T'; }

std::unique_ptr<child_process> child_test(const std::string& test, const boost::filesystem::path& root,
                                          const std::string& name,
                                          const std::map<std::string, std::optional<std::string>>& env) {
  auto overrides = env;
  // Set after the copy, so root wins over an entry of the same name in env.
  overrides[k_shared_home_variable] = root.string();
  const std::string self = boost::filesystem::read_symlink("/proc/self/exe").string();
  return std::make_unique<child_process>(
      std::vector<std::string>{self, "--gtest_filter=" + test, "--gtest_also_run_disabled_tests"}, overrides,
      root / name);
}

#include "boot/addon.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <boost/algorithm/string/join.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/process/args.hpp>
#include <boost/process/child.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/extend.hpp>
#include <boost/process/io.hpp>

#include "config/config.h"
#include "core/botex.h"
#include "core/debug.h"
#include "core/locale.h"
#include "core/message_box.h"

namespace bp = boost::process;
namespace bip = boost::interprocess;

namespace {

constexpr std::size_t kRecordSize = 1000;

std::mutex record_name_mutex;
std::string record_name = "Cool";
// The add-on started last; empty (no process) at program start. Only the start and the stop
// touch it, and their callers never run them at once (the machine's lifecycle lock).
bp::child addon_child;

std::string current_record_name() {
  std::lock_guard<std::mutex> lock(record_name_mutex);
  return record_name;
}

// The left-over process's executable is the configured add-on: /proc/<pid>/exe against the
// canonical configured path; whatever cannot be read counts as another program.
bool is_configured_addon(pid_t pid, const std::string& exe) {
  boost::system::error_code ec;
  const auto running = boost::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec || running.empty()) return false;
  const auto configured = boost::filesystem::canonical(exe, ec);
  if (ec) return false;
  return running == configured;
}

// Whether the process still runs: present and not a zombie.
bool still_runs(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) throw std::system_error(errno, std::system_category(), "running error");
  char buf[512] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  // "<pid> (<comm>) <state> ...": the name may hold blanks and parentheses, the state follows
  // the last closing one.
  const char* close = std::strrchr(buf, ')');
  if (n == 0 || !close || close[1] != ' ' || close[2] == '\0')
    throw std::system_error(EIO, std::system_category(), "running error");
  return close[2] != 'Z';
}

// Ends an add-on left over from an earlier start, when the record names one that still runs.
void end_left_over(pid_t pid, const std::string& exe) {
  // "Opening" the process: an id that names no process fails here. A negative id never reaches
  // kill, where it would name a process group.
  if (pid <= 0) throw std::system_error(ESRCH, std::system_category(), "OpenProcess() failed");
  if (::kill(pid, 0) != 0) throw std::system_error(errno, std::system_category(), "OpenProcess() failed");
  if (!is_configured_addon(pid, exe)) return;
  if (!still_runs(pid)) return;
  // No exit code can be imposed here; SIGKILL ends it as surely, its status shows the signal.
  if (::kill(pid, SIGKILL) != 0) throw std::system_error(errno, std::system_category(), "terminate error");
  // An add-on of this process (started earlier and never stopped) is reaped with its handle.
  if (addon_child.valid() && addon_child.id() == pid) {
    std::error_code ec;
    addon_child.wait(ec);
  }
}

// In the child between fork and exec: every descriptor above the standard streams closes at the
// exec. Boost's own limit_handles closes them outright, the pipe included that carries a failed
// exec back to the parent, so a missing executable would pass for a started add-on; marking
// them close-on-exec keeps that pipe until the exec.
struct standard_streams_only : bp::extend::handler {
  template <class Executor>
  void on_exec_setup(Executor& exec) const {
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) {
      exec.set_error(std::error_code(errno, std::system_category()), "opendir(/proc/self/fd)");
      return;
    }
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      const int fd = std::atoi(entry->d_name);
      if (fd > 2 && fd != own) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::closedir(dir);
  }
};

}  // namespace

std::string addon_record_name() { return current_record_name(); }

void addon_set_record_name(const std::string& name) {
  std::lock_guard<std::mutex> lock(record_name_mutex);
  record_name = name;
}

void qubel_start_addon() {
  scope_tracer tracer("qubel_start_addon");
  // The mapping and the object close on every way out; a failure here leaves uncaught.
  const std::string name = current_record_name();
  bip::shared_memory_object shm(bip::open_or_create, name.c_str(), bip::read_write);
  shm.truncate(kRecordSize);
  bip::mapped_region region(shm, bip::read_write);
  auto* recorded = static_cast<int32_t*>(region.get_address());

  const std::string exe = conf_addon_exe();
  const int32_t left_over = *recorded;
  if (left_over != 0) {
    try {
      end_left_over(static_cast<pid_t>(left_over), exe);
    } catch (const std::exception& e) {
      BOT_LOG(error) << "qubel_start_addon:" << e.what();
      message_box_error("std exception", translate("Exception: ") + e.what() + " while trying to kill: " +
                                             std::to_string(left_over));
    }
  }
  *recorded = 0;

  const std::string dir = conf_addon_dir();  // read, as ever; the start does not depend on it
  (void)dir;
  const std::vector<std::string> args = conf_addon_args();
  std::vector<std::string> command{exe};
  command.insert(command.end(), args.begin(), args.end());
  for (const auto& element : command) BOT_LOG(debug) << "-" << element;

  try {
    // The executable with its argument list, no shell; only the standard streams are passed
    // on, so a descriptor of this program (the API's listening socket) never outlives it in
    // the add-on.
    bp::child started(bp::exe = exe, bp::args = args, bp::std_in < stdin, bp::std_out > stdout,
                      bp::std_err > stderr, standard_streams_only());
    // The previous add-on, if it ended by itself, is reaped before its handle goes.
    if (addon_child.valid()) {
      std::error_code ignored;
      addon_child.running(ignored);
    }
    addon_child = std::move(started);
  } catch (const std::exception& e) {
    const std::string message = e.what();
    BOT_LOG(error) << "child:" << message;
    BOTEX_THROW(BE_GENERIC, botex_info_json(message + "; " + boost::algorithm::join(command, "; ")));
  }
  *recorded = static_cast<int32_t>(addon_child.id());
}

void qubel_stop_addon() {
  scope_tracer tracer("qubel_stop_addon");
  if (addon_child.valid()) {
    std::error_code ec;
    const bool running = addon_child.running(ec);
    if (ec) throw std::system_error(ec, "running error");
    if (running) {
      addon_child.terminate(ec);
      if (ec) {
        BOT_LOG(error) << "stop addon: " << ec.message();
        message_box_error("process exception", translate("Exception: ") + ec.message());
      }
    }
  }

  try {
    bip::shared_memory_object shm(bip::open_only, current_record_name().c_str(), bip::read_write);
    shm.truncate(kRecordSize);
    bip::mapped_region region(shm, bip::read_write);
    *static_cast<int32_t*>(region.get_address()) = 0;
  } catch (...) {
    BOT_LOG(error) << "shm not found?";
    message_box_error("process exception", translate("Exception: ") + "shm not found?");
  }
}

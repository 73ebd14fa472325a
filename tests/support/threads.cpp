/*
 * Answers questions about this process's threads from the kernel's /proc/self/task entries and the
 * gettid system call.
 */
#include "support/threads.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

pid_t this_thread_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

bool thread_asleep(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The name in parentheses may hold anything; the state follows its closing one.
  const size_t name_end = text.rfind(')');
  // In "7 (a) b) S 1" the last parenthesis precedes the state; a thread that has ended leaves no
  // file, so the text is empty and the answer false.
  return name_end != std::string::npos && text.compare(name_end, 3, ") S") == 0;
}

int threads_of_this_process() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

#pragma once
// Steps that each run whatever an earlier one threw: a tear-down, the leave of a run or a
// service mode, a save of several parts. Each failure is logged with where it happened and the
// first is kept; finish() raises it once every step has had its turn. Used where an error must
// not stop the steps after it (a machine left powered, a record left unwritten).
#include <exception>
#include <utility>

class guarded_steps {
 public:
  // `context` opens every failure's log line ("saving the production state"); may be null.
  // It must outlive the steps (a literal, a name kept by the caller).
  explicit guarded_steps(const char* context = nullptr) noexcept : context_(context) {}

  // Runs step. A failure is logged as "<context>: <what>: <text>" (the parts given) and kept
  // when it is the first; nothing leaves, not even a failure of the log itself.
  template <class F>
  void run(const char* what, F&& step) noexcept {
    try {
      std::forward<F>(step)();
    } catch (...) {
      keep(what, true);
    }
  }
  template <class F>
  void run(F&& step) noexcept {
    run(nullptr, std::forward<F>(step));
  }
  // Runs a step that logs its own failures: a failure is only kept.
  template <class F>
  void run_logged(F&& step) noexcept {
    try {
      std::forward<F>(step)();
    } catch (...) {
      keep(nullptr, false);
    }
  }

  bool failed() const noexcept { return first_ != nullptr; }
  // Raises the first failure kept, if any.
  void finish() {
    if (first_) std::rethrow_exception(std::exchange(first_, nullptr));
  }

 private:
  // Inside a handler: logs the failure being handled (when asked) and keeps it if first.
  void keep(const char* what, bool log) noexcept;

  const char* context_;
  std::exception_ptr first_;
};

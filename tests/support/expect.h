#pragma once
// Waiting for what other threads bring about, and expecting exceptions.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <json/value.h>

#include "core/botex.h"
#include "support/wait.h"

// What a botex thrown by fn carried; thrown is false when fn threw none.
struct raised {
  bool thrown = false;
  BOT_ERROR code = BE_NONERROR;
  std::string info;     // the payload's "info" text
  Json::Value payload;
  std::string text;     // botex_text: what the operator is shown
};
raised catch_botex(const std::function<void()>& fn);

// What fn threw, a botex or a standard exception: the botex's "info" text or the what().
struct thrown_any {
  bool thrown = false;
  bool botex = false;
  BOT_ERROR code = BE_NONERROR;
  std::string text;
};
thrown_any catch_any(const std::function<void()>& fn);

// Passes when fn throws a botex of this code whose "info" text is exactly `info`.
testing::AssertionResult expect_botex(BOT_ERROR code, const std::string& info, const std::function<void()>& fn);

// The what() of the exception of type E that fn throws, "<no exception>" when it throws none (an
// exception of another type passes out and fails the test).
template <class E = std::exception>
std::string thrown_what(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const E& e) {
    return e.what();
  }
  return "<no exception>";
}

// Runs body on a thread of its own and waits for it, at most the scaled bound. A body that
// hangs (the fault these tests look for) fails the test and ends the process at once: its
// thread can neither be joined nor be left behind.
inline void ends_within(std::chrono::milliseconds bound, const std::string& what, std::function<void()> body) {
  std::packaged_task<void()> task(std::move(body));
  auto ended = task.get_future();
  std::thread runner(std::move(task));
  if (!ready_within(ended, bound)) {
    ADD_FAILURE() << what << " did not end within " << scaled(bound).count() << " ms";
    std::fflush(stdout);
    std::_Exit(1);
  }
  runner.join();
  ended.get();
}

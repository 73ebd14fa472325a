/*
 * Runs reader threads against a release made on the calling thread and checks how each one ends.
 * The readers count their answers in shared atomics, and the release waits on those counts. Each
 * future then brings back an empty text for a clean end, or the text of what went wrong.
 */
#include "support/release_readers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <string>
#include <vector>

#include "support/wait.h"

// Other exceptions pass through, so a reader built on this reports them as its error.
bool answered(const std::function<void()>& call) {
  try {
    call();
    return true;
  } catch (const std::bad_function_call&) {
    return false;
  }
}

void release_under_readers(std::span<const release_reader> readers, const std::function<void()>& release) {
  std::vector<std::atomic<int>> calls(readers.size());
  std::vector<std::future<std::string>> ends;
  for (size_t i = 0; i < readers.size(); ++i) {
    ends.push_back(std::async(std::launch::async, [&, i]() -> std::string {
      const auto end = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(60));
      try {
        while (readers[i].call()) {
          ++calls[i];
          if (std::chrono::steady_clock::now() > end) return "still answered at the bound";
        }
        return "";
      } catch (const std::exception& e) {
        return e.what();
      }
    }));
  }
  // Ten answers from each reader show that all are in their loops before the release starts.
  const bool all_answered = eventually([&] {
    for (const auto& n : calls)
      if (n.load() < 10) return false;
    return true;
  });
  EXPECT_TRUE(all_answered) << "a reader never answered";
  // Released even so: the readers end only on the empty function.
  release();
  for (size_t i = 0; i < readers.size(); ++i) {
    SCOPED_TRACE(readers[i].name);
    if (!ready_within(ends[i])) {
      ADD_FAILURE() << "the reader did not end";
      continue;
    }
    EXPECT_EQ(ends[i].get(), "");
  }
}

/*
 * Keeps one curl handle behind a mutex; whoever swaps the pointer out cleans that handle up after
 * unlocking.
 */
#include "boot/marker.h"

#include <mutex>

#include <curl/curl.h>

#include "core/debug.h"

namespace {
std::mutex marker_mutex;
CURL* marker_handle = nullptr;
}  // namespace

void marker_load() { scope_tracer tracer("marker_load"); }

void marker_init() {
  scope_tracer tracer("marker_init");
  // Null on failure, stored without an error: marker_present then reports false.
  CURL* made = curl_easy_init();
  CURL* earlier = nullptr;
  {
    std::lock_guard<std::mutex> lock(marker_mutex);
    earlier = marker_handle;
    marker_handle = made;
  }
  if (earlier) curl_easy_cleanup(earlier);
}

void marker_uninit() {
  scope_tracer tracer("marker_uninit");
  CURL* held = nullptr;
  {
    std::lock_guard<std::mutex> lock(marker_mutex);
    held = marker_handle;
    // Cleared under the lock, so overlapping calls cannot free one handle twice.
    marker_handle = nullptr;
  }
  if (held) curl_easy_cleanup(held);
}

bool marker_present() {
  std::lock_guard<std::mutex> lock(marker_mutex);
  return marker_handle != nullptr;
}

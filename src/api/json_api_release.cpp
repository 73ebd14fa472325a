// The release routes. Waiting for a run to end must not hold the server, nor a worker of the
// shared I/O service, for the length of a run: each request is handed to one waiter thread,
// which joins the engine thread for every request pending when it begins and posts each reply
// back to the server's loop. A client that leaves meanwhile gets nothing.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "api/json_api.h"
#include "api/json_api_internal.h"
#include "core/debug.h"
#include "core/json_utils.h"
#include "engine/bnw_engine.h"

namespace {

struct pending_release {
  am_response* res;  // null once the client has gone or the reply is made; under the waiter's mutex
  std::map<std::string, std::string> headers;
};

class release_waiter {
 public:
  void hand_over(const std::shared_ptr<pending_release>& item) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++pending_;
    queue_.push_back(item);
    if (!thread_.joinable()) {
      thread_ = std::thread([this] { wait_loop(); });
      ++starts_;
    }
    wakeup_.notify_one();
  }

  // The client went away: its reply is not made.
  void forget(pending_release& item) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (item.res) --pending_;
    item.res = nullptr;
  }

  // On the server thread: the response, once; null when its client has gone.
  am_response* take(pending_release& item) {
    std::lock_guard<std::mutex> lock(mutex_);
    am_response* res = item.res;
    if (res) --pending_;
    item.res = nullptr;
    return res;
  }

  std::size_t pending() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_;
  }

  std::size_t starts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return starts_;
  }

  void end() {
    std::thread ending;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      ending = std::move(thread_);
    }
    wakeup_.notify_all();
    if (ending.joinable()) ending.join();
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = false;
  }

 private:
  void wait_loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wakeup_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::vector<std::shared_ptr<pending_release>> batch(queue_.begin(), queue_.end());
      queue_.clear();
      lock.unlock();
      std::exception_ptr failure;
      try {
        bnw_release();
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      // Under the mutex: a response whose client is still there lives at least until its
      // abort handler has taken the mutex.
      for (const auto& item : batch)
        if (item->res) item->res->defer([item, failure] { finish(item, failure); });
    }
  }

  static void finish(const std::shared_ptr<pending_release>& item, const std::exception_ptr& failure);

  std::mutex mutex_;
  std::condition_variable wakeup_;
  std::deque<std::shared_ptr<pending_release>> queue_;
  std::thread thread_;
  bool stopping_ = false;
  std::size_t starts_ = 0;
  std::size_t pending_ = 0;
};

// Never destroyed: a release may still be pending when the process ends.
release_waiter& waiter() {
  static auto* w = new release_waiter;
  return *w;
}

void release_waiter::finish(const std::shared_ptr<pending_release>& item, const std::exception_ptr& failure) {
  am_response* res = waiter().take(*item);
  if (!res) return;
  if (failure) return json_api_reply_failure(res, item->headers, json_api_error_json(failure), klog::debug);
  Json::Value reply(Json::objectValue);
  reply["ack"] = true;
  const std::string text = json_compact(reply);
  BOT_LOG(debug) << mg_request_dump(item->headers, text);
  mg_reply_json(res, text);
}

void release_when_ended(am_response* res, am_request* req) {
  auto item = std::make_shared<pending_release>(pending_release{res, mg_header_map(req)});
  res->on_aborted([item] { waiter().forget(*item); });
  waiter().hand_over(item);
}

}  // namespace

void other_automatic_release(am_response* res, am_request* req) { release_when_ended(res, req); }
void other_release_ack(am_response* res, am_request* req) { release_when_ended(res, req); }

std::size_t json_api_release_waiter_starts() { return waiter().starts(); }
std::size_t json_api_releases_pending() { return waiter().pending(); }
void json_api_release_waiter_end() { waiter().end(); }

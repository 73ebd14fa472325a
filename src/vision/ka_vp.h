#pragma once
// Vision jobs and the vision work queue. Every vision calculation becomes a `vision_job`:
// the template, the grey capture and the calculation's identity, which receives the match.
// The vision object makes jobs and pushes them onto the one `CProcQueue` (published by
// ka_procqueue(), made and started by the boot, stopped at shutdown); its single worker sends
// each job to the remote matching service, copies the answer in, writes the vision record as
// `cv_save` asks, marks the job processed and wakes every waiter. Its stop cancels the jobs still
// queued, so that a quit waits for no more than the job in flight.
//
// Waiting for a job: lock cv_completion_mutex, wait on cv_completion until the job's
// `processed` is true, and read the results under the same lock.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "core/debug.h"
#include "vision/cv_ng.h"

enum : int { VJ_OK = 0, VJ_ERROR = 1 };

struct vision_job {
  double x = 0;
  double y = 0;
  double angle = 0;
  bool result = false;
  double quality = 0;
  std::pair<double, double> scale{0.0, 0.0};  // mm per pixel of the template; only recorded
  std::string name;                           // the template image's name
  std::string module;                         // the scenario, the last segment of the request path
  cv::Mat templ;                              // deep copy
  cv::Mat capture;                            // grey, deep copy
  bool processed = false;
  int64_t id = -1;  // -1: the caller has none
  int error = VJ_ERROR;
  std::string error_string;  // empty when VJ_OK
};

// A work queue with a fixed set of worker threads and a bounded queue of jobs, taken in push
// order. A full queue refuses the job through on_full and never blocks the pusher.
template <typename T>
class KBaseWorkQueue {
 public:
  // workers 0: the hardware concurrency.
  KBaseWorkQueue(uint64_t workers, uint64_t capacity)
      : workers_(workers == 0 ? std::thread::hardware_concurrency() : workers), capacity_(capacity) {}
  KBaseWorkQueue(const KBaseWorkQueue&) = delete;
  KBaseWorkQueue& operator=(const KBaseWorkQueue&) = delete;

  // The owner stops the queue first; a queue still running is stopped here as a last resort
  // (a derived queue does it in its own destructor, while its process() still exists).
  virtual ~KBaseWorkQueue() { halt(); }

  virtual void on_start() = 0;
  virtual void on_stop() = 0;
  virtual void process(T job) = 0;
  virtual bool full() { return jobs_.size() >= capacity_; }
  // Gets the job push refused; returns whether the idle workers are still to be woken.
  virtual bool on_full(T job) {
    (void)job;
    return false;
  }
  // Gets each job a stop takes off the queue, and each job pushed after it, unprocessed; called
  // with no lock of the queue held.
  virtual void on_cancel(T job) { (void)job; }
  virtual void worker() {
    std::unique_lock<std::mutex> lock(mutex_);
    on_start();
    for (;;) {
      while (jobs_.empty()) {
        if (!running_) {
          on_stop();
          return;
        }
        ++idle_;
        work_.wait(lock);
        --idle_;
      }
      while (!jobs_.empty()) {
        T job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        try {
          process(job);
        } catch (const std::exception& e) {
          BOT_LOG(error) << "work queue: a job failed: " << e.what();
        } catch (...) {
          BOT_LOG(error) << "work queue: a job failed";
        }
        lock.lock();
        job = T();  // the local reference goes under the lock, as the job was taken
      }
    }
  }

  void start() {
    std::lock_guard<std::mutex> lock(threads_mutex_);
    if (workers_ == 0 || !threads_.empty()) return;
    for (uint64_t i = 0; i < workers_; ++i) threads_.emplace_back([this] { worker(); });
  }

  void push(T job) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!running_) {
      lock.unlock();
      on_cancel(std::move(job));
      return;
    }
    if (full()) {
      if (!on_full(std::move(job))) return;
    } else {
      jobs_.push_back(std::move(job));
    }
    if (idle_ > 0) work_.notify_one();
  }

  // Cancels every job still queued (on_cancel) at once, then waits for the jobs in flight and
  // returns when the workers have ended. From then on a pushed job is cancelled at once.
  void stop() {
    std::deque<T> cancelled;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      running_ = false;
      cancelled.swap(jobs_);
      work_.notify_all();
    }
    for (T& job : cancelled) on_cancel(std::move(job));
    // The jobs' last references go before the wait, as a worker lets go of its job.
    cancelled.clear();
    std::lock_guard<std::mutex> lock(threads_mutex_);
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

  uint64_t worker_count() const { return workers_; }
  uint64_t capacity() const { return capacity_; }

 protected:
  // Stops and joins a queue that was started and is still running.
  void halt() {
    bool started = false;
    {
      std::lock_guard<std::mutex> lock(threads_mutex_);
      for (auto& t : threads_) started = started || t.joinable();
    }
    if (started) stop();
  }

 private:
  const uint64_t workers_;
  const uint64_t capacity_;
  bool running_ = true;
  uint64_t idle_ = 0;
  std::deque<T> jobs_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::mutex threads_mutex_;  // start and stop against each other
  std::vector<std::thread> threads_;
};

// The vision work queue: one worker at the machine (CProcQueue(1, 100)), each job one request
// to the remote matching service.
class CProcQueue : public KBaseWorkQueue<std::shared_ptr<vision_job>> {
 public:
  CProcQueue(uint64_t workers, uint64_t capacity);
  ~CProcQueue() override;

  void on_start() override {}
  void on_stop() override {}
  void process(std::shared_ptr<vision_job> job) override;
  // A full queue drops the job and wakes nobody.
  bool on_full(std::shared_ptr<vision_job> job) override;
  // A job the stop took off the queue is processed as failed ("cancelled: ..."), unsent and
  // unrecorded, and its waiters are woken.
  void on_cancel(std::shared_ptr<vision_job> job) override;

  // Signalled, to every waiter, each time a job has been processed.
  std::condition_variable cv_completion;
  // Guards the result fields, error, error_string and processed of every queued job.
  std::mutex cv_completion_mutex;

  // The remote client, for the tests' hooks.
  CV_ng& client() { return client_; }

 private:
  CV_ng client_;
};

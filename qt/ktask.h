#pragma once
// A named machine operation run on Qt's global thread pool, its progress and failure shown
// through the proxy.
#include <functional>
#include <string>

#include <QRunnable>

class KTask : public QRunnable {
 public:
  KTask(std::function<void()> body, std::string name);
  // Runs the body and reports through the proxy; no exception leaves it.
  void run() override;

 private:
  void run_body();

  std::function<void()> body_;
  std::string name_;
};

// Hands a new task to the global pool with priority 0; returns at once.
void ktask_start(std::function<void()> body, const std::string& name);
// Waits until the global pool has no task left, at most bound_ms (negative: however long);
// whether it has none. What the ended tasks did is then seen by the caller.
bool ktask_wait_all(int bound_ms = -1);

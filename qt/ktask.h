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
  std::function<void()> body_;
  std::string name_;
};

// Hands a new task to the global pool with priority 0; returns at once.
void ktask_start(std::function<void()> body, const std::string& name);

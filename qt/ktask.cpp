/*
 * Runs named operations on the global thread pool. ktask_start queues a KTask, run executes its
 * body between an acquire and a release, and ktask_wait_all acquires after waiting, so each side's
 * release precedes the other's acquire.
 */
#include "ktask.h"

#include <utility>

#include <QString>
#include <QThreadPool>

#include "qt_handoff.h"
#include "v9_proxy.h"

KTask::KTask(std::function<void()> body, std::string name) : body_(std::move(body)), name_(std::move(name)) {
  // The pool deletes the task after run, so ktask_start must not touch it once started.
  setAutoDelete(true);
}

void KTask::run() {
  qt_handoff_acquire(qt_queue::pool);
  run_body();
  qt_handoff_release(qt_queue::pool);
}

void KTask::run_body() {
  if (v9_proxy* proxy = proxy_pointer()) {
    const QString name = QString::fromUtf8(name_.c_str());
    post_queued(proxy, [proxy, name] { proxy->setName(name); });
  }
  proxy_post_status(".", "..", 0);
  try {
    body_();
  } catch (...) {
    proxy_report_failure(std::current_exception());
    // Leaves out the closing status, so the failure is the last report.
    return;
  }
  proxy_post_status(".", "...", 0);
}

void ktask_start(std::function<void()> body, const std::string& name) {
  auto* task = new KTask(std::move(body), name);
  qt_handoff_release(qt_queue::pool);
  QThreadPool::globalInstance()->start(task, 0);
}

bool ktask_wait_all(int bound_ms) {
  const bool done = QThreadPool::globalInstance()->waitForDone(bound_ms);
  qt_handoff_acquire(qt_queue::pool);
  return done;
}

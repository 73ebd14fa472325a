#include "ktask.h"

#include <utility>

#include <QMetaObject>
#include <QString>
#include <QThreadPool>

#include "v9_proxy.h"

KTask::KTask(std::function<void()> body, std::string name) : body_(std::move(body)), name_(std::move(name)) {
  setAutoDelete(true);
}

void KTask::run() {
  if (v9_proxy* proxy = proxy_pointer()) {
    const QString name = QString::fromUtf8(name_.c_str());
    QMetaObject::invokeMethod(proxy, [proxy, name] { proxy->setName(name); }, Qt::QueuedConnection);
  }
  proxy_post_status(".", "..", 0);
  try {
    body_();
  } catch (...) {
    proxy_report_failure(std::current_exception());
    return;
  }
  proxy_post_status(".", "...", 0);
}

void ktask_start(std::function<void()> body, const std::string& name) {
  QThreadPool::globalInstance()->start(new KTask(std::move(body), name), 0);
}
